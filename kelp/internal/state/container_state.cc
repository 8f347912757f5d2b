/*
 * Gives the document one type for the state of any container. A ContainerState holds exactly one
 * alternative in v_: a map, list, text, tree or movable list state behind a unique_ptr, or an
 * UnknownState by value. Its methods test which alternative is present and forward to it, with a
 * fixed answer where a kind has nothing to say. Diffs pass through delta_of, which insists that
 * their kind matches the state, and text and tree results are then wrapped into the common event
 * form. New states come from create_container_state, which picks the alternative from the type
 * inside the container index.
 */
#include "kelp/internal/state/container_state.h"

#include "kelp/common/debug.h"

namespace kelp {

namespace {

// These names end up in the conversion errors and in the fatal message of delta_of. The empty
// string after the switch is reached only by a value that is none of the enumerators.
const char* kind_name(ContainerState::Kind k) {
  switch (k) {
    case ContainerState::Kind::List: return "ListState";
    case ContainerState::Kind::MovableList: return "MovableListState";
    case ContainerState::Kind::Map: return "MapState";
    case ContainerState::Kind::Richtext: return "RichtextState";
    case ContainerState::Kind::Tree: return "TreeState";
    case ContainerState::Kind::Unknown: return "UnknownState";
  }
  return "";
}

// Asking a map state for its list gives "Tried to convert variant MapState to ListState".
std::string convert_error(ContainerState::Kind actual, ContainerState::Kind requested) {
  return std::string("Tried to convert variant ") + kind_name(actual) + " to " + kind_name(requested);
}

}  // namespace

// The case numbers are positions in the variant v_, so they must follow the order in which its
// alternatives are declared. Reordering those without changing this switch would still compile but
// give wrong kinds, and with them wrong error texts.
ContainerState::Kind ContainerState::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Map;
    case 1: return Kind::List;
    case 2: return Kind::Richtext;
    case 3: return Kind::Tree;
    case 4: return Kind::MovableList;
    default: return Kind::Unknown;
  }
}

std::string ContainerState::variant_name() const { return kind_name(kind()); }

ContainerIdx ContainerState::idx() const {
  if (auto* u = std::get_if<UnknownState>(&v_)) return u->idx;
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->idx();
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return (*t)->idx();
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->idx();
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->idx();
  // Only the map is left once the other five are ruled out. A further alternative without its own
  // test above would make this std::get throw.
  return std::get<std::unique_ptr<MapState>>(v_)->idx();
}

// The pointer is borrowed: the state stays owned by this object. A state of another kind is an
// ordinary error carrying a text, not a fatal one, so callers may use the as_ methods to probe.
Result<MapState*, std::string> ContainerState::as_map() {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return m->get();
  return convert_error(kind(), Kind::Map);
}

Result<const MapState*, std::string> ContainerState::as_map() const {
  // A const unique_ptr still hands out a mutable pointer, so the const is added here to match the
  // result type.
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return static_cast<const MapState*>(m->get());
  return convert_error(kind(), Kind::Map);
}

Result<ListState*, std::string> ContainerState::as_list() {
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return l->get();
  return convert_error(kind(), Kind::List);
}

Result<const ListState*, std::string> ContainerState::as_list() const {
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return static_cast<const ListState*>(l->get());
  return convert_error(kind(), Kind::List);
}

Result<RichtextContainerState*, std::string> ContainerState::as_richtext() {
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return t->get();
  return convert_error(kind(), Kind::Richtext);
}

Result<const RichtextContainerState*, std::string> ContainerState::as_richtext() const {
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) {
    return static_cast<const RichtextContainerState*>(t->get());
  }
  return convert_error(kind(), Kind::Richtext);
}

Result<TreeState*, std::string> ContainerState::as_tree() {
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return t->get();
  return convert_error(kind(), Kind::Tree);
}

Result<const TreeState*, std::string> ContainerState::as_tree() const {
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return static_cast<const TreeState*>(t->get());
  return convert_error(kind(), Kind::Tree);
}

// Unlike the const as_richtext, this gives a mutable pointer out of a const object, which works
// because constness stops at the unique_ptr. Callers can therefore change the text state behind a
// ContainerState they hold as const.
Result<RichtextContainerState*, std::string> ContainerState::richtext_for_read() const {
  if (const auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return t->get();
  return convert_error(kind(), Kind::Richtext);
}

Result<MovableListState*, std::string> ContainerState::as_movable_list() {
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return ml->get();
  return convert_error(kind(), Kind::MovableList);
}

Result<const MovableListState*, std::string> ContainerState::as_movable_list() const {
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_))
    return static_cast<const MovableListState*>(ml->get());
  return convert_error(kind(), Kind::MovableList);
}

