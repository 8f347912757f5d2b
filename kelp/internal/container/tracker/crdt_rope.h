// CrdtRope: every element any replayed operation inserted into one
// sequence, in document order, as FugueSpan leaves of a BTree. Elements are
// never removed, only marked: deleted, or in the future of the current
// version. Each child entry caches how many elements below it are visible
// (len) and how many leaves carry a difference status (changed_num).
//
// Positions given to the rope count visible elements only. Two queries
// descend by len:
//   VisibleQueryLeft   the first child whose len is at least what is left:
//                      a position between two visible runs lands at the end
//                      of the left one (inserting; the end of a deletion)
//   VisibleQueryRight  the first child whose len is greater: a position
//                      lands on the visible element with that index (the
//                      start of a deletion)
//
// Concurrent insertions at one place are ordered by the Fugue rule: by the
// new run's origins among the runs already there, and by peer on a tie (the
// smaller peer first).
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_CRDT_ROPE_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_CRDT_ROPE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/btree/btree.h"
#include "kelp/common/id.h"
#include "kelp/internal/container/tracker/fugue_span.h"
#include "kelp/version/version_vector.h"

namespace kelp {

struct CrdtRopeCache {
  int32_t len = 0;          // visible elements below
  int32_t changed_num = 0;  // leaves below whose diff_status is present

  bool operator==(const CrdtRopeCache&) const = default;
  std::string debug_string() const {
    return "Cache { len: " + std::to_string(len) + ", changed_num: " + std::to_string(changed_num) + " }";
  }
};

// FugueSpan as a B-tree element.
struct FugueSpanElem {
  using Elem = FugueSpan;
  using Cache = CrdtRopeCache;
  using CacheDiff = CrdtRopeCache;
  static constexpr bool uses_cache_diff = true;

  static size_t rle_len(const FugueSpan& s) { return s.rle_len(); }
  static bool try_insert(FugueSpan&, size_t, FugueSpan&) { return false; }
  static bool can_merge(const FugueSpan& l, const FugueSpan& r) { return FugueSpan::can_merge(l, r); }
  static void merge_right(FugueSpan& s, FugueSpan&& r) { s.merge_right(r); }
  static void merge_left(FugueSpan& s, FugueSpan&& l) { s.merge_left(l); }
  static FugueSpan split(FugueSpan& s, size_t at);
  static CrdtRopeCache leaf_cache(const FugueSpan& s) {
    return CrdtRopeCache{s.is_activated() ? static_cast<int32_t>(s.rle_len()) : 0, s.diff_status.has_value() ? 1 : 0};
  }
  template <typename C>
  static CrdtRopeCache calc_cache_internal(CrdtRopeCache& cache, std::span<const C> children) {
    CrdtRopeCache sum;
    for (const C& c : children) {
      sum.len += c.cache.len;
      sum.changed_num += c.cache.changed_num;
    }
    CrdtRopeCache diff{sum.len - cache.len, sum.changed_num - cache.changed_num};
    cache = sum;
    return diff;
  }
  static CrdtRopeCache cache_to_diff(const CrdtRopeCache& c) { return c; }
  static void apply_cache_diff(CrdtRopeCache& c, const CrdtRopeCache& d) {
    c.len += d.len;
    c.changed_num += d.changed_num;
  }
  static void merge_cache_diff(CrdtRopeCache& d, const CrdtRopeCache& o) { apply_cache_diff(d, o); }
  static bool take_changed_mark(CrdtRopeCache& c) {
    if (c.changed_num <= 0) return false;
    c.changed_num = 0;
    return true;
  }
  static void clear_changed_mark(FugueSpan& s) { s.diff_status.reset(); }
  static std::string elem_debug(const FugueSpan& s) { return s.debug_string(); }
  static std::string cache_debug(const CrdtRopeCache& c) { return c.debug_string(); }
};

using CrdtTree = BTree<FugueSpanElem>;

// The two queries by visible position (see the top of the file).
template <bool kRightLeaning>
struct VisibleQuery {
  using Target = uint64_t;
  uint64_t left = 0;

  static VisibleQuery init(const uint64_t& target) { return VisibleQuery{target}; }
  QueryStep choose_child(const uint64_t&, std::span<const Child<FugueSpanElem>> children);
  QueryStep locate_in_leaf(const uint64_t&, const FugueSpan& s) {
    return QueryStep{static_cast<size_t>(left), left <= s.rle_len()};
  }
};
using VisibleQueryLeft = VisibleQuery<false>;
using VisibleQueryRight = VisibleQuery<true>;

// What CrdtRope::insert did.
struct RopeInsertOutcome {
  LeafIndex leaf;        // now holds the inserted span (a neighbour's leaf when merged into it)
  NewLeaves cut_leaves;  // leaves made by cutting an existing leaf; they hold elements moved there
};

// The leaves a deletion or an update made by cutting.
using CutLeaves = std::vector<LeafIndex>;

// One change of visibility for elements of one leaf.
struct LeafStatusChange {
  LeafIndex leaf;
  IdSpan id_span;                  // forward; the spans' own ids
  std::optional<bool> new_future;  // the new `future`; none leaves it
  int16_t delete_delta = 0;        // added to delete_times (saturating)
};

// One step of a difference, relative to the old version.
struct RopeDiffStep {
  struct Retain {
    uint64_t len = 0;  // old elements kept
  };
  struct Insert {
    RichtextChunk chunk;
    ID id;                           // of the first inserted element (its real id)
    std::optional<Lamport> lamport;  // none for unknown content
  };
  struct Delete {
    uint64_t len = 0;  // old elements removed
  };
  std::variant<Retain, Insert, Delete> v;

