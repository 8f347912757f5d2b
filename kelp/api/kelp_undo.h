// KelpUndoManager: the public face of a document's undo manager. It undoes
// and redoes the changes of the document's own peer, rebased over what
// other peers did since; undo and redo commit with origin "undo". It keeps
// at most 100 undo steps unless told otherwise.
//
//   kelp::KelpUndoManager undo(doc);
//   doc.get_map("m").insert("k", v);   // one commit, one step
//   undo.undo();                        // the key is gone again
//
// Changes of text, tree and movable-list containers cannot be undone yet
// (their edits through a diff are NotImplemented).
#ifndef KELP_API_KELP_UNDO_H_
#define KELP_API_KELP_UNDO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_doc.h"
#include "kelp/base/result.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"

namespace kelp {

class UndoManager;
struct DiffEvent;

// Which stack an item belongs to.
enum class KelpUndoOrRedo : uint8_t { Undo = 0, Redo = 1 };

// A saved cursor and the position it stood at.
struct KelpCursorWithPos {
  Cursor cursor;
  AbsolutePosition pos;
};

// What a program attaches to an undo item: any value, and cursors to put
// back when the item is undone or redone.
struct KelpUndoItemMeta {
  KelpValue value;
  std::vector<KelpCursorWithPos> cursors;

  // Keeps `cursor` at {its origin_pos, its side}.
  void add_cursor(const Cursor& cursor) {
    cursors.push_back(KelpCursorWithPos{cursor, AbsolutePosition{cursor.origin_pos, cursor.side}});
  }
};

class KelpUndoManager {
 public:
  // Called for each new item with its stack, its counters and, for an item
  // made from a commit, that commit's event; returns the item's meta.
  using OnPush = std::function<KelpUndoItemMeta(KelpUndoOrRedo, CounterRange, const DiffEvent*)>;
  // Called for each item that undo or redo reverts.
  using OnPop = std::function<void(KelpUndoOrRedo, CounterRange, const KelpUndoItemMeta&)>;

  explicit KelpUndoManager(const KelpDoc& doc);
  KelpUndoManager(const KelpUndoManager&) = delete;
  KelpUndoManager& operator=(const KelpUndoManager&) = delete;
  ~KelpUndoManager();

  // True when an item was reverted, false when there was nothing to revert.
  Result<bool> undo();
  Result<bool> redo();
  // Commits pending changes and makes them an undo item.
  Result<void> record_new_checkpoint();
  bool can_undo() const;
  bool can_redo() const;
  uint64_t undo_count() const;
  uint64_t redo_count() const;
  std::optional<KelpUndoItemMeta> top_undo_meta() const;
  std::optional<KelpUndoItemMeta> top_redo_meta() const;
  std::optional<KelpValue> top_undo_value() const;
  std::optional<KelpValue> top_redo_value() const;
  void set_max_undo_steps(uint64_t n);
  // Commits closer than this to the last item merge into it.
  void set_merge_interval(int64_t ms);
  // Commits whose origin starts with `prefix` are never undone.
  void add_exclude_origin_prefix(std::string_view prefix);
  void set_on_push(std::optional<OnPush> callback);
  void set_on_pop(std::optional<OnPop> callback);
  // Commits between these merge into one item. UndoGroupAlreadyStarted when
  // a group is open.
  Result<void> group_start();
  void group_end();
  void clear();
  PeerID peer() const;

 private:
  KelpDoc doc_;
  std::unique_ptr<UndoManager> inner_;
};

}  // namespace kelp

#endif  // KELP_API_KELP_UNDO_H_
