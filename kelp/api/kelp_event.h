// The public events: what a program's callback of KelpDoc::subscribe or
// KelpDoc::subscribe_root receives when a commit, an import or a checkout
// changes the containers it watches.
//
//   DiffEvent      what caused it (local, import, checkout), the origin, the
//                  container watched (none for the whole document) and one
//                  ContainerDiff per container changed
//   ContainerDiff  the container's id, its path from a root, and its EventDiff
//   EventDiff      the container's change, by kind:
//                    List     ListDiffItems: Retain n, Insert values, Delete n
//                             (a list's or a movable list's; a moved
//                             element is an Insert marked is_move)
//                    Text     TextDeltas: Retain n (with the styles set over
//                             them), Insert text with its styles, Delete n
//                    Map      MapDelta: per key the new value, none if deleted
//                    Tree     TreeDiff: per node changed, in order, its Create,
//                             Move or Delete with parent, index and position
//                    Unknown  nothing
//
// A child container inside a diff is the container of its kind, attached to
// the document (and keeping it alive like any handle). Everything here is an
// owned copy: a program may keep an event after its callback returns.
//
// The kinds are declared in this order: List, Text, Map, Tree, Unknown.
//
// Converting the engine's event: a list's Retain keeps its count and drops
// its attributes; a Replace gives an Insert of its values (when it has any,
// with its move flag), then a Delete (when it deletes any); one that does
// neither gives nothing. Consecutive items are not merged.
#ifndef KELP_API_KELP_EVENT_H_
#define KELP_API_KELP_EVENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/api/kelp_container.h"
#include "kelp/api/kelp_path.h"
#include "kelp/common/container_id.h"
#include "kelp/common/text_delta.h"
#include "kelp/common/tree_diff.h"

namespace kelp {

class KelpDocImpl;
struct DiffBatch;
struct DocEvent;
struct ObserverEvent;
struct TargetDiff;

// What caused an event. The public form of the engine's EventTrigger.
enum class KelpEventTrigger : uint8_t { Local, Import, Checkout };

// One step of a list's change, read from the start of the old list.
class ListDiffItem {
 public:
  struct Insert {
    std::vector<KelpValueOrContainer> insert;
    bool is_move = false;  // the values came by a move
  };
  struct Delete {
    uint64_t delete_ = 0;  // elements removed
  };
  struct Retain {
    uint64_t retain = 0;  // elements kept
  };

  ListDiffItem(Insert i) : v_(std::move(i)) {}  // NOLINT: a variant case
  ListDiffItem(Delete d) : v_(d) {}             // NOLINT
  ListDiffItem(Retain r) : v_(r) {}             // NOLINT

  const Insert* as_insert() const { return std::get_if<Insert>(&v_); }
  const Delete* as_delete() const { return std::get_if<Delete>(&v_); }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }

  // "Insert { insert: [...], is_move: false }", "Delete { delete: 3 }",
  // "Retain { retain: 4 }".
  std::string debug_string() const;

 private:
  std::variant<Insert, Delete, Retain> v_;
};

// A map's change: per key written, what it holds now; none: deleted.
struct KelpMapDelta {
  std::map<std::string, std::optional<KelpValueOrContainer>> updated;

  // "MapDelta { updated: {\"k\": Some(Value(...)), \"gone\": None} }"
  std::string debug_string() const;
};

class EventDiff {
 public:
  enum class Kind : uint8_t { List, Text, Map, Tree, Unknown };

  EventDiff() = default;                                              // Unknown
  EventDiff(std::vector<ListDiffItem> list) : v_(std::move(list)) {}  // NOLINT: a variant case
  EventDiff(KelpMapDelta map) : v_(std::move(map)) {}                 // NOLINT
  EventDiff(std::vector<TextDelta> text) : v_(std::move(text)) {}     // NOLINT
  EventDiff(TreeDiff tree) : v_(std::move(tree)) {}                   // NOLINT

  Kind kind() const;
  const std::vector<ListDiffItem>* as_list() const { return std::get_if<std::vector<ListDiffItem>>(&v_); }
  const KelpMapDelta* as_map() const { return std::get_if<KelpMapDelta>(&v_); }
  const std::vector<TextDelta>* as_text() const { return std::get_if<std::vector<TextDelta>>(&v_); }
  const TreeDiff* as_tree() const { return std::get_if<TreeDiff>(&v_); }

  // "List([...])", "Text([...])", "Map(MapDelta { ... })",
  // "Tree(TreeDiff { ... })", "Unknown".
  std::string debug_string() const;

 private:
  struct Unknown {};
  std::variant<Unknown, std::vector<ListDiffItem>, KelpMapDelta, std::vector<TextDelta>, TreeDiff> v_;
};

struct ContainerDiff {
  ContainerID target;
  KelpContainerPath path;   // root first; the last pair names `target`
  bool is_unknown = false;  // a container of a kind this build cannot read
  EventDiff diff;

  // For the engine's public layer and its tests: the public form of one
  // container's part of an engine event; children become handles on `doc`.
  static ContainerDiff from_internal(const TargetDiff& d, const KelpDocImpl& doc);
  // One record per diff, in order.
  static std::vector<ContainerDiff> from_internal_list(const std::vector<const TargetDiff*>& diffs,
                                                       const KelpDocImpl& doc);
};

// Diffs of several containers, each at most once, in order: what
// KelpDoc::diff returns and KelpDoc::apply_diff takes.
struct EventDiffBatch {
  std::unordered_map<ContainerID, EventDiff, ContainerIDHash> cid_to_events;
  std::vector<ContainerID> order;  // each key of cid_to_events once

  // Adds the diff of a container not yet in the batch and gives none back;
  // for one already in it, changes nothing and gives `diff` back.
  std::optional<EventDiff> push(ContainerID id, EventDiff diff);

  // "EventDiffBatch { (cid, List([...])), ... }": the containers in order.
  std::string debug_string() const;

  // For the engine's public layer (see ContainerDiff): the public form of
  // a batch (children become handles on `doc`), and back.
  static EventDiffBatch from_internal(DiffBatch batch, const KelpDocImpl& doc);
  DiffBatch into_internal() &&;
};

struct DiffEvent {
  KelpEventTrigger triggered_by = KelpEventTrigger::Local;
  std::string origin;                         // "checkout" for a checkout's move
  std::optional<ContainerID> current_target;  // the container watched; none for the whole document
  std::vector<ContainerDiff> events;          // in the event's order

  // For the engine's public layer and its tests (see ContainerDiff).
  static DiffEvent from_internal(const ObserverEvent& e, const KelpDocImpl& doc);
  // The whole-document form of an engine event.
  static DiffEvent from_doc_event(const DocEvent& e, const KelpDocImpl& doc);
};

}  // namespace kelp

#endif  // KELP_API_KELP_EVENT_H_