  std::string debug_string() const;
};

// The steps of CrdtRope::get_diff, over the leaves whose diff_status is
// present, in document order (breadth first over the changed subtrees; all
// leaves lie at one depth). No trailing Retain. The rope must not change
// while it is alive.
class RopeDiffIter {
 public:
  explicit RopeDiffIter(const CrdtTree& tree);
  std::optional<RopeDiffStep> next();

 private:
  const CrdtTree* tree_;
  std::deque<std::pair<NodeIndex, uint64_t>> queue_;  // node, old position of its first element
  uint64_t reached_ = 0;                              // old position reached so far
  std::optional<RopeDiffStep> pending_;
};

class CrdtRope {
 public:
  // The leaf holding the inserted element with a given id.
  using LeafOfId = std::function<std::optional<LeafIndex>(ID)>;
  // Receives each deleted span as it was before it was marked.
  using OnDeleted = std::function<void(const FugueSpan&)>;

  CrdtRope() = default;
  CrdtRope(CrdtRope&&) noexcept = default;
  CrdtRope& operator=(CrdtRope&&) noexcept = default;

  const CrdtTree& tree() const { return tree_; }
  // Visible elements at the current version.
  uint64_t visible_len() const { return static_cast<uint64_t>(tree_.root_cache().len); }

  // Appends a span as the last leaf (the tracker's placeholder).
  LeafIndex push(FugueSpan span) {
    front_synced_ = false;
    return tree_.push(std::move(span)).leaf;
  }
  // Integrates `content` (origins still absent; they are filled in here) at
  // visible position `pos` (at most visible_len()). `leaf_of_id` must find
  // every origin. The runs concurrent to it are the future ones, or, when
  // the insertion's `version` is given, the runs of ops it lacks (the
  // placeholder excepted): the view need then not be at that version, and
  // `pos` must be 0, the same place in every version.
  RopeInsertOutcome insert(uint64_t pos, FugueSpan content, const LeafOfId& leaf_of_id,
                           const VersionVector* version = nullptr);
  // Marks the `len` visible elements from visible position `pos` deleted
  // (pos + len at most visible_len()), one at a time from the last when
  // `reversed`. Elements without a real id take the target ids, from
  // `target_start_id` on. Invisible elements in the range are left alone.
  CutLeaves delete_(ID target_start_id, uint64_t pos, uint64_t len, bool reversed, const OnDeleted& on_deleted);
  // Applies the changes, to `diff_status` (set first from `status` where
  // absent) when `to_diff_status`, else to `status`. Returns the leaves made
  // by cutting.
  CutLeaves update(std::vector<LeafStatusChange> changes, bool to_diff_status);
  // The difference between `status` and `diff_status`.
  RopeDiffIter get_diff() const { return RopeDiffIter(tree_); }
  // Clears every diff_status, visiting only the marked subtrees.
  void reset_diff_status() { tree_.reset_changed_marks(); }

  // The consistency check of the tree (fatal on a broken invariant).
  void check() const { tree_.check(); }

 private:
  void mark_deleted(FugueSpan& s, ID& target, const OnDeleted& on_deleted);
  // An insert at the front by a peer that knew nothing (origins set), when
  // every run before the placeholder's leaf is one too: found by peer in
  // front_runs_ (rebuilt first when not `synced`). None when they are not.
  std::optional<RopeInsertOutcome> insert_among_front_runs(BTreeCursor start, FugueSpan& content, LeafIndex placeholder,
                                                           bool synced);

  CrdtTree tree_;
  // Many peers that knew nothing inserting at the front: the Fugue rule
  // orders their runs by peer alone, and a new one's place is found in
  // this index instead of by a walk over them. It holds the runs before
  // the placeholder, by peer, while `front_synced_` (no leaf made, cut or
  // joined since but by such inserts); `front_mixed_` once a run of
  // another kind is there, which stays.
  // (A plain struct, which an insert into the middle moves as bytes.)
  struct FrontRun {
    PeerID peer;
    LeafIndex leaf;
  };
  std::vector<FrontRun> front_runs_;
  bool front_synced_ = false;
  bool front_mixed_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_CRDT_ROPE_H_
