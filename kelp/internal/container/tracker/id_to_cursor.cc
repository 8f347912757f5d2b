/*
 * Keeps, for each peer, a vector of runs sorted by counter and answers what a given operation id
 * did by binary search in it. New operations enter at the back through push or append, and
 * update_insert later rewrites the leaves of recorded inserts when the rope has cut a span.
 * Readers ask leaf_of for a single id, or take an IdSpanIter from iter_span, which walks the runs
 * and clamps each piece to the requested counters. Neither push nor append sorts or checks the
 * order, so the binary search holds only if a peer's ids arrive in rising counter order.
 */
#include "kelp/internal/container/tracker/id_to_cursor.h"

#include <algorithm>

#include "kelp/common/debug.h"

namespace kelp {

uint32_t IdTarget::rle_len() const {
  if (const InsertLeaves* l = as_insert()) return l->len();
  if (const IdSpan* s = as_delete()) return s->content_len();
  return 1;
}

// An insert is taken in only when it is a single id, because merge lengthens the last fragment by
// exactly one. [(A, 3)] followed by [(A, 1)] becomes [(A, 4)], while [(A, 2)] starts a run of its
// own.
bool IdTarget::is_mergeable(const IdTarget& next) const {
  if (const InsertLeaves* a = as_insert()) {
    const InsertLeaves* b = next.as_insert();
    return b != nullptr && !a->is_large() && !b->is_large() && b->len() == 1 &&
           a->fragments().back().leaf == b->fragments().front().leaf;
  }
  if (const IdSpan* a = as_delete()) {
    const IdSpan* b = next.as_delete();
    return b != nullptr && a->can_merge(*b);
  }
  return false;
}

void IdTarget::merge(const IdTarget& next) {
  if (InsertLeaves* a = as_insert()) {
    const InsertLeaves* b = next.as_insert();
    if (b == nullptr) fatal("internal error: entered unreachable code");
    if (b->len() != 1) fatal("assertion failed: b.len == 1");
    a->extend_last();
    return;
  }
  if (const IdSpan* a = as_delete()) {
    const IdSpan* b = next.as_delete();
    if (b == nullptr) fatal("internal error: entered unreachable code");
    // as_delete hands out a const pointer into the variant, so the longer span is built in a copy
    // and then put in place of the old value.
    IdSpan s = *a;
    s.merge(*b);
    v_ = s;
    return;
  }
  fatal("internal error: entered unreachable code");
}

std::string IdTarget::debug_string() const {
  if (const InsertLeaves* l = as_insert()) return "Insert(" + l->debug_string() + ")";
  if (const IdSpan* s = as_delete()) return "Delete(" + s->debug_string() + ")";
  const Move& m = *as_move();
  return "Move { to_leaf: " + m.to_leaf.debug_string() + ", from: " + m.from.to_string() + " }";
}

int64_t IdToCursor::find_run(const std::vector<IdRun>& runs, Counter counter) {
  // upper_bound gives the first run that starts after the counter, so the run before it is the
  // candidate. With runs starting at 0, 10 and 20, counter 15 gives 2 - 1 = 1. The run found may
  // end before the counter where ids leave a gap, so callers must still compare with its end.
  auto it =
      std::upper_bound(runs.begin(), runs.end(), counter, [](Counter c, const IdRun& r) { return c < r.counter; });
  return static_cast<int64_t>(it - runs.begin()) - 1;
}

const std::vector<IdRun>& IdToCursor::runs_of(PeerID peer) const {
  // One shared empty vector lets an unknown peer get a valid reference without adding a map entry.
  static const std::vector<IdRun> kNone;
  auto it = map_.find(peer);
  return it == map_.end() ? kNone : it->second;
}

void IdToCursor::push(ID id, IdTarget target) {
  std::vector<IdRun>& runs = map_[id.peer];
  if (!runs.empty()) {
    // Merging needs the new id to follow without a gap. A run of 254 ids still takes one more, but
    // at 255 the next id starts a new run.
    IdRun& last = runs.back();
    if (id.counter == last.end() && last.target.is_mergeable(target) &&
        last.target.rle_len() + target.rle_len() <= kMaxMergedLen) {
      last.target.merge(target);
      return;
    }
  }
  const InsertLeaves* ins = target.as_insert();
  if (ins == nullptr || ins->is_large() || ins->len() <= kMaxRunLen) {
    runs.push_back(IdRun{std::move(target), id.counter});
    return;
  }
  if (ins->fragments().size() != 1) fatal("assertion failed: set.set.len() == 1");
  LeafIndex leaf = ins->fragments()[0].leaf;
  // All the pieces name the same leaf. For example, 600 ids from counter 10 become runs at 10 and
  // 266 with 256 ids each, and one at 522 with 88.
  for (uint32_t done = 0; done < ins->len(); done += kMaxRunLen) {
    uint32_t n = std::min(kMaxRunLen, ins->len() - done);
    runs.push_back(IdRun{IdTarget::insert(InsertLeaves::one(leaf, n)), saturating_add(id.counter, done)});
  }
}

void IdToCursor::append(ID id, IdTarget target) { map_[id.peer].push_back(IdRun{std::move(target), id.counter}); }

std::optional<LeafIndex> IdToCursor::leaf_of(ID id) const {
  auto it = map_.find(id.peer);
  if (it == map_.end()) return std::nullopt;
  int64_t i = find_run(it->second, id.counter);
  if (i < 0) fatal("index out of bounds: the counter lies below the peer's first run");
  const IdRun& run = it->second[static_cast<size_t>(i)];
  // The counter falls in a gap after the run. With runs [0, 5) and [10, 12), counter 7 finds the
  // first run and yields none.
  if (id.counter >= run.end()) return std::nullopt;
  uint32_t offset = static_cast<uint32_t>(id.counter - run.counter);
  if (const InsertLeaves* l = run.target.as_insert()) return l->leaf_at(offset);
  if (const IdTarget::Move* m = run.target.as_move()) {
    if (offset != 0) fatal("assertion failed: pos == 0");
    return m->to_leaf;
  }
  fatal("internal error: entered unreachable code");
}

void IdToCursor::update_insert(const IdSpan& id_span, LeafIndex leaf) {
  auto it = map_.find(id_span.peer);
  if (it == map_.end() || it->second.empty()) fatal("called `Option::unwrap()` on a `None` value");
  std::vector<IdRun>& runs = it->second;
  int64_t start = id_span.counter.start;
  int64_t end = id_span.counter.end;
  size_t i = static_cast<size_t>(std::max<int64_t>(0, find_run(runs, id_span.counter.start)));
  int64_t cur = start;
  for (; cur < end && i < runs.size(); ++i) {
    IdRun& run = runs[i];
    if (cur >= run.end()) break;
    // Each turn rewrites the overlap with one run, as offsets within it. Updating ids 3 to 8 over
    // runs [0, 5) and [5, 9) sets offsets [3, 5) in the first and [0, 3) in the second.
    int64_t from = cur - run.counter;
    int64_t to = std::min<int64_t>(run.target.rle_len(), end - run.counter);
    if (from > to) fatal("assertion failed: from <= to");
    if (to > run.target.rle_len()) fatal("assertion failed: to <= self.rle_len()");
    if (run.target.as_move() != nullptr) fatal("internal error: entered unreachable code: update_insert on Move");
    InsertLeaves* l = run.target.as_insert();
    if (l == nullptr) fatal("internal error: entered unreachable code");
    l->set_leaf(static_cast<uint32_t>(from), static_cast<uint32_t>(to), leaf);
    cur = run.counter + to;
  }
  // A gap or the end of the runs stops the loop early. Going on would leave ids whose leaf is not
  // what the rope reported.
  if (cur != end) {
    fatal("assertion `left == right` failed: update_insert left ids unrecorded\n  left: " + std::to_string(cur) +
          "\n right: " + std::to_string(end));
  }
}

IdSpanIter IdToCursor::iter_span(const IdSpan& id_span) const {
  CounterRange r = id_span.counter;
  Counter start = r.start;
  Counter end = r.end;
  // A backward range starts at its highest id and excludes its end. Start 9 and end 4 mean the ids
  // 9 down to 5, which is [5, 10) forward.
  if (start > end) {
    start = static_cast<Counter>(r.end + 1);
    end = static_cast<Counter>(r.start + 1);
  }
  auto it = map_.find(id_span.peer);
  if (it == map_.end()) return IdSpanIter(nullptr, 0, id_span.peer, start, end);
  size_t at = static_cast<size_t>(std::max<int64_t>(0, find_run(it->second, start)));
  return IdSpanIter(&it->second, at, id_span.peer, start, end);
}

// For an insert, at_ stays on the run while fragments_ hands out its pieces and moves on once they
// are used up. Deletions and moves give at most one piece, so at_ advances before they are
// handled.
std::optional<IdTargetPiece> IdSpanIter::next() {
  if (runs_ == nullptr) return std::nullopt;
  for (;;) {
    if (fragments_.has_value()) {
      if (std::optional<FragmentItem> f = fragments_->next()) {
        return IdTargetPiece{IdTargetPiece::Insert{f->leaf, f->id_span}};
      }
      fragments_.reset();
      ++at_;
    }
    if (at_ >= runs_->size()) return std::nullopt;
    const IdRun& run = (*runs_)[at_];
    if (run.counter >= end_) return std::nullopt;
    int64_t c = run.counter;
    int64_t n = run.target.rle_len();
    if (const InsertLeaves* l = run.target.as_insert()) {
      // The binary search may have landed on a run that ends before start_, which is then passed
      // over.
      if (start_ < c + n) {
        fragments_.emplace(l->iter_range(peer_, run.counter, start_, end_));
      } else {
        ++at_;
      }
      continue;
    }
    ++at_;
    if (const IdSpan* d = run.target.as_delete()) {
      // Clamps the request to offsets in the run. For a deletion run of 5 ids at counter 10, asked
      // for [12, 20), o is 2 and m is 5, so the last three deleted ids are returned.
      int64_t o = std::max<int64_t>(start_ - c, 0);
      int64_t m = std::min<int64_t>(n, std::max<int64_t>(end_ - c, 0));
      if (o >= m) continue;
      return IdTargetPiece{d->slice(static_cast<uint32_t>(o), static_cast<uint32_t>(m))};
    }
    const IdTarget::Move& mv = *run.target.as_move();
    if (start_ < c + 1) return IdTargetPiece{IdTargetPiece::Move{mv.from, ID{peer_, run.counter}, mv.to_leaf}};
  }
}

}  // namespace kelp
