/*
 * Measures, slices, merges and trims changes, each a run of ops with consecutive counters from one
 * peer. Lengths come from the first and last op alone, so the results depend on ops staying in
 * counter order without gaps. Change::slice does the main work: it cuts the ops at both ends and
 * derives a new id, lamport and deps, and trim_changes_below relies on it for a change that
 * straddles the bound. OpView selects part of one op and cuts it only when op() is called. Counter
 * arithmetic is widened to 64 bits so that sums near the limit do not overflow.
 */
#include "kelp/internal/change/change.h"

#include <algorithm>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

// Ops from this many on are searched, fewer are scanned.
constexpr size_t kBinarySearchOps = 8;

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Ops at counters 5 (length 3) and 8 (length 2) give 8 + 2 - 5 = 5.
uint64_t Change::atom_len() const {
  if (ops.empty()) return 0;
  const Op& last = ops.back();
  return static_cast<uint64_t>(static_cast<int64_t>(last.counter) + static_cast<int64_t>(last.atom_len()) -
                               ops.front().counter);
}

Counter Change::ctr_end() const { return saturating_add(id.counter, static_cast<int64_t>(atom_len())); }

// Needs at least one atom: lamport 10 with 5 atoms gives 14.
Lamport Change::last_lamport() const { return lamport + static_cast<Lamport>(atom_len()) - 1; }

ID Change::last_id() const { return ID{id.peer, saturating_add(id.counter, static_cast<int64_t>(atom_len()) - 1)}; }

IdSpan Change::id_span() const { return IdSpan(id.peer, id.counter, ctr_end()); }

size_t Change::estimated_size() const {
  size_t n = 0;
  for (const Op& op : ops) n += op.estimated_size();
  return n;
}

// Offsets count from the change's first counter. With ops at 10 (length 4) and 14 (length 6),
// slice(2, 7) covers counters 12 to 16: the first op is cut to [2, 4) and the second to [0, 3).
Change Change::slice(uint64_t from, uint64_t to) const {
  if (from >= to) fatal("assertion failed: from < to");
  if (to > atom_len()) fatal("assertion failed: to <= self.atom_len()");
  int64_t from_counter = static_cast<int64_t>(id.counter) + static_cast<int64_t>(from);
  int64_t to_counter = static_cast<int64_t>(id.counter) + static_cast<int64_t>(to);

  auto runs = ops.runs();
  size_t first = 0;
  if (runs.size() >= kBinarySearchOps) {
    // The last op starting at or before from_counter: the ops' counters
    // rise, so their starts alone tell, without each op's length.
    auto it = std::partition_point(runs.begin(), runs.end(),
                                   [&](const Op& op) { return static_cast<int64_t>(op.counter) <= from_counter; });
    // partition_point gives the first op that starts after from_counter, so the one before it is
    // the op that can contain it.
    first = it == runs.begin() ? 0 : static_cast<size_t>(it - runs.begin()) - 1;
  }

  Change out;
  for (size_t i = first; i < runs.size(); ++i) {
    const Op& op = runs[i];
    int64_t len = static_cast<int64_t>(op.atom_len());
    if (op.counter >= to_counter) break;
    // Skips ops that end before the range; the scan from index 0 needs this when there are few
    // ops.
    if (op.counter + len <= from_counter) continue;
    int64_t s = clamp64(from_counter - op.counter, 0, len);
    int64_t e = clamp64(to_counter - op.counter, 0, len);
    if (s == e) fatal("assertion failed: start_offset != end_offset");
    out.ops.push_unmerged(op.slice(static_cast<uint64_t>(s), static_cast<uint64_t>(e)));
  }
  if (out.ops.empty() || out.ops.front().counter != from_counter ||
      static_cast<int64_t>(out.ops.back().counter) + static_cast<int64_t>(out.ops.back().atom_len()) != to_counter) {
    fatal("assertion failed: the sliced ops cover [from, to)");
  }
  out.id = ID{id.peer, saturating_add(id.counter, static_cast<int64_t>(from))};
  out.lamport = lamport + static_cast<Lamport>(from);
  // A slice that does not start at the front depends on the atom just before it in the same
  // change; one that does keeps the original deps.
  out.deps = from > 0 ? Frontiers(ID{id.peer, saturating_add(id.counter, static_cast<int64_t>(from) - 1)}) : deps;
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  return out;
}

