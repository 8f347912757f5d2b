// UndoManager: undoes and redoes the changes of its document's own peer
// while other peers keep editing. It listens to every event of the
// document: a local commit becomes an undo item (or merges into the last
// one), an import is gathered on both stacks so that later undos rebase
// over it, and a checkout or a new peer id forgets the history. Undo and
// redo revert an item's own changes, rebased over all that came after, as
// new local changes with origin "undo"; the counters those take become an
// item on the other stack.
//
// Shared state sits behind one re-entrant lock (the document's commit
// during an undo reaches the event callback on the same thread); the
// container remap and each stack segment's batch have their own mutexes.
#ifndef KELP_INTERNAL_UNDO_UNDO_MANAGER_H_
#define KELP_INTERNAL_UNDO_UNDO_MANAGER_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/doc/container_remap.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/undo/stack.h"
#include "kelp/internal/utils/subscription/subscription.h"

namespace kelp {

// Which stack an item belongs to.
enum class UndoOrRedo : uint8_t { Undo = 0, Redo = 1 };

// The open undo group: commits merge into one item until it ends.
struct UndoGroup {
  Counter start_counter = 0;
  std::unordered_set<ContainerID, ContainerIDHash> affected_cids;
};

// Supplies the meta of a new item; `event` is the commit's event when the
// item comes from one.
using UndoOnPush = std::function<UndoItemMeta(UndoOrRedo kind, CounterRange span, const DocEvent* event)>;
// Is told of each item that undo or redo reverts.
using UndoOnPop = std::function<void(UndoOrRedo kind, CounterRange span, const UndoItemMeta& meta)>;

class UndoManager {
 public:
  // UndoManager::new: follows `doc` from now on; its peer's changes so far
  // are not undoable. No limit on the stack (the public face sets 100).
  explicit UndoManager(KelpDocImpl doc);
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;
  ~UndoManager();

  // Reverts the newest item that still changes something: true when one
  // did, false for nothing to undo. Errors: those of committing pending
  // changes first and of the document's undo step (EditWhenDetached,
  // UndoInvalidIdSpan, a failed move or apply); the popped item is gone.
  Result<bool> undo();
  Result<bool> redo();
  // Commits the open transaction and records what it made as an item.
  Result<void> record_new_checkpoint();

  // Settings. The stack limit applies at the next recording.
  void set_max_undo_steps(uint64_t n);
  void set_merge_interval(int64_t ms);
  void add_exclude_origin_prefix(std::string_view prefix);
  void set_on_push(std::optional<UndoOnPush> callback);
  void set_on_pop(std::optional<UndoOnPop> callback);
  // Opens a group: later commits merge into one item while it is open (an
  // import touching its containers closes it). UndoGroupAlreadyStarted when
  // one is open. After a checkout, before the next commit, the group starts
  // at the peer's current counter end.
  Result<void> group_start();
  void group_end();
  void clear();

  bool can_undo() const;
  bool can_redo() const;
  uint64_t undo_count() const;
  uint64_t redo_count() const;
  std::optional<UndoItemMeta> top_undo_meta() const;
  std::optional<UndoItemMeta> top_redo_meta() const;
  std::optional<KelpValue> top_undo_value() const;
  std::optional<KelpValue> top_redo_value() const;
  void set_top_undo_meta(UndoItemMeta meta);
  void set_top_redo_meta(UndoItemMeta meta);
  PeerID peer() const;

  // "UndoManager { peer: .., container_remap: .., inner: UndoManagerInner { .. } }"
  std::string debug_string() const;

  struct Shared;  // what the callbacks hold (undo_manager.cc)

 private:
  Result<bool> perform(UndoOrRedo kind);
  // record_new_checkpoint: this peer's counter end it recorded up to.
  Counter checkpoint();

  std::shared_ptr<Shared> shared_;
  KelpDocImpl doc_;
  Subscription peer_change_subscription_;
  Subscription event_subscription_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_UNDO_UNDO_MANAGER_H_
