// Op: one operation on one container, standing for a run of atoms (an
// insert of five list values is one op of five atoms; a map set is one).
// Ops are run-length items: consecutive list, text and delete ops of one
// container fold into one op on push, and an op can be cut at atom offsets.
#ifndef KELP_INTERNAL_OP_OP_H_
#define KELP_INTERNAL_OP_OP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/list/list_op.h"

namespace kelp {

// Defined by the tree container and the change-block value encoding; ops
// only share them by reference count.
struct TreeOp;
struct OwnedValue;

// A map set; `value` is absent when the op removes the key.
struct MapOpContent {
  InternalString key;
  std::optional<KelpValue> value;
  bool operator==(const MapOpContent& o) const { return key == o.key && value == o.value; }
  // "MapSet { key: InternalString(\"k\"), value: Some(I64(1)) }".
  std::string debug_string() const;
};

struct TreeOpContent {
  std::shared_ptr<const TreeOp> op;
  bool operator==(const TreeOpContent& o) const { return op == o.op; }
};

// The op of a container kind this engine does not know, kept as decoded.
// The value is immutable, so copies share it.
struct UnknownOpContent {
  int32_t prop = 0;
  std::shared_ptr<const OwnedValue> value;
  bool operator==(const UnknownOpContent& o) const { return prop == o.prop && value == o.value; }
};

class OpContent {
 public:
  using Variant = std::variant<StoredListOp, MapOpContent, TreeOpContent, UnknownOpContent>;

  OpContent(StoredListOp v) : v_(std::move(v)) {}      // NOLINT: a variant case
  OpContent(MapOpContent v) : v_(std::move(v)) {}      // NOLINT
  OpContent(TreeOpContent v) : v_(std::move(v)) {}     // NOLINT
  OpContent(UnknownOpContent v) : v_(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  const StoredListOp* as_list() const { return std::get_if<StoredListOp>(&v_); }
  StoredListOp* as_list() { return std::get_if<StoredListOp>(&v_); }
  const MapOpContent* as_map() const { return std::get_if<MapOpContent>(&v_); }
  const TreeOpContent* as_tree() const { return std::get_if<TreeOpContent>(&v_); }
  const UnknownOpContent* as_unknown() const { return std::get_if<UnknownOpContent>(&v_); }

  // List contents by their rule; map, tree and unknown contents count 1.
  uint64_t atom_len() const;
  // List contents by StoredListOp::slice; the others only whole ([0, 1)).
  OpContent slice(uint64_t from, uint64_t to) const;
  // Bytes the change store counts for this content in a container of `kind`.
  size_t estimated_size(ContainerType kind) const;

  bool operator==(const OpContent& o) const { return v_ == o.v_; }
  std::string debug_string() const;

 private:
  Variant v_;
};

struct Op {
  Counter counter = 0;  // counter of the first atom
  ContainerIdx container;
  OpContent content;

  Op(Counter c, ContainerIdx idx, OpContent&& body) : counter(c), container(idx), content(std::move(body)) {}
  Op(Counter c, ContainerIdx idx, const OpContent& body) : counter(c), container(idx), content(body) {}

  // Atoms of the op; a length that does not fit a Counter is a fatal stop.
  uint64_t atom_len() const;
  // counter + atom_len (saturating).
  Counter ctr_end() const;
  Counter rle_start() const { return counter; }

  // Same container, consecutive counters, list contents that fold.
  bool is_mergeable(const Op& next) const;
  // Requires is_mergeable(next).
  void merge(const Op& next);
  // merge(next) when is_mergeable(next), for a caller that knows this op
  // ends at next's counter (the end of the block it closes): true if merged.
  bool merge_if_continued_by(const Op& next);
  // Atoms [from, to): from < to ("{to} should be greater than {from}") and
  // to <= atom_len ("assertion failed: to <= self.atom_len()"), else fatal.
  Op slice(uint64_t from, uint64_t to) const;

  size_t estimated_size() const { return content.estimated_size(container.get_type()); }

  bool operator==(const Op& o) const {
    return counter == o.counter && container == o.container && content == o.content;
  }
  // "Op { counter: 3, container: ContainerIdx(Text 2), content: ... }"
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OP_OP_H_