// This pointer leads into the variant itself, not to a separate heap object as with the other
// kinds, so it is good only while this ContainerState stays in place and keeps its alternative.
Result<UnknownState*, std::string> ContainerState::as_unknown() {
  if (auto* u = std::get_if<UnknownState>(&v_)) return u;
  return convert_error(kind(), Kind::Unknown);
}

namespace {

// Returns a reference into the caller's diff, which the caller may then move from. A mismatch
// means the diff was routed to the wrong container, and the message names both the state's kind
// and its index.
template <typename D>
D& delta_of(StateDiff& diff, const ContainerState& s) {
  D* d = std::get_if<D>(&diff);
  if (!d) fatal("a diff of another kind was given to the " + s.variant_name() + " of " + s.idx().to_string());
  return *d;
}

StateEventDiff text_event(TextDeltaRope delta) {
  // Emptiness is read first, since the delta is moved from in the next statement.
  bool empty = delta.is_empty();
  return StateEventDiff{Diff(TextEventDiff(std::move(delta))), empty, {}};
}

// A tree's event: the meta map of every node it creates comes into view.
StateEventDiff tree_event(TreeDiff diff, const SharedArena& arena) {
  // Starts with an empty placeholder diff, because the items must still be counted and walked
  // before `diff` is moved into place at the end.
  StateEventDiff out{Diff(TreeDiff{}), diff.diff.empty(), {}};
  for (const TreeDiffItem& item : diff.diff) {
    // Only creations add a child; items with another action leave new_children alone. A diff that
    // creates two nodes and moves a third yields two entries.
    if (std::holds_alternative<TreeDiffItem::Create>(item.action)) {
      out.new_children.push_back(arena.register_container(TreeState::meta_of(item.target)));
    }
  }
  out.diff = Diff(std::move(diff));
  return out;
}

}  // namespace

// Changes the state without producing an event. The state's kind decides which alternative the
// diff must hold, and delta_of ends the program on another one. An unknown container ignores the
// diff without checking its kind.
void ContainerState::apply_diff(StateDiff&& diff, DiffMode mode, const SharedArena& arena) {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) {
    (*m)->apply_diff(std::move(delta_of<MapDelta>(diff, *this)), mode);
    return;
  }
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) {
    (*l)->apply_diff(delta_of<ListRawDiff>(diff, *this), arena);
    return;
  }
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) {
    (*t)->apply_diff(delta_of<RichtextRawDiff>(diff, *this).delta);
    return;
  }
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) {
    (*t)->apply_diff(std::move(delta_of<TreeDelta>(diff, *this)), mode);
    return;
  }
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) {
    (*ml)->apply_diff(std::move(delta_of<MovableListRawDiff>(diff, *this)), mode);
    return;
  }
  // A checkout that revives an unknown container brings its (empty) diff.
}

// Takes the same routes as apply_diff but returns the event for the change. Text and tree states
// return their own delta types, which the helpers above wrap; the map and the two lists build the
// whole event themselves.
StateEventDiff ContainerState::apply_diff_and_convert(StateDiff&& diff, DiffMode mode, const SharedArena& arena) {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) {
    return (*m)->apply_diff_and_convert(std::move(delta_of<MapDelta>(diff, *this)), mode, arena);
  }
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) {
    return (*l)->apply_diff_and_convert(delta_of<ListRawDiff>(diff, *this), arena);
  }
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) {
    return text_event((*t)->apply_diff_and_convert(delta_of<RichtextRawDiff>(diff, *this).delta));
  }
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) {
    return tree_event((*t)->apply_diff_and_convert(std::move(delta_of<TreeDelta>(diff, *this)), mode), arena);
  }
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) {
    return (*ml)->apply_diff_and_convert(std::move(delta_of<MovableListRawDiff>(diff, *this)), mode, arena);
  }
  // The diff is dropped and the event is marked empty.
  return StateEventDiff{Diff(UnknownEventDiff{}), true, {}};
}

