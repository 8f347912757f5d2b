// ContainerState: the decoded state of one container, one alternative per
// container kind, and the operations the document state calls on a state
// without knowing its kind.
//
// Alternatives, in declaration order: List, MovableList, Map, Richtext,
// Tree, Unknown. This build holds a state of every kind.
#ifndef KELP_INTERNAL_STATE_CONTAINER_STATE_H_
#define KELP_INTERNAL_STATE_CONTAINER_STATE_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/dag/diff_mode.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/state/list_state.h"
#include "kelp/internal/state/map_state.h"
#include "kelp/internal/state/movable_list_state.h"
#include "kelp/internal/state/richtext_state.h"
#include "kelp/internal/state/state_event_diff.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp {

// The state of a container whose kind this engine does not implement: only
// its index, no content. It is never empty and reads as Null.
struct UnknownState {
  ContainerIdx idx;
};

class ContainerState {
 public:
  enum class Kind : uint8_t { List, MovableList, Map, Richtext, Tree, Unknown };

  explicit ContainerState(MapState s) : v_(std::make_unique<MapState>(std::move(s))) {}
  explicit ContainerState(ListState s) : v_(std::make_unique<ListState>(std::move(s))) {}
  explicit ContainerState(RichtextContainerState s) : v_(std::make_unique<RichtextContainerState>(std::move(s))) {}
  explicit ContainerState(TreeState s) : v_(std::make_unique<TreeState>(std::move(s))) {}
  explicit ContainerState(MovableListState s) : v_(std::make_unique<MovableListState>(std::move(s))) {}
  explicit ContainerState(UnknownState s) : v_(s) {}

  Kind kind() const;
  // "MapState", "UnknownState", ... (the variant's name).
  std::string variant_name() const;
  ContainerIdx idx() const;

  // The map state, or the text "Tried to convert variant {actual} to MapState".
  Result<MapState*, std::string> as_map();
  Result<const MapState*, std::string> as_map() const;
  Result<UnknownState*, std::string> as_unknown();
  // The list state, or "Tried to convert variant {actual} to ListState".
  Result<ListState*, std::string> as_list();
  Result<const ListState*, std::string> as_list() const;
  // The text state, or "Tried to convert variant {actual} to RichtextState".
  Result<RichtextContainerState*, std::string> as_richtext();
  Result<const RichtextContainerState*, std::string> as_richtext() const;
  // The same for a reader that needs the content: it is built from the
  // kept form on first use, which changes nothing the text reads as.
  Result<RichtextContainerState*, std::string> richtext_for_read() const;
  // The text state, nullptr for another kind: an edit's quick find.
  RichtextContainerState* richtext_or_null() const {
    const auto* t = std::get_if<std::unique_ptr<RichtextContainerState>>(&v_);
    return t != nullptr ? t->get() : nullptr;
  }
  // The map state, or null for another kind.
  MapState* map_or_null() {
    auto* m = std::get_if<std::unique_ptr<MapState>>(&v_);
    return m != nullptr ? m->get() : nullptr;
  }
  // The tree state, or null for another kind.
  TreeState* tree_or_null() {
    auto* t = std::get_if<std::unique_ptr<TreeState>>(&v_);
    return t != nullptr ? t->get() : nullptr;
  }
  // The tree state, or "Tried to convert variant {actual} to TreeState".
  Result<TreeState*, std::string> as_tree();
  Result<const TreeState*, std::string> as_tree() const;
  // The movable-list state, or "Tried to convert variant {actual} to
  // MovableListState".
  Result<MovableListState*, std::string> as_movable_list();
  Result<const MovableListState*, std::string> as_movable_list() const;

  // Applies a calculated diff of the state's own kind in `mode` (list
  // inserts read their values from `arena`); a diff of another kind is a
  // fatal stop (the calculator never makes one). An Unknown state holds
  // nothing: any diff given to it changes nothing.
  void apply_diff(StateDiff&& diff, DiffMode mode, const SharedArena& arena);
  // The same, returning the change in event form (the unknown diff, empty,
  // for an Unknown state); child containers it brings are registered in
  // `arena`.
  StateEventDiff apply_diff_and_convert(StateDiff&& diff, DiffMode mode, const SharedArena& arena);
  // The whole content as a change from empty (Unknown: the unknown diff,
  // which is empty).
  StateEventDiff to_diff(const SharedArena& arena) const;

  bool is_state_empty() const;
  bool contains_child(const ContainerID& id) const;
  std::optional<Index> get_child_index(const ContainerID& id) const;
  // The shallow value: children as Container values. (A text still in its
  // lazy form is read without building its rope.)
  KelpValue get_value() const;
  // The child containers the state holds (for parent registration).
  std::vector<ContainerID> get_child_containers() const;
  // Appends the record body of the kind (Unknown writes nothing).
  void encode_snapshot(std::vector<uint8_t>& out) const;
  ContainerState clone() const;

 private:
  // A text builds its rope on first use, also behind the const operations:
  // that changes its form, never its content.
  std::variant<std::unique_ptr<MapState>, std::unique_ptr<ListState>, std::unique_ptr<RichtextContainerState>,
               std::unique_ptr<TreeState>, std::unique_ptr<MovableListState>, UnknownState>
      v_;
};

// Whether this build holds a state for containers of `kind`: Map, List,
// Text, Tree, MovableList, and the Unknown kinds (whose state holds
// nothing, so nothing is lost).
bool kind_has_state(ContainerType kind);

// Whether updates that touch containers of `kind` are taken at import: the
// kinds with a state.
bool kind_is_importable(ContainerType kind);

// The empty state a container without stored state gets, by the kind code in
// the top bits of its index: a MapState, a ListState, a text state sharing
// `text_styles`, a TreeState of `peer`, a MovableListState, or an
// UnknownState. Requires kind_has_state (a fatal stop otherwise).
ContainerState create_container_state(ContainerIdx idx, const StyleConfigRef& text_styles, PeerID peer);

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_CONTAINER_STATE_H_
