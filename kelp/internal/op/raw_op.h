// The stored form of a transaction's raw operations: inserted values and text
// move into the shared arena's value and text arenas, and the op refers to
// them by range.
#ifndef KELP_INTERNAL_OP_RAW_OP_H_
#define KELP_INTERNAL_OP_RAW_OP_H_

#include <functional>
#include <variant>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/op/op.h"

namespace kelp {

// A raw operation's content: list ops with their values or text by value;
// map, tree and unknown contents already in their stored form.
using RawOpContent = std::variant<ListOp, MapOpContent, TreeOpContent, UnknownOpContent>;

// The stored op. Values are appended to the value arena, text to the text
// arena (one after the other, never both locked).
Op convert_raw_op(const SharedArena& arena, const RawOpContent& raw, Counter counter, ContainerIdx container);
// The same, moving what the op keeps as given (all but a list op) out of `raw`.
Op convert_raw_op(const SharedArena& arena, RawOpContent&& raw, Counter counter, ContainerIdx container);
// Registers `id` and converts with its index.
Op convert_raw_op_for_id(const SharedArena& arena, const ContainerID& id, Counter counter, const RawOpContent& raw);

// Calls `f` once for every child container the op creates or names: the
// container values of a list insert (the value arena stays locked while `f`
// runs, so `f` must not use it), of a list or map set, and the map of a tree
// op's target node. Placeholder ranges hold no values and name nothing.
void visit_op_child_containers(const SharedArena& arena, const Op& op,
                               const std::function<void(const ContainerID&)>& f);

}  // namespace kelp

#endif  // KELP_INTERNAL_OP_RAW_OP_H_
