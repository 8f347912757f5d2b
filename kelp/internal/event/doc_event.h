// DocEvent: one document event (a commit, an import or a checkout) as
// subscribers receive it: the versions around it, one TargetDiff per
// container touched, with its path from the root, and what caused it.
//
// Diff is the event form of a container's difference, kinds in their order
// (List, Text, Map, Tree, Unknown). Maps carry a ResolvedMapDelta, trees
// their items and lists a delta rope of values; a child container inserted
// into a list is a Container value there (the public layer makes handles of
// them). Texts carry a delta rope of text slices with their styles.
#ifndef KELP_INTERNAL_EVENT_DOC_EVENT_H_
#define KELP_INTERNAL_EVENT_DOC_EVENT_H_

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/delta/delta_rope.h"
#include "kelp/delta/list_delta.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/diff/text_delta_rope.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/version/frontiers.h"

namespace kelp {

using ListDeltaRope = DeltaRope<ListDeltaKind<KelpValue>>;
// A list's change: its delta rope of values (with `from_move` marks). Copies
// clone the rope.
struct ListEventDiff {
  ListDeltaRope delta;

  ListEventDiff() = default;
  explicit ListEventDiff(ListDeltaRope d) : delta(std::move(d)) {}
  ListEventDiff(const ListEventDiff& o) : delta(o.delta.clone()) {}
  ListEventDiff(ListEventDiff&&) noexcept = default;
  ListEventDiff& operator=(const ListEventDiff& o) {
    if (this != &o) delta = o.delta.clone();
    return *this;
  }
  ListEventDiff& operator=(ListEventDiff&&) noexcept = default;
};
// A text's change: its delta rope of text slices, each with the styles of
// its range (positions in Unicode characters). Copies clone the rope.
struct TextEventDiff {
  TextDeltaRope delta;

  TextEventDiff() = default;
  explicit TextEventDiff(TextDeltaRope d) : delta(std::move(d)) {}
  TextEventDiff(const TextEventDiff& o) : delta(o.delta.clone()) {}
  TextEventDiff(TextEventDiff&&) noexcept = default;
  TextEventDiff& operator=(const TextEventDiff& o) {
    if (this != &o) delta = o.delta.clone();
    return *this;
  }
  TextEventDiff& operator=(TextEventDiff&&) noexcept = default;
};

// Where a tree node hangs: under a node, at the root level, among the
// deleted nodes, or nowhere (not created at that version).
struct TreeParentId {
  enum Kind : uint8_t { Node, Root, Deleted, Unexist };
  Kind kind = Root;
  TreeID node;  // Node only
  friend bool operator==(const TreeParentId&, const TreeParentId&) = default;
};

// One change of a tree node in an event.
struct TreeDiffItem {
  struct Create {
    TreeParentId parent;
    uint64_t index = 0;
    std::vector<uint8_t> position;  // fractional index
  };
  struct Move {
    TreeParentId parent;
    uint64_t index = 0;
    std::vector<uint8_t> position;
    TreeParentId old_parent;
    uint64_t old_index = 0;
  };
  struct Delete {
    TreeParentId old_parent;
    uint64_t old_index = 0;
  };
  TreeID target;
  std::variant<Create, Move, Delete> action;
};

struct TreeDiff {
  std::vector<TreeDiffItem> diff;  // in order
};

struct UnknownEventDiff {};

using Diff = std::variant<ListEventDiff, TextEventDiff, ResolvedMapDelta, TreeDiff, UnknownEventDiff>;

// Diff::is_empty: applying it would change nothing (no map entry, no tree
// item, no rope item; Unknown always).
bool diff_is_empty(const Diff& d);

// Diff::compose: `a` becomes the effect of `a` then `b`, both of one
// container and one kind. A key of both maps takes b's entry (b comes
// later), trees append b's items, lists and texts compose their delta
// ropes (a retain with styles merges them into the items it passes over).
// Kinds that differ and Unknown are a fatal stop.
void diff_compose(Diff& a, const Diff& b);
// Diff::try_compose: the same rules; where they do not apply, `a` comes back
// unchanged with `composed` false (b is dropped).
struct TryComposed {
  Diff diff;
  bool composed = false;
};
TryComposed diff_try_compose(Diff a, Diff b);

// Diff::transform: rewrites `a` to apply after the concurrent `b` of the
// same container. Lists and texts transform their delta ropes (at one place
// `left_prior` puts a's insert first); a map drops the keys b writes unless
// `left_prior`. Diffs of two kinds, and Unknown, are left alone.
void diff_transform(Diff& a, const Diff& b, bool left_prior);

// One container's part of a DocEvent.
struct TargetDiff {
  ContainerID id;
  ContainerPath path;  // root first
  Diff diff;
  ContainerIdx idx;
};

struct DocEvent {
  Frontiers from_version;
  Frontiers to_version;
  std::vector<TargetDiff> container_diffs;  // at most one per container
  InternalString origin;
  EventTrigger trigger = EventTrigger::Local;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_DOC_EVENT_H_
