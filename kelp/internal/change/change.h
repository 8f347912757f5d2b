// Change: the unit of history peers exchange, a run of consecutive ops of
// one peer with its dependencies, Lamport time, timestamp and message.
//
// Atom k of a change has counter id.counter + k and Lamport time
// lamport + k; the ops follow each other in counter order without gaps, the
// first starting at id.counter. Counter sums saturate at the bounds of a
// signed 32-bit integer; Lamport sums wrap as unsigned 32-bit numbers.
#ifndef KELP_INTERNAL_CHANGE_CHANGE_H_
#define KELP_INTERNAL_CHANGE_CHANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/internal/op/op.h"
#include "kelp/rle/rle_vec.h"
#include "kelp/version/frontiers.h"

namespace kelp {

struct Change {
  ID id;                     // id of the first atom
  Lamport lamport = 0;       // Lamport time of the first atom
  Frontiers deps;            // what the change directly depends on
  int64_t timestamp = 0;     // seconds since the Unix epoch; 0 when not recorded
  CommitMessage commit_msg;  // null when absent; shared with slices
  RleVec<Op> ops;            // counter order, no gaps; one op held inline

  PeerID peer() const { return id.peer; }
  // Last op's counter + its atom length - first op's counter; 0 without ops.
  uint64_t atom_len() const;
  // id.counter + atom_len (saturating).
  Counter ctr_end() const;
  // lamport + atom_len - 1 (lamport - 1 without ops, wrapping).
  Lamport last_lamport() const;
  ID last_id() const;
  IdSpan id_span() const;
  // The sum of the ops' size estimates.
  size_t estimated_size() const;

  // Folds `op` into the last op when they continue each other, else appends
  // it. Returns whether it folded.
  bool push_op(Op&& op) { return ops.push(std::move(op)); }
  bool push_op(const Op& op) { return ops.push(op); }

  // The part covering atoms [from, to). Requires from < to <= atom_len().
  // Changes of 8 ops or more find the first op by binary search.
  Change slice(uint64_t from, uint64_t to) const;

  // Whether `other` continues this change closely enough to be stored with
  // it: same peer, next counter, one dependency of the same peer, timestamp
  // within `interval`, and the same message.
  bool can_merge_right(const Change& other, int64_t interval) const;
  // The same less its first two checks, for a caller that has made them.
  bool can_merge_right_at_end(const Change& other, int64_t interval) const;

  // "Change { id: 0@1, lamport: 0, deps: Frontiers([]), ... }"
  std::string debug_string() const;
};

// Cuts `changes` (of one peer, in counter order) down to what lies at or
// after `counter`: earlier changes are removed, a change across it is sliced.
void trim_changes_below(std::vector<Change>& changes, Counter counter);

// When the ops of a change being stored outgrow the block limit: hands the
// change to `insert` (the change store) and returns the empty change that
// continues it. `atoms` grows by its atom length and `size_estimate` is reset
// to 4. A change without atoms is returned unchanged.
template <typename Insert>
Change store_and_continue(Change change, Insert&& insert, int64_t& atoms, size_t& size_estimate) {
  uint64_t len = change.atom_len();
  if (change.ops.empty() || len == 0) return change;
  atoms += static_cast<int64_t>(len);
  Change next;
  next.id = ID{change.id.peer, change.ctr_end()};
  next.lamport = change.lamport + static_cast<Lamport>(len);
  next.deps = Frontiers(ID{change.id.peer, saturating_add(change.ctr_end(), -1)});
  next.timestamp = change.timestamp;
  next.commit_msg = change.commit_msg;
  insert(std::move(change));
  size_estimate = 4;
  return next;
}

// An op seen inside its change: atoms [start, end) of the op, with the
// change's peer and timestamp and the Lamport time of the op's first atom.
class OpView {
 public:
  // The atoms of `op` inside counters [s, e); none when that part is empty.
  static std::optional<OpView> by_counter_range(const Change& change, Counter s, Counter e, const Op& op);
  // Offsets s, e counted from the change's first atom; always a view.
  static OpView by_change_offsets(const Change& change, int64_t s, int64_t e, const Op& op);

  uint32_t start() const { return start_; }
  uint32_t end() const { return end_; }
  PeerID peer() const { return peer_; }
  Lamport lamport() const { return lamport_; }
  int64_t timestamp() const { return timestamp_; }
  // Whether the view covers the whole op; source() then needs no copy.
  bool is_whole() const { return start_ == 0 && end_ == op_->atom_len(); }
  const Op& source() const { return *op_; }
  // The whole op, or a slice of it (with Op::slice's checks).
  Op op() const;

 private:
  OpView(const Op* op, uint32_t start, uint32_t end, PeerID peer, Lamport lamport, int64_t timestamp)
      : op_(op), start_(start), end_(end), peer_(peer), lamport_(lamport), timestamp_(timestamp) {}
  const Op* op_;  // valid while the change is
  uint32_t start_, end_;
  PeerID peer_;
  Lamport lamport_;
  int64_t timestamp_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_CHANGE_H_
