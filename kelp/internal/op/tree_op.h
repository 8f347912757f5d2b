// TreeOp: a tree operation as ops share it (by reference count): create or
// move a node under a parent (none: the root level) at a fractional-index
// position, or delete it.
#ifndef KELP_INTERNAL_OP_TREE_OP_H_
#define KELP_INTERNAL_OP_TREE_OP_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "kelp/common/id.h"

namespace kelp {

struct TreeOp {
  enum Kind : uint8_t { Create, Move, Delete };
  Kind kind = Create;
  TreeID target;
  std::optional<TreeID> parent;   // Create and Move; none is the root level
  std::vector<uint8_t> position;  // Create and Move: the fractional index

  bool operator==(const TreeOp&) const = default;
};

// The hidden parent of deleted nodes.
inline constexpr TreeID kDeletedTreeRoot{0xFFFFFFFFFFFFFFFFull, 2147483647};

}  // namespace kelp

#endif  // KELP_INTERNAL_OP_TREE_OP_H_