// Uses the same wrapping as apply_diff_and_convert, so a tree's event lists the meta maps of the
// nodes it creates here too, and registers them in the arena.
StateEventDiff ContainerState::to_diff(const SharedArena& arena) const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->to_diff(arena);
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->to_diff(arena);
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return text_event((*t)->to_diff());
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return tree_event((*t)->to_diff(), arena);
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->to_diff(arena);
  return StateEventDiff{Diff(UnknownEventDiff{}), true, {}};
}

bool ContainerState::is_state_empty() const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->is_state_empty();
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->is_empty();
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return (*t)->is_state_empty();
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->is_node_table_empty();
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->is_state_empty();
  // An unknown container never counts as empty, as nothing here can tell what it holds.
  return false;
}

bool ContainerState::contains_child(const ContainerID& id) const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->contains_child(id);
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->contains_child(id);
  // The children of a tree are the meta maps of its nodes, so the question becomes whether the
  // node behind this id is live.
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->is_node_live(id);
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->contains_child(id);
  // Text and unknown containers have no children to report, so they end here; get_child_index and
  // get_child_containers treat them alike, with no index and an empty list.
  return false;
}

std::optional<Index> ContainerState::get_child_index(const ContainerID& id) const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->get_child_index(id);
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->get_child_index(id);
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->get_child_index(id);
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->get_child_index(id);
  return std::nullopt;
}

KelpValue ContainerState::get_value() const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->get_value();
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->get_value();
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) return (*t)->get_value();
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->get_value();
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->get_value();
  // An unknown container reads as null.
  return KelpValue::null();
}

std::vector<ContainerID> ContainerState::get_child_containers() const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return (*m)->get_child_containers();
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return (*l)->get_child_containers();
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return (*t)->get_child_containers();
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return (*ml)->get_child_containers();
  return {};
}

// At most one of these tests succeeds, since v_ holds a single alternative, so no early return is
// needed. An unknown state matches none and leaves `out` as it was.
void ContainerState::encode_snapshot(std::vector<uint8_t>& out) const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) (*m)->encode_snapshot(out);
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) (*l)->encode_snapshot(out);
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) (*t)->encode_snapshot(out);
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) (*t)->encode_snapshot(out);
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) (*ml)->encode_snapshot(out);
}

// Each kind is copied in its own way: the map through its copy constructor, list and tree through
// clone, text and movable list through fork. Copying v_ directly is not possible, as unique_ptr
// cannot be copied.
ContainerState ContainerState::clone() const {
  if (auto* m = std::get_if<std::unique_ptr<MapState>>(&v_)) return ContainerState(MapState(**m));
  if (auto* l = std::get_if<std::unique_ptr<ListState>>(&v_)) return ContainerState((*l)->clone());
  if (auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_)) {
    // The fork is given the config of the text state it comes from, so the copy keeps the same
    // style settings.
    return ContainerState((*t)->fork((*t)->config()));
  }
  if (auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_)) return ContainerState((*t)->clone());
  if (auto* ml = std::get_if<std::unique_ptr<MovableListState>>(&v_)) return ContainerState((*ml)->fork());
  return ContainerState(std::get<UnknownState>(v_));
}

// Must list the same kinds as the switch in create_container_state: a kind accepted here but
// absent there would end in its fatal call.
bool kind_has_state(ContainerType kind) {
  return kind.kind == ContainerType::Map || kind.kind == ContainerType::List || kind.kind == ContainerType::Text ||
         kind.kind == ContainerType::Tree || kind.kind == ContainerType::MovableList ||
         kind.kind == ContainerType::Unknown;
}

bool kind_is_importable(ContainerType kind) { return kind_has_state(kind); }

// The kind comes from the index itself, so it cannot disagree with it. Only text uses
// `text_styles` and only a tree uses `peer`; for the other kinds both are ignored.
ContainerState create_container_state(ContainerIdx idx, const StyleConfigRef& text_styles, PeerID peer) {
  ContainerType t = idx.get_type();
  switch (t.kind) {
    case ContainerType::Map: return ContainerState(MapState(idx));
    case ContainerType::List: return ContainerState(ListState(idx));
    case ContainerType::Text: return ContainerState(RichtextContainerState(idx, text_styles));
    case ContainerType::Tree: return ContainerState(TreeState(idx, peer));
    case ContainerType::MovableList: return ContainerState(MovableListState(idx));
    case ContainerType::Unknown: return ContainerState(UnknownState{idx});
    // Ends the program, so a kind that may not be supported has to be tested with kind_has_state
    // beforehand.
    default: fatal("no state for container kind " + t.to_string() + " in this build");
  }
}

}  // namespace kelp
