// StateDiff: the internal difference of one container, as the diff
// calculator produces it and a container state applies it; RecordedDiff:
// what the document state keeps per container until events are taken;
// EventTrigger: what caused an event.
//
// Maps carry a MapDelta, lists a Delta of value runs, texts a RichtextRaw
// (text chunks and style anchors in entity indexes) and movable lists their
// slot and element changes, trees their TreeDelta items.
#ifndef KELP_INTERNAL_EVENT_STATE_DIFF_H_
#define KELP_INTERNAL_EVENT_STATE_DIFF_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/richtext/richtext_delta.h"
#include "kelp/internal/diff/map_delta.h"
#include "kelp/internal/diff/seq_delta.h"
#include "kelp/internal/diff/tree_delta.h"

namespace kelp {

using ListRawDiff = Delta;  // sequence delta of list values
// A text's calculated change: chunks and style anchors in entity indexes.
// Copies clone the rope.
struct RichtextRawDiff {
  RichtextRaw delta;

  RichtextRawDiff() = default;
  explicit RichtextRawDiff(RichtextRaw d) : delta(std::move(d)) {}
  RichtextRawDiff(const RichtextRawDiff& o) : delta(o.delta.clone()) {}
  RichtextRawDiff(RichtextRawDiff&&) noexcept = default;
  RichtextRawDiff& operator=(const RichtextRawDiff& o) {
    if (this != &o) delta = o.delta.clone();
    return *this;
  }
  RichtextRawDiff& operator=(RichtextRawDiff&&) noexcept = default;
};
// One movable-list element's change: the op id of the position it ends up
// at (its insert or the winning move), its value (Null when none is known),
// whether the value was written in the calculated span, and the op id of
// the insert or set that wrote it.
struct ElementDelta {
  std::optional<IdLp> pos;
  KelpValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
};
// A movable list's calculated change: `list`, the change of its slot
// sequence (counts over every slot, dead or alive; an insert names new
// slots only, run k of an insert having its id's counter and Lamport time
// + k), and `elements`, what each touched element ends up with.
struct MovableListRawDiff {
  Delta list;
  std::unordered_map<IdLp, ElementDelta, IdLpHash> elements;
};
struct UnknownDiff {};  // a container of a kind this engine lacks

// Variant order: ListRaw, RichtextRaw, Map, Tree, MovableList, Unknown.
using StateDiff = std::variant<ListRawDiff, RichtextRawDiff, MapDelta, TreeDelta, MovableListRawDiff, UnknownDiff>;

// True when applying the diff would change nothing; Unknown always is.
inline bool state_diff_is_empty(const StateDiff& d) {
  if (const MapDelta* m = std::get_if<MapDelta>(&d)) return m->empty();
  if (const Delta* l = std::get_if<Delta>(&d)) return l->empty();
  if (const RichtextRawDiff* t = std::get_if<RichtextRawDiff>(&d)) return t->delta.is_empty();
  if (const MovableListRawDiff* ml = std::get_if<MovableListRawDiff>(&d))
    return ml->list.empty() && ml->elements.empty();
  if (const TreeDelta* t = std::get_if<TreeDelta>(&d)) return t->empty();
  return true;
}

// None: nothing recorded (a container only brought back); Raw: a StateDiff.
using RecordedDiff = std::variant<std::monostate, StateDiff>;

enum class EventTrigger : uint8_t { Local, Import, Checkout };

// "local", "import", "checkout".
inline std::string_view event_trigger_text(EventTrigger t) {
  switch (t) {
    case EventTrigger::Local: return "local";
    case EventTrigger::Import: return "import";
    case EventTrigger::Checkout: return "checkout";
  }
  return "";
}

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_STATE_DIFF_H_
