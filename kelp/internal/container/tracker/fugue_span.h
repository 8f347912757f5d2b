// FugueSpan: a run of consecutive elements inserted by one operation, the
// unit the tracker's rope stores. It carries the inserting operation's id,
// the neighbours the run was inserted between (its origins), its visibility
// at the tracker's current version (status) and at the target version of a
// difference (diff_status), and what the elements are (content).
//
// Element k of a span has id.counter + k and id.lamport + k. Ids are kept
// packed (CompactId), which cannot hold the counter 0x7FFFFFFF; the tracker
// refuses operations that would reach it before any span is made.
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_FUGUE_SPAN_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_FUGUE_SPAN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "kelp/common/id.h"
#include "kelp/internal/container/tracker/richtext_chunk.h"

namespace kelp {

// Visibility of a span at one version: not yet inserted (future), or removed
// by delete_times deletions. Visible (active) when neither.
struct Status {
  bool future = false;
  uint16_t delete_times = 0;

  bool is_activated() const { return !future && delete_times == 0; }
  // Adds `delta` to delete_times, saturating at 0 and 65535: a span deleted
  // more often than the counter holds stays deleted instead of wrapping back
  // to visible.
  void add_delete_times(int32_t delta);

  bool operator==(const Status&) const = default;
  // "Status { future: false, delete_times: 0 }"
  std::string debug_string() const;
};

struct FugueSpan {
  IdFull id;                              // of the first element
  std::optional<CompactId> real_id;       // the elements' document ids; none on unknown content not yet named
  Status status;                          // at the tracker's current version
  std::optional<Status> diff_status;      // at a difference's target version
  std::optional<CompactId> origin_left;   // left neighbour at insertion; none at the start
  std::optional<CompactId> origin_right;  // right neighbour at insertion; none at the end
  RichtextChunk content = RichtextChunk::new_unknown(0);

  uint32_t rle_len() const { return content.len(); }
  bool is_activated() const { return status.is_activated(); }
  // The span's own ids (id.peer, id.counter ..) as a forward span.
  IdSpan id_span() const;

  // Elements [from, to) (from < to <= rle_len) as a new span: ids advance by
  // `from`, and a cut inside gives the element before it as left origin.
  FugueSpan slice(uint32_t from, uint32_t to) const;
  // `right` directly follows `left` and continues it in every field, as the
  // parts of a cut span that were not changed differently do.
  static bool can_merge(const FugueSpan& left, const FugueSpan& right);
  // Appends right's elements; only the content changes.
  void merge_right(const FugueSpan& right);
  // Puts left's elements in front: id, real_id and origin_left become left's.
  void merge_left(const FugueSpan& left);

  // "FugueSpan { id: .., real_id: .., status: .., diff_status: ..,
  // origin_left: .., origin_right: .., content: .. }"
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_FUGUE_SPAN_H_
