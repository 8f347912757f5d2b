// TreeOp: a tree operation as ops share it (by reference count): create or
// move a node under a parent (none: the root level) at a fractional-index
// position, or delete it.
#ifndef KELP_INTERNAL_OP_TREE_OP_H_
#define KELP_INTERNAL_OP_TREE_OP_H_

#include <cstdint>
#include <optional>

#include "kelp/common/id.h"
#include "kelp/common/tree_diff.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

struct TreeOp {
  enum Kind : uint8_t { Create, Move, Delete };
  Kind kind = Create;
  TreeID target;
  std::optional<TreeID> parent;  // Create and Move; none is the root level
  FractionalIndex position;      // Create and Move

  bool operator==(const TreeOp&) const = default;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OP_TREE_OP_H_
