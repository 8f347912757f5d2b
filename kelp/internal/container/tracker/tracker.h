// Tracker: what the difference calculation uses to merge concurrent edits of
// one sequence container (list, text, movable list). The calculator replays
// the container's operations into it in causal order; the tracker keeps
// every element ever inserted, with its visibility at a current version, in
// its CrdtRope, and remembers in its IdToCursor what each operation id did.
// It can then switch its view to any version made of recorded operations,
// and it yields the difference between two versions as retain, insert and
// delete steps in which concurrent insertions are ordered by the Fugue rule.
//
// The tracker holds no content: a span's RichtextChunk points into the
// document's shared text or value arena. A new tracker starts with one
// placeholder span of kUnknownLen elements of the reserved peer kMaxPeer,
// standing for whatever the container held before the first replayed
// operation: positions in old content fall into it, insertions cut it, and
// deletions of old content mark its pieces deleted and name their ids.
//
// Driving it, per container (the list calculator):
//   start of a span of work   checkout(V, false) to the start version
//   each op                   checkout(op's version, false) when given, then
//                             insert (op id, pos, chunk of the op's values)
//                             or delete_ (op id, first deleted id, first
//                             position, length, backwards?)
//   the result                diff(from, to): the steps from `from` to `to`
//                             (after it, the tracker shows `from`, and
//                             id_latest_position answers for `to`)
//   rebuild                   when the new start version does not include
//                             the tracker's start, or goes beyond all_vv()
//
// insert, delete_ and move_item refuse an operation whose ids, Lamport times
// or positions the tracker cannot hold with DecodeDataCorruptionError and
// change nothing (see each). A tracker is owned by one calculator on one
// thread; nothing in it is locked.
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_TRACKER_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_TRACKER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/internal/container/tracker/crdt_rope.h"
#include "kelp/internal/container/tracker/id_to_cursor.h"
#include "kelp/internal/container/tracker/richtext_chunk.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class Tracker {
 public:
  // Elements of the placeholder of unknown content.
  static constexpr uint32_t kUnknownLen = 0x3FFFFFFF;

  // An empty tracker: the placeholder, visible, and empty versions.
  Tracker();
  Tracker(Tracker&&) noexcept = default;
  Tracker& operator=(Tracker&&) noexcept = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records the insertion of `content` at visible position `pos` by the op
  // `op_id` (its first element's id). Ids recorded before are not added
  // again: they are switched on, and only the rest is recorded. Refused with
  // DecodeDataCorruptionError (nothing changed) when the peer is kMaxPeer,
  // the counter is negative or its elements would reach counter 0x7FFFFFFF,
  // the Lamport time of its last element would pass 2^32 - 1, the rope would
  // hold more than 2^31 - 1 elements, or `pos` is beyond the visible length.
  Result<void> insert(IdFull op_id, uint64_t pos, RichtextChunk content);
  // The insertion of `content` at visible position 0 of version `at`, which
  // the view need not show: the sequence starts at the same place in every
  // version, and which runs there `at` lacks (the concurrent ones) their ids
  // tell. The view keeps its version, with the new run added. Requires an op
  // none of whose ids were recorded, and a view that holds every recorded op
  // of its peer. Refused like insert.
  Result<void> insert_at_front(IdFull op_id, RichtextChunk content, const VersionVector& at);
  // Records the deletion of `len` visible elements from visible position
  // `pos` by the ops from `op_id` on; the first deleted element has id
  // `target_start_id` (the lowest position's, also when `reversed`: a
  // deletion run backwards, from the last position to the first). Refused
  // like insert when either id's peer is kMaxPeer, a counter is negative or
  // its run would reach 0x7FFFFFFF, `pos` is negative, or pos + len is
  // beyond the visible length.
  Result<void> delete_(ID op_id, ID target_start_id, int64_t pos, uint64_t len, bool reversed);
  // Records the move of the element `deleted_id` at visible position
  // `from_pos` to `to_pos` (counted after its removal). Refused like insert
  // for unholdable ids and for positions beyond the visible length.
  Result<void> move_item(IdFull op_id, ID deleted_id, uint64_t from_pos, uint64_t to_pos);

  // Switches the view to version `vv`: the spans' `status` when not
  // `to_diff_status`; else their `diff_status` only, and the current version
  // stays (the target of a difference).
  void checkout(const VersionVector& vv, bool to_diff_status);
  // The same to the current version with each listed peer's end replaced
  // (the last one of a peer listed twice): as cheap as the list is short.
  void checkout_peers(std::span<const std::pair<PeerID, Counter>> ends, bool to_diff_status);
  // The steps that turn the `from` version of the sequence into the `to`
  // version: Retain and Delete count elements of `from`, Insert brings
  // elements of `to`. Afterwards the tracker shows `from`. Valid until the
  // tracker next changes.
  RopeDiffIter diff(const VersionVector& from, const VersionVector& to);
  // The steps from the view without `runs` to the view, when each run was
  // recorded whole and is visible as the one span of its leaf: Retain and
  // Insert, as diff gives them. None when a run is not so. Difference
  // statuses are cleared first: the view is the newest one.
  std::optional<std::vector<RopeDiffStep>> steps_adding_runs(std::span<const IdSpan> runs);
  // Where the element `id` stands in the newest view (each span's
  // diff_status where present, else its status): its index and Middle when
  // visible, else the count of visible elements before it and Left. None
  // when no span holds the id. Linear in the number of spans.
  std::optional<AbsolutePosition> id_latest_position(ID id) const;

  // What stands at visible position `pos` of the view: the id of its
  // element, or, for content the tracker never saw and no op named yet,
  // its offset in the placeholder (its index in the content the tracker
  // started from). None at or past the visible length.
  struct VisibleElement {
    std::optional<ID> id;
    uint64_t placeholder_offset = 0;
  };
  std::optional<VisibleElement> visible_at(uint64_t pos) const;

  // The ops recorded, per peer (the end counters).
  const VersionVector& all_vv() const { return recorded_vv_; }
  // The version the spans' status shows.
  const VersionVector& current_vv() const { return current_vv_; }
  // Visible elements at the current version (the placeholder included).
  uint64_t visible_len() const { return rope_.visible_len(); }
  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  // The rope's consistency check (fatal on a broken invariant).
  void check() const { rope_.check(); }

 private:
  // Appends to `changes` what switches on the ops of `span`.
  void activate_span(const IdSpan& span, std::vector<LeafStatusChange>& changes) const;
  // Appends what switches them off.
  void deactivate_span(const IdSpan& span, std::vector<LeafStatusChange>& changes) const;
  // Appends what moves peer's ops from [0, from) being on to [0, to).
  void switch_peer(PeerID peer, Counter from, Counter to, std::vector<LeafStatusChange>& changes) const;
  // The checks insert makes before it changes anything.
  bool refuses_insert(IdFull op_id, uint64_t pos, uint32_t n) const;
  // Records a run none of whose ids were recorded at visible position
  // `pos` of the view, or at the front of `version` when given.
  void record_insert(IdFull op_id, uint64_t pos, RichtextChunk content, const VersionVector* version);
  // Applies `changes` and keeps id_to_cursor exact.
  void apply_rope_update(std::vector<LeafStatusChange> changes, bool to_diff_status);
  // Reports the leaves a cut made to id_to_cursor.
  void record_cut_leaves(const CutLeaves& leaves);
  // The first steps of every edit: how many leading ids of the op's `n` were
  // recorded before (switching on what the current version lacks), or none
  // when all of them were.
  std::optional<uint32_t> skip_recorded(PeerID peer, Counter counter, uint32_t n);

  CrdtRope rope_;
  VersionVector recorded_vv_;
  VersionVector current_vv_;
  IdToCursor id_to_cursor_;
  int64_t total_len_ = 0;  // elements in the rope, visible or not
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_TRACKER_H_
