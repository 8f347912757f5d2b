/*
 * Merges sorted sources into one ordered stream that can be read from both ends. MergeIterator
 * combines the tables, the earlier child winning on equal keys; MemStoreIterator lays the
 * in-memory map over that result, the map winning. The two bound helpers detect empty ranges and
 * turn bounds into map iterators. MemStoreIterator holds fetched pairs for each end, so when a
 * source runs dry, a pair held for the other end must still be handed over.
 */
#include "kelp/kv_store/iter.h"

namespace kelp {

namespace {

std::optional<KvPair> take(std::optional<KvPair>& slot) {
  std::optional<KvPair> r = std::move(slot);
  // Moving from an optional leaves it engaged, so without the reset the slot would still look
  // filled.
  slot.reset();
  return r;
}

}  // namespace

// Children must be ordered newest first. One pass finds the smallest front key and drops
// duplicates of the current candidate: with fronts 5, 5, 3, the second 5 is dropped, 3 is
// returned, and the first 5 remains for the next call.
std::optional<KvPair> MergeIterator::next() {
  int cand = -1;
  bool exhausted = false;
  for (size_t i = 0; i < children_.size(); i++) {
    SsTableIter& c = children_[i];
    if (!c.has_next()) {
      exhausted = true;
      continue;
    }
    if (cand < 0) {
      cand = static_cast<int>(i);
      continue;
    }
    int cmp = compare_bytes(c.peek_next_key(), children_[cand].peek_next_key());
    if (cmp == 0) {
      c.next();  // an older version of the candidate's key
      if (!c.has_next()) exhausted = true;
    } else if (cmp < 0) {
      cand = static_cast<int>(i);
    }
  }
  std::optional<KvPair> r;
  if (cand >= 0) r = children_[cand].next();
  // Erasing shifts positions, so it waits until cand has been used. The order of the remaining
  // children, and so their precedence, is kept.
  if (exhausted) {
    std::erase_if(children_, [](const SsTableIter& c) { return c.front_exhausted(); });
  }
  return r;
}

// The same pass from the other end: the largest back key wins, and duplicates are consumed from
// the back.
std::optional<KvPair> MergeIterator::next_back() {
  int cand = -1;
  bool exhausted = false;
  for (size_t i = 0; i < children_.size(); i++) {
    SsTableIter& c = children_[i];
    if (!c.has_next_back()) {
      exhausted = true;
      continue;
    }
    if (cand < 0) {
      cand = static_cast<int>(i);
      continue;
    }
    int cmp = compare_bytes(c.peek_back_key(), children_[cand].peek_back_key());
    if (cmp == 0) {
      c.next_back();
      if (!c.has_next_back()) exhausted = true;
    } else if (cmp > 0) {
      cand = static_cast<int>(i);
    }
  }
  std::optional<KvPair> r;
  if (cand >= 0) r = children_[cand].next_back();
  if (exhausted) {
    std::erase_if(children_, [](const SsTableIter& c) { return c.back_exhausted(); });
  }
  return r;
}

bool bounds_are_empty(const Bound& start, const Bound& end) {
  if (start.kind == Bound::Unbounded || end.kind == Bound::Unbounded) return false;
  int c = compare_bytes(start.key, end.key);
  // Reversed bounds are empty. With equal keys, only two included bounds leave something: the key
  // itself.
  if (c != 0) return c > 0;
  return start.kind == Bound::Excluded || end.kind == Bound::Excluded;
}

std::pair<MemTable::const_iterator, MemTable::const_iterator> mem_table_range(const MemTable& table, const Bound& start,
                                                                              const Bound& end) {
  // The bounds must not be ones that bounds_are_empty reports; with the same key excluded on both
  // sides, lo could land after hi.
  auto lo = start.kind == Bound::Unbounded  ? table.begin()
            : start.kind == Bound::Included ? table.lower_bound(start.key)
                                            : table.upper_bound(start.key);
  auto hi = end.kind == Bound::Unbounded  ? table.end()
            : end.kind == Bound::Included ? table.upper_bound(end.key)
                                          : table.lower_bound(end.key);
  return {lo, hi};
}

MemStoreIterator::MemStoreIterator(MemTable::const_iterator lo, MemTable::const_iterator hi, MergeIterator tables,
                                   bool skip_empty)
    : lo_(lo), hi_(hi), tables_(std::move(tables)), skip_empty_(skip_empty) {
  // [lo_, hi_) holds the pairs not yet fetched. A single entry goes to the front, leaving
  // back_mem_ empty for step_back to fill from there.
  if (lo_ != hi_) {
    front_mem_.emplace(lo_->first, lo_->second);
    ++lo_;
  }
  if (lo_ != hi_) {
    --hi_;
    back_mem_.emplace(hi_->first, hi_->second);
  }
}

std::optional<KvPair> MemStoreIterator::step_front() {
  if (!front_table_) front_table_ = tables_.next();
  // The tables may be used up from this end while the other end still
  // holds their last pair; that pair is the only one left.
  if (!front_table_ && back_table_) front_table_ = take(back_table_);
  // The front slot is empty only once the range is drained, so the back's held pair is the last of
  // the map.
  if (!front_mem_ && back_mem_) front_mem_ = take(back_mem_);
  if (!front_mem_) return take(front_table_);
  auto refill = [this] {
    if (lo_ != hi_) {
      front_mem_.emplace(lo_->first, lo_->second);
      ++lo_;
    } else {
      front_mem_.reset();
    }
  };
  if (!front_table_) {
    auto r = take(front_mem_);
    refill();
    return r;
  }
  int cmp = compare_bytes(front_mem_->first, front_table_->first);
  if (cmp > 0) return take(front_table_);
  // The map's pair replaces the table's pair with the same key, which must be dropped or it would
  // come out next.
  if (cmp == 0) front_table_.reset();
  auto r = take(front_mem_);
  refill();
  return r;
}

std::optional<KvPair> MemStoreIterator::step_back() {
  if (!back_table_) back_table_ = tables_.next_back();
  // Takes over the front's held pairs, as step_front does with the back's.
  if (!back_table_ && front_table_) back_table_ = take(front_table_);
  if (!back_mem_ && front_mem_) back_mem_ = take(front_mem_);
  if (!back_mem_) return take(back_table_);
  auto refill = [this] {
    if (lo_ != hi_) {
      --hi_;
      back_mem_.emplace(hi_->first, hi_->second);
    } else {
      back_mem_.reset();
    }
  };
  if (!back_table_) {
    auto r = take(back_mem_);
    refill();
    return r;
  }
  int cmp = compare_bytes(back_mem_->first, back_table_->first);
  // From this end the larger key goes first; the map's pair stays held for a later call.
  if (cmp < 0) return take(back_table_);
  if (cmp == 0) back_table_.reset();
  auto r = take(back_mem_);
  refill();
  return r;
}

std::optional<KvPair> MemStoreIterator::next() {
  while (true) {
    auto r = step_front();
    // Filtering follows the merge, so an empty value in the map also hides a table's value for
    // that key.
    if (!r || !skip_empty_ || !r->second.empty()) return r;
  }
}

std::optional<KvPair> MemStoreIterator::next_back() {
  while (true) {
    auto r = step_back();
    // Applies the same skip rule as next(), so both directions show the same set of pairs.
    if (!r || !skip_empty_ || !r->second.empty()) return r;
  }
}

}  // namespace kelp
