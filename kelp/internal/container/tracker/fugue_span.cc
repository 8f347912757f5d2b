/*
 * Cuts and joins runs of consecutive elements that share one status. slice and can_merge mirror
 * each other: a piece cut past the start gets the element before it as left origin, which is what
 * can_merge asks of a right neighbour. The two merge methods check nothing themselves, so
 * can_merge must hold before either is called.
 */
#include "kelp/internal/container/tracker/fugue_span.h"

#include "kelp/common/debug.h"

namespace kelp {

void Status::add_delete_times(int32_t delta) {
  // The sum is clamped in 32 bits before narrowing, so 0 minus 1 stays 0 and 65535 plus 1 stays
  // 65535 instead of wrapping.
  int32_t v = static_cast<int32_t>(delete_times) + delta;
  delete_times = static_cast<uint16_t>(v < 0 ? 0 : v > UINT16_MAX ? UINT16_MAX : v);
}

std::string Status::debug_string() const {
  return std::string("Status { future: ") + (future ? "true" : "false") +
         ", delete_times: " + std::to_string(delete_times) + " }";
}

IdSpan FugueSpan::id_span() const { return IdSpan(id.peer, id.counter, saturating_add(id.counter, rle_len())); }

FugueSpan FugueSpan::slice(uint32_t from, uint32_t to) const {
  FugueSpan s;
  s.id = id.inc(from);
  if (real_id.has_value()) s.real_id = real_id->advance(static_cast<Counter>(from));
  // Inside a run each element's left origin is its predecessor: cutting at 3 a span that starts at
  // counter 10 gives origin counter 12.
  s.origin_left =
      from == 0 ? origin_left
                : std::optional<CompactId>(CompactId::new_id(id.peer, id.counter + static_cast<Counter>(from) - 1));
  s.origin_right = origin_right;
  s.status = status;
  s.diff_status = diff_status;
  s.content = content.slice(from, to);
  return s;
}

bool FugueSpan::can_merge(const FugueSpan& left, const FugueSpan& right) {
  uint32_t n = left.rle_len();
  if (left.id.peer != right.id.peer || left.status != right.status || left.diff_status != right.diff_status) {
    return false;
  }
  // Widened so that a sum near the type's limit cannot wrap into a false match. A left span at
  // counter 10 with 3 elements needs a right one at counter 13, with left origin 12.
  if (static_cast<int64_t>(left.id.counter) + n != right.id.counter) return false;
  if (static_cast<uint64_t>(left.id.lamport) + n != right.id.lamport) return false;
  if (!right.origin_left.has_value() || right.origin_left->peer != left.id.peer ||
      static_cast<int64_t>(right.origin_left->counter()) != static_cast<int64_t>(left.id.counter) + n - 1) {
    return false;
  }
  if (left.origin_right != right.origin_right) return false;
  if (!RichtextChunk::can_merge(left.content, right.content)) return false;
  if (left.real_id.has_value() != right.real_id.has_value()) return false;
  return !left.real_id.has_value() || (left.real_id->peer == right.real_id->peer &&
                                       static_cast<int64_t>(left.real_id->counter()) + n == right.real_id->counter());
}

void FugueSpan::merge_right(const FugueSpan& right) { content.merge_right(right.content); }

// The joined span now begins with left's first element, so the ids and left origin come from
// there. The right origin and both statuses stay, as can_merge found them equal.
void FugueSpan::merge_left(const FugueSpan& left) {
  id = left.id;
  real_id = left.real_id;
  origin_left = left.origin_left;
  content.merge_left(left.content);
}

namespace {

std::string packed_debug(const std::optional<CompactId>& id) {
  return id.has_value() ? "Some(" + id->to_id().to_string() + ")" : "None";
}

}  // namespace

std::string FugueSpan::debug_string() const {
  return "FugueSpan { id: " + id.debug_string() + ", real_id: " + packed_debug(real_id) +
         ", status: " + status.debug_string() +
         ", diff_status: " + (diff_status.has_value() ? "Some(" + diff_status->debug_string() + ")" : "None") +
         ", origin_left: " + packed_debug(origin_left) + ", origin_right: " + packed_debug(origin_right) +
         ", content: " + content.debug_string() + " }";
}

}  // namespace kelp
