// The movable-list state's snapshot body: whatever decodes holds the body's
// value list as its value, encodes again to a body of the same slots, and
// takes local ops (a move, a set, a delete, an insert) as any state does.
#include <string>
#include <vector>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/state/movable_list_state.h"

namespace {

// Decoding takes two steps: decode_value yields a pair whose first part is the value list, and
// decode_snapshot builds the state from both parts. An error in either step is returned to the
// caller.
kelp::Result<kelp::MovableListState> decode_movable_list(std::span<const uint8_t> body) {
  auto v = kelp::MovableListState::decode_value(body);
  if (!v.ok()) return std::move(v).error();
  return kelp::MovableListState::decode_snapshot(kelp::ContainerIdx{}, v->first, v->second);
}

// Every slot: its id, and its element's id, value id and value (by its
// canonical text: map entries have no order in the bytes).
std::string movable_list_slots(const kelp::MovableListState& s) {
  // One string for the whole list makes slot order part of the comparison. A slot that no element
  // points to adds just its id, so dead slots must survive a round trip as well.
  std::string out;
  s.for_each_item([&](const kelp::ListItem& item) {
    out += item.id.debug_string();
    if (item.pointed_by) {
      const kelp::Element* e = s.element(*item.pointed_by);
      // Checks the link in both directions: the slot names an element, and that element's position
      // must name this slot by peer and lamport.
      kelp::fuzz::check(e != nullptr && e->pos == kelp::IdLp{item.id.peer, item.id.lamport},
                        "a live slot's element lives there");
      out += "=" + item.pointed_by->to_string() + "/" + e->value_id.to_string() + "/" + kelp::fuzz::canonical(e->value);
    }
    out += "\n";
  });
  return out;
}

std::vector<uint8_t> encode_movable_list(const kelp::MovableListState& s) {
  std::vector<uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  auto s = decode_movable_list(body);
  if (!s.ok()) return 0;
  // The second decode_value is read without a check because the same bytes already passed it
  // inside decode_movable_list.
  kelp::fuzz::check(
      kelp::fuzz::canonical(s->get_value()) == kelp::fuzz::canonical(kelp::MovableListState::decode_value(body)->first),
      "a decoded movable list holds the body's values");
  // Taken before the local ops further down change `s`; both round trips are compared with this
  // text.
  std::string slots = movable_list_slots(*s);
  std::vector<uint8_t> once = encode_movable_list(*s);
  auto back = decode_movable_list(once);
  kelp::fuzz::check(back.ok(), "a re-encoded movable-list body decodes");
  kelp::fuzz::check(movable_list_slots(*back) == slots, "a re-encoded movable-list body holds the same slots");
  auto twice = decode_movable_list(encode_movable_list(*back));
  kelp::fuzz::check(twice.ok() && movable_list_slots(*twice) == slots,
                    "a twice-encoded movable-list body holds the same slots");

  // Local ops of a peer beyond every id of the body.
  kelp::SharedArena arena;
  // 0x7FFF0000 leaves 65535 steps below the signed 32-bit maximum, and at most four ids are drawn,
  // so counting up cannot overflow.
  kelp::IdFull id{0xFFFFFF00u, 0x7FFF0000u, 0x7FFF0000};
  auto next = [&] {
    kelp::IdFull at = id;
    id = id.inc(1);
    return at;
  };
  // Counts live elements, not slots. An empty list skips to the insert, since index 0 and n - 1
  // would not exist.
  uint64_t n = s->len();
  if (n > 0) {
    auto first = s->get_elem_at(0, kelp::IndexKind::User);
    kelp::fuzz::check(first.has_value(), "a live element at user index 0");
    // List ops address slots, dead ones included, while user indices skip those. With slots [dead,
    // A, B], n is 2, user index 0 becomes op index 1 and user index 1 becomes 2.
    uint32_t from = static_cast<uint32_t>(*s->convert_index(0, kelp::IndexKind::User, kelp::IndexKind::Op));
    uint32_t to = static_cast<uint32_t>(*s->convert_index(n - 1, kelp::IndexKind::User, kelp::IndexKind::Op));
    // The two are equal when there is a single live element, which has nowhere to move.
    if (from != to)
      s->apply_local_op(kelp::StoredListOp(kelp::StoredListOp::Move{from, first->first, to}), next(), arena);
    kelp::fuzz::check(s->len() == n, "a move keeps the length");
    // A set names its element by id, not by position, so `first` still serves after the move.
    s->apply_local_op(kelp::StoredListOp(kelp::StoredListOp::Set{first->first, kelp::KelpValue::from_i64(1)}), next(),
                      arena);
    // Looked up again because the move changed the slots: `from` may now be a dead slot, and
    // deleting that would not shorten the list.
    uint64_t op = *s->convert_index(0, kelp::IndexKind::User, kelp::IndexKind::Op);
    s->apply_local_op(
        kelp::StoredListOp(kelp::DeleteSpanWithId{kelp::ID{1, 0}, kelp::DeleteSpan{static_cast<int64_t>(op), 1}}),
        next(), arena);
    kelp::fuzz::check(s->len() == n - 1, "a delete of a live slot takes one element");
  }
  std::vector<kelp::KelpValue> one = {kelp::KelpValue::from_text("x")};
  // The insert op carries a range into the arena instead of the value, so it must be applied with
  // this same arena.
  auto [a, b] = arena.alloc_values(one);
  // slot_count() is the position after the last slot, dead or live. Using len() would land too
  // early: with three slots and two live elements the end is 3, not 2.
  s->apply_local_op(kelp::StoredListOp(kelp::StoredListOp::Insert{kelp::SliceRange{a, b}, s->slot_count()}), next(),
                    arena);
  kelp::fuzz::check(s->get_value().as_list().back() == one[0], "an insert at the end comes last");
  // After the edits only the values are compared, not the slots.
  auto edited = decode_movable_list(encode_movable_list(*s));
  kelp::fuzz::check(edited.ok() && kelp::fuzz::canonical(edited->get_value()) == kelp::fuzz::canonical(s->get_value()),
                    "an edited movable list round-trips");
  return 0;
}
