// IdToCursor: from operation ids back to places in the tracker's rope. For
// every replayed operation it records, under the operation's peer and
// counter, what the operation did:
//
//   IdTarget   ids are             length
//   Insert     inserted elements;  InsertLeaves::len  (which leaves hold them)
//              InsertLeaves says where they lie
//   Delete     deletions; the      the span's length
//              IdSpan lists the deleted elements' ids in the order of the
//              deleting ids (backwards when the deletion ran backwards)
//   Move       one move: the leaf  1
//              of the moved element's new place and the id it took away
//
// Each peer's runs are kept sorted by counter (the tracker replays a peer's
// operations in counter order; ids of other containers leave gaps). The
// rope cuts and joins spans, so the tracker reports every leaf a cut made
// (update_insert) and the recorded leaves stay exact.
#ifndef KELP_INTERNAL_CONTAINER_TRACKER_ID_TO_CURSOR_H_
#define KELP_INTERNAL_CONTAINER_TRACKER_ID_TO_CURSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/container/tracker/insert_leaves.h"

namespace kelp {

// What a run of operation ids did (the id-to-cursor entry of a run).
class IdTarget {
 public:
  struct Move {
    LeafIndex to_leaf;  // holds the moved element at its new place
    ID from;            // the element the move took away from its old place
  };

  static IdTarget insert(InsertLeaves leaves) { return IdTarget(std::move(leaves)); }
  static IdTarget delete_(IdSpan deleted) { return IdTarget(deleted); }
  static IdTarget move(LeafIndex to_leaf, ID from) { return IdTarget(Move{to_leaf, from}); }

  const InsertLeaves* as_insert() const { return std::get_if<InsertLeaves>(&v_); }
  InsertLeaves* as_insert() { return std::get_if<InsertLeaves>(&v_); }
  const IdSpan* as_delete() const { return std::get_if<IdSpan>(&v_); }
  const Move* as_move() const { return std::get_if<Move>(&v_); }

  uint32_t rle_len() const;
  // `next` continues this target: two Small inserts where next is one
  // element in the leaf of this one's last fragment, or two deletions whose
  // spans continue each other. Large inserts and moves never merge.
  bool is_mergeable(const IdTarget& next) const;
  // Folds `next` in; only after is_mergeable(next).
  void merge(const IdTarget& next);

  std::string debug_string() const;

 private:
  explicit IdTarget(InsertLeaves l) : v_(std::move(l)) {}
  explicit IdTarget(IdSpan s) : v_(s) {}
  explicit IdTarget(Move m) : v_(m) {}
  std::variant<InsertLeaves, IdSpan, Move> v_;
};

// The ids [counter, counter + target.rle_len()) of one peer.
struct IdRun {
  IdTarget target;
  Counter counter = 0;

  Counter end() const { return static_cast<Counter>(static_cast<int64_t>(counter) + target.rle_len()); }
};

// One item of IdToCursor::iter_span.
struct IdTargetPiece {
  struct Insert {
    LeafIndex leaf;
    IdSpan id_span;  // the inserted elements of the iterated ids in that leaf
  };
  struct Move {
    ID from;
    ID to;  // the move op's id
    LeafIndex to_leaf;
  };
  // Insert, the deleted element ids of a Delete run (in its direction), or
  // Move.
  std::variant<Insert, IdSpan, Move> v;
};

class IdSpanIter;

class IdToCursor {
 public:
  // A run never grows past this many ids by merging; a long insert is
  // recorded in runs of kMaxRunLen.
  static constexpr uint32_t kMaxMergedLen = 255;
  static constexpr uint32_t kMaxRunLen = 256;

  IdToCursor() = default;
  IdToCursor(IdToCursor&&) noexcept = default;
  IdToCursor& operator=(IdToCursor&&) noexcept = default;

  // Records `target` for the ids from `id` on, merging it into the peer's
  // last run when it continues that run, else appending (a Small insert of
  // more than kMaxRunLen ids, which must have one fragment, as several runs).
  void push(ID id, IdTarget target);
  // Appends one run, never merged or cut.
  void append(ID id, IdTarget target);
  // The leaf holding the inserted element `id`; none when no run covers it.
  // A counter below the peer's first run, or inside a Delete run, is a fatal
  // stop.
  std::optional<LeafIndex> leaf_of(ID id) const;
  // The inserted elements of `id_span` (forward) now lie in `leaf`. Every id
  // must be recorded as an insert (a fatal stop otherwise).
  void update_insert(const IdSpan& id_span, LeafIndex leaf);
  // What the operation ids of `id_span` did, in id order; a backward span is
  // walked as the forward span of the same ids. Valid until the next change.
  IdSpanIter iter_span(const IdSpan& id_span) const;

  // The runs of `peer`, in counter order (empty when none).
  const std::vector<IdRun>& runs_of(PeerID peer) const;

 private:
  friend class IdSpanIter;
  // The position of the last run whose counter is at most `counter`, or -1
  // when the counter lies below the first run.
  static int64_t find_run(const std::vector<IdRun>& runs, Counter counter);

  std::unordered_map<PeerID, std::vector<IdRun>, PeerHash> map_;
};

class IdSpanIter {
 public:
  std::optional<IdTargetPiece> next();

 private:
  friend class IdToCursor;
  IdSpanIter(const std::vector<IdRun>* runs, size_t at, PeerID peer, Counter start, Counter end)
      : runs_(runs), at_(at), peer_(peer), start_(start), end_(end) {}

  const std::vector<IdRun>* runs_;  // null: nothing to yield
  size_t at_;
  PeerID peer_;
  Counter start_;
  Counter end_;
  std::optional<FragmentIter> fragments_;  // over the Insert run at at_
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_TRACKER_ID_TO_CURSOR_H_