bool Change::can_merge_right(const Change& other, int64_t interval) const {
  if (other.id.peer != id.peer) return false;
  if (other.id.counter != ctr_end()) return false;
  return can_merge_right_at_end(other, interval);
}

// Leaves out the peer and adjacency tests of can_merge_right, so a direct caller must have
// established both. The interval is inclusive: with 1000 and a timestamp of 5000, a change at 6000
// merges and one at 6001 does not. An earlier timestamp gives a negative difference, which passes
// any interval of zero or more.
bool Change::can_merge_right_at_end(const Change& other, int64_t interval) const {
  std::optional<ID> dep = other.deps.as_single();
  if (!dep || dep->peer != id.peer) return false;
  // Timestamps come from other peers: their difference may not fit 64 bits.
  if (static_cast<__int128>(other.timestamp) - timestamp > interval) return false;
  return same_commit_message(commit_msg, other.commit_msg);
}

std::string Change::debug_string() const {
  std::string s = "Change { id: " + id.to_string() + ", lamport: " + std::to_string(lamport) +
                  ", deps: " + deps.debug_string() + ", timestamp: " + std::to_string(timestamp) + ", commit_msg: ";
  if (commit_msg) {
    s += "Some(";
    append_debug_quoted(s, *commit_msg);
    s += ")";
  } else {
    s += "None";
  }
  s += ", ops: RleVec { vec: [";
  bool first = true;
  for (const Op& op : ops) {
    if (!first) s += ", ";
    first = false;
    s += op.debug_string();
  }
  return s + "] } }";
}

// Compacts in place: kept never passes i, so no unread change is overwritten. Changes that end at
// or below b are dropped, as are empty ones that start below it.
void trim_changes_below(std::vector<Change>& changes, Counter b) {
  size_t kept = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    int64_t start = c.id.counter;
    int64_t end = start + static_cast<int64_t>(c.atom_len());
    if (start >= b) {
      // Skips moving a change onto itself.
      if (kept != i) changes[kept] = std::move(c);
      ++kept;
    } else if (!c.ops.empty() && b < end) {
      // For a change over counters 10 to 19 and b = 14 this is slice(4, 10), which starts at 14
      // and depends on counter 13. The slice is complete before the assignment, so c may be the
      // slot being written.
      changes[kept++] = c.slice(static_cast<uint64_t>(b - start), c.atom_len());
    }
  }
  changes.resize(kept);
}

std::optional<OpView> OpView::by_counter_range(const Change& change, Counter s, Counter e, const Op& op) {
  int64_t len = static_cast<int64_t>(op.atom_len());
  int64_t start = clamp64(static_cast<int64_t>(s) - op.counter, 0, len);
  int64_t end = clamp64(static_cast<int64_t>(e) - op.counter, 0, len);
  if (start == end) return std::nullopt;
  // This is the lamport of the op's first atom, not of the view's start: a change at counter 100
  // with lamport 50 gives 55 for an op at 105, wherever s falls.
  Lamport lp = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
  return OpView(&op, static_cast<uint32_t>(start), static_cast<uint32_t>(end), change.id.peer, lp, change.timestamp);
}

// Here s and e are offsets into the change, and an op outside them yields an empty view instead of
// none. For an op 5 atoms in with length 10, offsets [0, 8) select its atoms [0, 3).
OpView OpView::by_change_offsets(const Change& change, int64_t s, int64_t e, const Op& op) {
  int64_t len = static_cast<int64_t>(op.atom_len());
  int64_t k = static_cast<int64_t>(op.counter) - change.id.counter;
  int64_t start = clamp64(s - k, 0, len);
  int64_t end = clamp64(e - k, 0, len);
  Lamport lp = change.lamport + static_cast<Lamport>(k);
  return OpView(&op, static_cast<uint32_t>(start), static_cast<uint32_t>(end), change.id.peer, lp, change.timestamp);
}

// The view holds a pointer to the op, which must still be alive here. A whole view copies the op
// without slicing.
Op OpView::op() const {
  if (is_whole()) return *op_;
  return op_->slice(start_, end_);
}

}  // namespace kelp
