/*
 * Turns ops from input form into stored form: inserted text and values go into the shared arena
 * and the op keeps references to them, while other contents carry over as they are. One
 * convert_raw_op overload copies its input and the other consumes it, handing the list cases it
 * has no shortcut for back to the copying one. A separate walk over stored ops reports the child
 * containers they name, reading inserted values back from the arena.
 */
#include "kelp/internal/op/raw_op.h"

// GCC 12 reports moved-from variant alternatives of OpContent as maybe
// uninitialized at -O1; every alternative here is fully constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

namespace {

OpContent convert_list(const SharedArena& arena, const ListOp& op) {
  if (const auto* ins = op.get<ListOp::Insert>()) {
    // Text is tried first; values() is read only when the slice holds no text.
    if (std::optional<ListSlice::RawStr> text = ins->slice.text()) {
      StrAllocResult r = arena.alloc_str(text->text);
      StoredListOp::InsertText t;
      // The start is known only once the arena has placed the text, while the length comes with
      // the input.
      t.slice = std::move(r.slice);
      t.unicode_start = static_cast<uint32_t>(r.unicode_start);
      t.unicode_len = text->unicode_len;
      t.pos = static_cast<uint32_t>(ins->pos);
      return StoredListOp(std::move(t));
    }
    // The arena answers with the index range of the values, which visit_op_child_containers later
    // walks as [start, end).
    auto [start, end] = arena.alloc_values(ins->slice.values());
    return StoredListOp(StoredListOp::Insert{SliceRange{start, end}, ins->pos});
  }
  if (const auto* t = op.get<ListOp::InsertText>()) return StoredListOp(*t);
  if (const auto* d = op.get<ListOp::Delete>()) return StoredListOp(*d);
  if (const auto* m = op.get<ListOp::Move>()) return StoredListOp(*m);
  if (const auto* s = op.get<ListOp::Set>()) return StoredListOp(*s);
  if (const auto* s = op.get<ListOp::StyleStart>()) return StoredListOp(*s);
  // StyleEnd is what remains after the tests above, so a new ListOp case needs its own branch
  // before this line.
  return StoredListOp(StoredListOp::StyleEnd{});
}

}  // namespace

Op convert_raw_op(const SharedArena& arena, const RawOpContent& raw, Counter counter, ContainerIdx container) {
  return std::visit(
      [&](const auto& c) -> Op {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListOp>) {
          return Op(counter, container, convert_list(arena, c));
        } else {
          return Op(counter, container, OpContent(c));
        }
      },
      raw);
}

Op convert_raw_op(const SharedArena& arena, RawOpContent&& raw, Counter counter, ContainerIdx container) {
  if (ListOp* l = std::get_if<ListOp>(&raw)) {
    // Text in the arena already: its slice moves into the op.
    if (ListOp::InsertText* t = l->get_mut<ListOp::InsertText>()) {
      return Op(counter, container, OpContent(StoredListOp(std::move(*t))));
    }
    if (const ListOp::Delete* d = l->get<ListOp::Delete>()) return Op(counter, container, OpContent(StoredListOp(*d)));
    // A named rvalue reference is an lvalue, so this reaches the copying overload and does not
    // recurse; as_const makes the choice explicit.
    return convert_raw_op(arena, std::as_const(raw), counter, container);
  }
  return std::visit(
      [&](auto&& c) -> Op {
        using T = std::decay_t<decltype(c)>;
        // Lists have returned above, but std::visit must still compile this lambda for each
        // alternative.
        if constexpr (std::is_same_v<T, ListOp>) {
          fatal("internal error: entered unreachable code");
        } else {
          return Op(counter, container, OpContent(std::move(c)));
        }
      },
      std::move(raw));
}

Op convert_raw_op_for_id(const SharedArena& arena, const ContainerID& id, Counter counter, const RawOpContent& raw) {
  return convert_raw_op(arena, raw, counter, arena.register_container(id));
}

void visit_op_child_containers(const SharedArena& arena, const Op& op,
                               const std::function<void(const ContainerID&)>& f) {
  if (const StoredListOp* l = op.content.as_list()) {
    if (const auto* ins = l->get<StoredListOp::Insert>()) {
      // A placeholder's range must not be used as arena indexes, so this test comes before both
      // arena calls.
      if (ins->slice.is_placeholder()) return;
      // Most inserts hold no container: no walk under the lock.
      if (arena.values_are_scalars(ins->slice.start, ins->slice.end)) return;
      // f runs inside this callback, so whatever it does happens under that lock.
      arena.with_values([&](const std::vector<KelpValue>& values) {
        for (uint32_t i = ins->slice.start; i < ins->slice.end; ++i) {
          if (i >= values.size()) fatal("list insert reaches past the value arena");
          if (values[i].is_container()) f(values[i].as_container());
        }
      });
    } else if (const auto* set = l->get<StoredListOp::Set>()) {
      if (set->value.is_container()) f(set->value.as_container());
    }
    return;
  }
  if (const MapOpContent* m = op.content.as_map()) {
    if (m->value && m->value->is_container()) f(m->value->as_container());
    return;
  }
  if (const TreeOpContent* t = op.content.as_tree()) {
    // The child's id is not stored in the op but built from the target node: peer 7, counter 3
    // reports the Map container created at that ID. Unknown contents report nothing.
    f(ContainerID::new_normal(ID{t->op->target.peer, t->op->target.counter}, ContainerType::Map));
  }
}

}  // namespace kelp
