// sequence_diff: a short edit script that turns one sequence of 32-bit
// values into another (only equality of values matters), reported edit by
// edit to a SequenceDiffHook. Text updates run it over the characters of two
// texts and over the line ids of two texts.
//
// It trims the common prefix and suffix of every range, then, in refined
// mode and for small ranges, searches exhaustively for the cheapest script
// (an edit costs 1, opening a run of inserts or deletes 8 more, so edits
// come in few long runs); everything else goes through Myers' linear-space
// middle-snake search, divide and conquer. Its two working arrays grow with
// the length of the changed middle of the input: past kMaxSequenceDiffSearch
// elements, or when they cannot be allocated, that middle is reported as one
// delete and one insert.
#ifndef KELP_INTERNAL_DIFF_SEQUENCE_DIFF_H_
#define KELP_INTERNAL_DIFF_SEQUENCE_DIFF_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelp/common/text_update.h"

namespace kelp {

// Receives the script. Positions index the two input sequences, never a
// partly edited result; calls come in non-decreasing old_index order.
class SequenceDiffHook {
 public:
  virtual ~SequenceDiffHook() = default;
  // The old elements [old_index, old_index + old_len) are not in the new one.
  virtual void del(size_t old_index, size_t old_len) = 0;
  // The new elements [new_index, new_index + new_len) go before old element
  // old_index.
  virtual void insert(size_t old_index, size_t new_index, size_t new_len) = 0;
};

struct SequenceDiffOptions {
  std::optional<double> timeout;  // milliseconds; none: no limit, no clock read
  bool refined = false;           // allow the exhaustive search on small ranges
};

// Old plus new elements left after trimming above which the middle is one
// replace: the working arrays then take at most 8 bytes per element (32 MiB).
inline constexpr size_t kMaxSequenceDiffSearch = size_t{1} << 22;

// Runs the diff. Timeout: the limit passed inside a middle-snake search; the
// edits reported before stay reported and nothing follows them.
SequenceDiffResult sequence_diff(SequenceDiffHook& hook, SequenceDiffOptions options, std::span<const uint32_t> old_seq,
                                 std::span<const uint32_t> new_seq);

}  // namespace kelp

#endif  // KELP_INTERNAL_DIFF_SEQUENCE_DIFF_H_
