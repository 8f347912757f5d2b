// LocalOpContent: an op's content in input form, as a transaction records
// it before its inserted values and text move into the document's arenas.
// Only two list deletes fold in this form; inserts fold once stored.
#ifndef KELP_INTERNAL_OP_LOCAL_OP_H_
#define KELP_INTERNAL_OP_LOCAL_OP_H_

#include <variant>

#include "kelp/common/debug.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/op/op.h"

namespace kelp {

class LocalOpContent {
 public:
  using Variant = std::variant<MapOpContent, ListOp, TreeOpContent, UnknownOpContent>;

  LocalOpContent(MapOpContent v) : v_(std::move(v)) {}      // NOLINT: a variant case
  LocalOpContent(ListOp v) : v_(std::move(v)) {}            // NOLINT
  LocalOpContent(TreeOpContent v) : v_(std::move(v)) {}     // NOLINT
  LocalOpContent(UnknownOpContent v) : v_(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  const ListOp* as_list() const { return std::get_if<ListOp>(&v_); }
  const MapOpContent* as_map() const { return std::get_if<MapOpContent>(&v_); }

  uint64_t atom_len() const {
    if (const ListOp* l = as_list()) return l->atom_len();
    return 1;
  }
  // Two list deletes that DeleteSpanWithId::is_mergeable allows.
  bool is_mergeable(const LocalOpContent& next) const {
    const ListOp* a = as_list();
    const ListOp* b = next.as_list();
    return a && b && a->is_mergeable(*b);
  }
  void merge(const LocalOpContent& next) {
    ListOp* a = std::get_if<ListOp>(&v_);
    const ListOp* b = next.as_list();
    if (!a || !b) fatal("internal error: entered unreachable code");
    a->merge(*b);
  }

 private:
  Variant v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_OP_LOCAL_OP_H_
