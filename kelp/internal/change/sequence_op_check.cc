#include "kelp/internal/change/sequence_op_check.h"

#include <cstdint>
#include <limits>

#include "kelp/common/error.h"

namespace kelp {

namespace {

constexpr uint64_t kMaxCounterEnd = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Counters [counter, counter + n) all below 0x7FFFFFFF.
bool holdable_run(int64_t counter, uint64_t n) {
  return counter >= 0 && static_cast<uint64_t>(counter) + n <= kMaxCounterEnd;
}

// Text characters are counted in 32 bits beside four reserved chunk kinds
// at the top: a run must end below them.
constexpr uint64_t kTextRunEnd = 0xFFFFFFFCu;

bool is_sequence(ContainerType t) {
  return t.kind == ContainerType::List || t.kind == ContainerType::Text || t.kind == ContainerType::MovableList;
}

// Whether a movable list can hold `op`, at Lamport time `lamport`, of its
// ops past what every sequence can: an element id names an insert, whose
// Lamport time is below the op's (which keeps 2^32 - 1, an id no element
// can have, out too), and no op of text reaches it.
bool movable_list_holds(const StoredListOp& op, Lamport lamport, uint64_t n) {
  auto names_an_insert = [&](IdLp e) { return e.peer != kMaxPeer && e.lamport < lamport; };
  if (static_cast<uint64_t>(lamport) + n >= (uint64_t{1} << 32)) return false;
  if (const StoredListOp::Move* mv = op.get<StoredListOp::Move>()) {
    return names_an_insert(mv->elem_id) && mv->from <= kMaxPosition && mv->to <= kMaxPosition;
  }
  if (const StoredListOp::Set* set = op.get<StoredListOp::Set>()) return names_an_insert(set->elem_id);
  return op.get<StoredListOp::Insert>() || op.get<StoredListOp::Delete>();
}

}  // namespace

Result<void> check_sequence_ops(const Change& change) {
  const Op* prev = nullptr;
  for (const Op& op : change.ops) {
    const Op* before = prev;
    prev = &op;
    if (!is_sequence(op.container.get_type())) continue;
    const StoredListOp* list = op.content.as_list();
    if (list == nullptr) continue;
    uint64_t n = op.atom_len();
    Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    if (change.id.peer == kMaxPeer || !holdable_run(op.counter, n) ||
        static_cast<uint64_t>(lamport) + n > (uint64_t{1} << 32)) {
      return KelpError::DecodeDataCorruptionError();
    }
    if (op.container.get_type().kind == ContainerType::MovableList && !movable_list_holds(*list, lamport, n)) {
      return KelpError::DecodeDataCorruptionError();
    }
    if (const StoredListOp::Insert* ins = list->get<StoredListOp::Insert>()) {
      if (ins->pos > kMaxPosition) return KelpError::DecodeDataCorruptionError();
    } else if (const StoredListOp::InsertText* txt = list->get<StoredListOp::InsertText>()) {
      if (txt->pos > kMaxPosition || uint64_t{txt->unicode_start} + txt->unicode_len >= kTextRunEnd) {
        return KelpError::DecodeDataCorruptionError();
      }
    } else if (const StoredListOp::Delete* del = list->get<StoredListOp::Delete>()) {
      const DeleteSpan& s = del->span;
      if (del->id_start.peer == kMaxPeer || !holdable_run(del->id_start.counter, n) || s.start() < 0 ||
          static_cast<uint64_t>(s.end()) > kMaxPosition) {
        return KelpError::DecodeDataCorruptionError();
      }
    } else if (const StoredListOp::StyleStart* st = list->get<StoredListOp::StyleStart>()) {
      if (st->start > st->end || st->end > kMaxPosition) return KelpError::DecodeDataCorruptionError();
    } else if (list->get<StoredListOp::StyleEnd>()) {
      // An End op follows its Start op, counter after counter, in one text.
      // The first op of a change may close a Start of an earlier change; a
      // peer's very first op cannot.
      if (before == nullptr) {
        if (op.counter == 0) return KelpError::DecodeDataCorruptionError();
      } else {
        const StoredListOp* b = before->content.as_list();
        if (before->container != op.container || before->counter + 1 != op.counter || b == nullptr ||
            b->get<StoredListOp::StyleStart>() == nullptr) {
          return KelpError::DecodeDataCorruptionError();
        }
      }
    }
  }
  return {};
}

}  // namespace kelp
