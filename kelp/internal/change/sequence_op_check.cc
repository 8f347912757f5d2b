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

}  // namespace

Result<void> check_sequence_ops(const Change& change) {
  for (const Op& op : change.ops) {
    if (op.container.get_type().kind != ContainerType::List) continue;
    const StoredListOp* list = op.content.as_list();
    if (list == nullptr) continue;
    uint64_t n = op.atom_len();
    Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    if (change.id.peer == kMaxPeer || !holdable_run(op.counter, n) ||
        static_cast<uint64_t>(lamport) + n > (uint64_t{1} << 32)) {
      return KelpError::DecodeDataCorruptionError();
    }
    if (const StoredListOp::Insert* ins = list->get<StoredListOp::Insert>()) {
      if (ins->pos > kMaxPosition) return KelpError::DecodeDataCorruptionError();
    } else if (const StoredListOp::Delete* del = list->get<StoredListOp::Delete>()) {
      const DeleteSpan& s = del->span;
      if (del->id_start.peer == kMaxPeer || !holdable_run(del->id_start.counter, n) || s.start() < 0 ||
          static_cast<uint64_t>(s.end()) > kMaxPosition) {
        return KelpError::DecodeDataCorruptionError();
      }
    }
  }
  return {};
}

}  // namespace kelp
