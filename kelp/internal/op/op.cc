/*
 * Implements the length, cut, fold and size rules of ops, each split on whether the content is a
 * list content. List contents delegate to StoredListOp, while map, tree and unknown contents are
 * one atom that neither splits nor folds. Op adds the counter arithmetic: counters decide whether
 * two ops are adjacent and where a slice begins. A merge extends the left op in place and leaves
 * its counter as it was.
 */
#include "kelp/internal/op/op.h"

#include "kelp/common/debug.h"

namespace kelp {

namespace {

constexpr const char* kUnreachable = "internal error: entered unreachable code";

}  // namespace

uint64_t OpContent::atom_len() const {
  if (const StoredListOp* l = as_list()) return l->atom_len();
  return 1;
}

OpContent OpContent::slice(uint64_t from, uint64_t to) const {
  if (const StoredListOp* l = as_list()) return OpContent(l->slice(from, to));
  if (from != 0 || to != 1) fatal("assertion failed: from == 0 && to == 1");
  return *this;
}

size_t OpContent::estimated_size(ContainerType kind) const {
  const StoredListOp* l = as_list();
  if (l == nullptr) {
    if (as_map()) return 3;
    if (as_tree()) return 8;
    return 6;  // unknown
  }
  struct Visitor {
    ContainerType kind;
    size_t operator()(const StoredListOp::Insert& i) const {
      // Five values in a List count 4 * 5 = 20. The length is widened to size_t before the
      // multiplication.
      if (kind.kind == ContainerType::List || kind.kind == ContainerType::MovableList) return 4 * size_t{i.slice.len()};
      if (kind.kind == ContainerType::Text) return i.slice.len();
      // An Insert has a size only in list, movable list and text containers; with another kind the
      // op and its container disagree.
      fatal(kUnreachable);
    }
    size_t operator()(const StoredListOp::InsertText& t) const { return t.slice.len(); }
    size_t operator()(const StoredListOp::Delete&) const { return 8; }
    size_t operator()(const StoredListOp::Move&) const { return 8; }
    size_t operator()(const StoredListOp::Set&) const { return 7; }
    size_t operator()(const StoredListOp::StyleStart&) const { return 10; }
    size_t operator()(const StoredListOp::StyleEnd&) const { return 1; }
  };
  return std::visit(Visitor{kind}, l->variant());
}

std::string MapOpContent::debug_string() const {
  return "MapSet { key: " + key.debug_string() +
         ", value: " + (value ? "Some(" + value->debug_string() + ")" : "None") + " }";
}

std::string OpContent::debug_string() const {
  if (const StoredListOp* l = as_list()) return "List(" + l->debug_string() + ")";
  if (const MapOpContent* m = as_map()) return "Map(" + m->debug_string() + ")";
  if (as_tree()) return "Tree(..)";
  // The three other alternatives are ruled out above, so as_unknown() is not null here.
  return "Unknown { prop: " + std::to_string(as_unknown()->prop) + ", value: .. }";
}

uint64_t Op::atom_len() const {
  uint64_t n = content.atom_len();
  // The limit is inclusive: 2147483647 atoms pass, one more stops.
  if (n > static_cast<uint64_t>(INT32_MAX)) fatal("called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  return n;
}

Counter Op::ctr_end() const { return saturating_add(counter, static_cast<int64_t>(atom_len())); }

bool Op::is_mergeable(const Op& next) const {
  // The sum is taken in 64 bits so that it cannot wrap near the top of the range. An op at counter
  // 10 with 5 atoms folds only with one at 15.
  if (static_cast<int64_t>(counter) + static_cast<int64_t>(atom_len()) != next.counter) return false;
  if (!(container == next.container)) return false;
  const StoredListOp* a = content.as_list();
  const StoredListOp* b = next.content.as_list();
  return a && b && a->is_mergeable(*b);
}

// Checks only that both contents are lists; container and counters are not looked at again.
void Op::merge(const Op& next) {
  StoredListOp* a = content.as_list();
  const StoredListOp* b = next.content.as_list();
  if (!a || !b) fatal(kUnreachable);
  a->merge(*b);
}

// Leaves out the counter comparison, and with it the atom_len() call, that is_mergeable makes.
// When it returns false, this op is unchanged.
bool Op::merge_if_continued_by(const Op& next) {
  if (!(container == next.container)) return false;
  StoredListOp* a = content.as_list();
  const StoredListOp* b = next.content.as_list();
  if (!a || !b || !a->is_mergeable(*b)) return false;
  a->merge(*b);
  return true;
}

Op Op::slice(uint64_t from, uint64_t to) const {
  if (from >= to) fatal(std::to_string(to) + " should be greater than " + std::to_string(from));
  if (to > atom_len()) fatal("assertion failed: to <= self.atom_len()");
  // Slicing [2, 4) of an op at counter 10 gives an op at counter 12 with two atoms.
  return Op(saturating_add(counter, static_cast<int64_t>(from)), container, content.slice(from, to));
}

std::string Op::debug_string() const {
  return "Op { counter: " + std::to_string(counter) + ", container: " + container.to_string() +
         ", content: " + content.debug_string() + " }";
}

}  // namespace kelp
