/*
 * Keeps one end per peer in a table that copies share, and puts off copying that table until a
 * write needs it. Ends are read through find() or the iterator, and both lay the one pending end
 * over the table. A new end for a present peer can stay pending beside a shared table, while
 * entering or removing a peer needs a table of the vector's own, which own() provides. The pending
 * peer is present in the table, so size and order can be taken from the table alone.
 */
#include "kelp/version/version_vector.h"

#include <algorithm>
#include <atomic>

#include "kelp/common/compact.h"
#include "kelp/version/im_version_vector.h"

namespace kelp {

namespace {

// Entries reserved up front while decoding, whatever the count says.
constexpr size_t kMaxReservedEntries = 65536;

// Uses saturating_add with 0 to bring a 64-bit span bound into Counter's range, where a plain cast
// could wrap.
Counter clamp_counter(int64_t v) { return saturating_add(0, v); }

}  // namespace

std::optional<CounterRange> IdSpanMap::get(PeerID peer) const {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// The result is one range, so a gap between the old range and the span is filled: 0..2 extended by
// 5..7 becomes 0..7.
void IdSpanMap::extend_to_include_span(const IdSpan& span) {
  Counter lo = clamp_counter(span.counter.min());
  Counter hi = clamp_counter(span.counter.norm_end());
  auto [it, inserted] = map_.try_emplace(span.peer, CounterRange{lo, hi});
  if (!inserted) {
    it->second.start = std::min(it->second.start, lo);
    it->second.end = std::max(it->second.end, hi);
  }
}

VersionVector::VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
  if (entries.size() != 0) map_ = std::make_shared<Map>(entries);
}

VersionVector VersionVector::from_map(Map map) {
  VersionVector v;
  Map& m = v.own();
  // Sizing the table first keeps the insertions below from rehashing it; the argument's own bucket
  // count is not taken over.
  m.reserve(map.size());
  for (const auto& [peer, counter] : map) m[peer] = counter;
  return v;
}

// On return the table has no other holder and nothing is pending, so the caller may write through
// the reference. It stays this vector's own only until the next copy is taken, so the reference
// should not be kept.
VersionVector::Map& VersionVector::own() {
  if (!map_) {
    map_ = std::make_shared<Map>();
    return *map_;
  }
  if (map_.use_count() > 1) {
    // The copy must come before the pending end is written, or that write would show in the other
    // holders. If the last of them lets go just after the test, the copy is merely unneeded.
    map_ = std::make_shared<Map>(*map_);
  } else {
    // The last other holder's reads, on whatever thread, come before the
    // writes to follow (its release of the table is a release operation).
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  if (pending_) {
    // The lookup is not checked: set_present() makes an end pending only for a peer in the table,
    // and each removal passes through here first.
    map_->find(pending_peer_)->second = pending_end_;
    pending_ = false;
  }
  return *map_;
}

// There is room for one pending end. With {7: 3, 1: 2} shared, setting 7 to 4 only records it;
// setting 7 to 5 overwrites the record; setting 1 to 6 then calls own(), which copies the table
// and writes 7: 5, after which 1: 6 is written in place.
void VersionVector::set_present(PeerID peer, Counter end) {
  if (pending_ && pending_peer_ == peer) {
    pending_end_ = end;
  } else if (!pending_ && map_.use_count() > 1) {
    pending_ = true;
    pending_peer_ = peer;
    pending_end_ = end;
  } else {
    own().find(peer)->second = end;
  }
}

// Unlike insert_max(), this enters an absent peer even with an end of 0, so merging keeps such
// entries and they show in the size and the encoding.
void VersionVector::raise(PeerID peer, Counter end) {
  if (const Counter* c = find(peer)) {
    if (*c < end) set_present(peer, end);
  } else {
    own().emplace(peer, end);
  }
}

void VersionVector::insert(PeerID peer, Counter end) {
  // A pending end rules out the short way: written directly, the table's entry for that peer would
  // stay hidden behind the older pending end.
  if (map_ && !pending_ && map_.use_count() == 1) {
    // A table of its own: one lookup enters or replaces the end (own()'s
    // fence orders the last other holder's reads before the write).
    std::atomic_thread_fence(std::memory_order_acquire);
    map_->insert_or_assign(peer, end);
    return;
  }
  if (find(peer)) {
    set_present(peer, end);
  } else {
    own().emplace(peer, end);
  }
}

bool VersionVector::remove(PeerID peer) {
  if (!find(peer)) return false;
  own().erase(peer);
  return true;
}

bool VersionVector::may_rehash_on_new_peer() const {
  if (!map_) return true;
  // The margin of 2 makes the answer err towards true: with 13 buckets and a load factor of 1 it
  // is true from 11 entries on.
  return static_cast<double>(map_->size()) + 2 >= static_cast<double>(map_->bucket_count()) * map_->max_load_factor();
}

std::optional<Counter> VersionVector::get(PeerID peer) const {
  const Counter* c = find(peer);
  if (!c) return std::nullopt;
  return *c;
}

// Each flag starts true and is cleared by the first peer that refutes it. For {7: 3} against {7:
// 2, 1: 1}, peer 7 clears other_covers and peer 1 clears self_covers, giving unordered. An entry
// of 0 against an absent peer clears nothing.
std::partial_ordering VersionVector::partial_compare(const VersionVector& other) const {
  bool equal = true, self_covers = true, other_covers = true;
  for (const auto& [peer, o] : other) {
    if (const Counter* c = find(peer)) {
      Counter e = *c;
      if (e != o) equal = false;
      if (e < o) self_covers = false;
      if (o < e) other_covers = false;
    } else if (o > 0) {
      equal = false;
      self_covers = false;
    }
  }
  for (const auto& [peer, e] : *this) {
    if (!other.find(peer) && e > 0) {
      equal = false;
      other_covers = false;
    }
  }
  // Equal versions leave all three flags true, so this test has to come first.
  if (equal) return std::partial_ordering::equivalent;
  if (self_covers) return std::partial_ordering::greater;
  if (other_covers) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

bool VersionVector::includes_vv(const VersionVector& other) const {
  std::partial_ordering c = partial_compare(other);
  return c == std::partial_ordering::equivalent || c == std::partial_ordering::greater;
}

bool VersionVector::operator==(const VersionVector& other) const {
  // With one shared table only the pending peers can differ, so the table need not be walked; with
  // none pending the loop is empty and the vectors are equal.
  if (auto apart = peers_apart(other)) {
    for (size_t i = 0; i < apart->n; ++i) {
      if (end_of(apart->peers[i]) != other.end_of(apart->peers[i])) return false;
    }
    return true;
  }
  for (const auto& [peer, e] : *this) {
    if (other.end_of(peer) != e) return false;
  }
  // The first pass cannot see peers that only the other vector holds.
  for (const auto& [peer, o] : other) {
    if (end_of(peer) != o) return false;
  }
  return true;
}

int64_t VersionVector::distance(const VersionVector& other) const {
  int64_t sum = 0;
  for (const auto& [peer, e] : *this) {
    const Counter* o = other.find(peer);
    // Widened before subtracting, so the difference is taken in 64 bits. {7: 3} and {7: 5, 1: 2}
    // are 2 + 2 = 4 apart.
    int64_t d = o == nullptr ? e : static_cast<int64_t>(e) - *o;
    sum += d < 0 ? -d : d;
  }
  for (const auto& [peer, o] : other) {
    if (!find(peer)) sum += o;
  }
  return sum;
}

std::optional<CounterRange> VersionVector::intersect_span(const IdSpan& span) const {
  const Counter* c = find(span.peer);
  if (c == nullptr) return std::nullopt;
  int64_t lo = span.counter.min();
  int64_t hi = span.counter.norm_end();
  // With an end of 5, the span 3..9 gives 3..5, while one starting at 5 gives nothing.
  if (lo >= *c) return std::nullopt;
  return CounterRange{clamp_counter(lo), clamp_counter(std::min<int64_t>(hi, *c))};
}

VersionVector VersionVector::intersection(const VersionVector& other) const {
  VersionVector out;
  for (const auto& [peer, e] : *this) {
    const Counter* o = other.find(peer);
    if (o == nullptr) continue;
    Counter m = std::min(e, *o);
    // own() is reached only for a nonzero end, so an empty intersection allocates no table.
    if (m != 0) out.own()[peer] = m;
  }
  return out;
}

std::vector<IdSpan> VersionVector::lacking_spans(const VersionVector& target) const {
  std::vector<IdSpan> out;
  for (const auto& [peer, t] : target) {
    const Counter* e = find(peer);
    if (e == nullptr) {
      out.emplace_back(peer, 0, t);
    } else if (*e < t) {
      out.emplace_back(peer, *e, t);
    }
  }
  return out;
}

void VersionVector::sub_spans(const VersionVector& other, std::vector<IdSpan>& out) const {
  for (const auto& [peer, e] : *this) {
    const Counter* o = other.find(peer);
    if (o != nullptr) {
      if (*o < e) out.emplace_back(peer, *o, e);
    } else if (e > 0) {
      out.emplace_back(peer, 0, e);
    }
  }
}

IdSpanMap VersionVector::spans_not_in(const VersionVector& other) const {
  std::vector<IdSpan> spans;
  sub_spans(other, spans);
  IdSpanMap out;
  for (const IdSpan& s : spans) out.insert(s.peer, s.counter);
  return out;
}

// Both passes compare strictly, so a peer yields a span in at most one direction and never appears
// twice.
std::vector<IdSpan> VersionVector::spans_between(const VersionVector& other) const {
  std::vector<IdSpan> out;
  sub_spans(other, out);
  other.sub_spans(*this, out);
  return out;
}

int64_t VersionVector::count_ahead(const VersionVector& other) const {
  int64_t sum = 0;
  for (const auto& [peer, e] : *this) {
    Counter o = other.end_of(peer);
    if (e > o) sum += static_cast<int64_t>(e) - o;
  }
  return sum;
}

// A peer missing from the other side is recorded even when its end is 0, as the range 0..0, where
// sub_spans() leaves it out.
VersionDiff VersionVector::diff(const VersionVector& other) const {
  VersionDiff d;
  for (const auto& [peer, e] : *this) {
    const Counter* o = other.find(peer);
    if (o == nullptr) {
      d.ahead.insert(peer, CounterRange{0, e});
    } else if (*o < e) {
      d.ahead.insert(peer, CounterRange{*o, e});
    } else if (e < *o) {
      d.behind.insert(peer, CounterRange{e, *o});
    }
  }
  for (const auto& [peer, o] : other) {
    if (!find(peer)) d.behind.insert(peer, CounterRange{0, o});
  }
  return d;
}

IdSpanMap VersionVector::to_span_map() const {
  IdSpanMap out;
  for (const auto& [peer, e] : *this) out.insert(peer, CounterRange{0, e});
  return out;
}

std::optional<VersionVector::PeersApart> VersionVector::peers_apart(const VersionVector& other) const {
  if (!map_ || map_ != other.map_) return std::nullopt;
  PeersApart out;
  if (pending_) out.peers[out.n++] = pending_peer_;
  // Both may have the same peer pending, with different ends; it is then listed once.
  if (other.pending_ && !(pending_ && other.pending_peer_ == pending_peer_)) out.peers[out.n++] = other.pending_peer_;
  return out;
}

void VersionVector::insert_max(PeerID peer, Counter end) {
  if (const Counter* c = find(peer)) {
    if (end > *c) set_present(peer, end);
  } else if (end > 0) {
    own().emplace(peer, end);
  }
}

// Ends are exclusive, so including counter 4 needs an end of 5.
void VersionVector::include_id(ID id) { raise(id.peer, saturating_add(id.counter, 1)); }

void VersionVector::merge(const VersionVector& other) {
  // If other reads the same table, it keeps its hold on it, so own() writes to a copy and the
  // loop's iterators stay valid.
  for (const auto& [peer, o] : other) raise(peer, o);
}

void VersionVector::merge_im(const ImVersionVector& other) {
  other.for_each([&](PeerID peer, Counter o) { raise(peer, o); });
}

// Only the span's end counts, since a version holds a peer's atoms from 0 on: adding 3..5 for an
// absent peer gives an end of 5.
void VersionVector::extend_to_include_span(const IdSpan& span) {
  raise(span.peer, clamp_counter(span.counter.norm_end()));
}

void VersionVector::shrink_to_exclude_span(const IdSpan& span) {
  int64_t lo = span.counter.min();
  if (lo == 0) {
    remove(span.peer);
    return;
  }
  const Counter* c = find(span.peer);
  // Later atoms cannot stay without the removed ones, so taking 3..5 from an end of 9 leaves 3,
  // not 9.
  if (c != nullptr && *c > lo) set_present(span.peer, clamp_counter(lo));
}

void VersionVector::extend_to_include_spans(const IdSpanMap& spans) {
  for (const auto& [peer, range] : spans) extend_to_include_span(IdSpan(peer, range));
}

void VersionVector::shrink_to_exclude_spans(const IdSpanMap& spans) {
  for (const auto& [peer, range] : spans) shrink_to_exclude_span(IdSpan(peer, range));
}

std::vector<uint8_t> VersionVector::encode() const {
  std::vector<uint8_t> out;
  encode_to(out);
  return out;
}

void VersionVector::encode_to(std::vector<uint8_t>& out) const {
  // Six bytes per entry is an estimate; an entry may take up to 15, and the buffer then grows.
  out.reserve(out.size() + 1 + size() * 6);
  write_uleb128(out, size());
  for (const auto& [peer, counter] : *this) {
    write_uleb128(out, peer);
    write_zigzag32(out, counter);
  }
}

Result<VersionVector> VersionVector::decode(std::span<const uint8_t> bytes) {
  // Whatever read fails, the decode has this one error.
  auto bad = [](CompactError) { return KelpError::DecodeVersionVectorError(); };
  CompactReader r(bytes);
  KELP_ASSIGN_OR_RETURN_MAP(uint64_t count, r.read_leb128_u64(), bad);
  VersionVector v;
  if (count == 0) return v;
  Map& m = v.own();
  // The count is read before any entry has been seen, so the reservation is capped; a count larger
  // than the input fails at the first missing entry.
  m.reserve(capped_reserve(count, kMaxReservedEntries));
  for (uint64_t i = 0; i < count; ++i) {
    KELP_ASSIGN_OR_RETURN_MAP(PeerID peer, r.read_leb128_u64(), bad);
    KELP_ASSIGN_OR_RETURN_MAP(Counter counter, r.read_zigzag32(), bad);
    if (counter < 0) return KelpError::DecodeVersionVectorError();
    m[peer] = counter;
  }
  return v;
}

std::string VersionVector::debug_string() const {
  std::string s = "VersionVector({";
  bool first = true;
  for (const auto& [peer, counter] : *this) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(peer) + ": " + std::to_string(counter);
  }
  s += "})";
  return s;
}

}  // namespace kelp
