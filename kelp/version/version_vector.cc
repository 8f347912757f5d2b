#include "kelp/version/version_vector.h"

#include <algorithm>

#include "kelp/common/compact.h"
#include "kelp/version/im_version_vector.h"

namespace kelp {

namespace {

// Entries reserved up front while decoding, whatever the count says.
constexpr size_t kMaxReservedEntries = 65536;

Counter clamp_counter(int64_t v) { return saturating_add(0, v); }

}  // namespace

std::optional<CounterRange> IdSpanMap::get(PeerID peer) const {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void IdSpanMap::extend_to_include_span(const IdSpan& span) {
  Counter lo = clamp_counter(span.counter.min());
  Counter hi = clamp_counter(span.counter.norm_end());
  auto [it, inserted] = map_.try_emplace(span.peer, CounterRange{lo, hi});
  if (!inserted) {
    it->second.start = std::min(it->second.start, lo);
    it->second.end = std::max(it->second.end, hi);
  }
}

VersionVector VersionVector::from_map(Map map) {
  VersionVector v;
  v.map_.reserve(map.size());
  for (const auto& [peer, counter] : map) v.map_[peer] = counter;
  return v;
}

std::optional<Counter> VersionVector::get(PeerID peer) const {
  auto it = map_.find(peer);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

Counter VersionVector::end_of(PeerID peer) const {
  if (map_.empty()) return 0;
  auto it = map_.find(peer);
  return it == map_.end() ? 0 : it->second;
}

bool VersionVector::includes_id(ID id) const {
  auto it = map_.find(id.peer);
  return it != map_.end() && id.counter < it->second;
}

std::partial_ordering VersionVector::partial_compare(const VersionVector& other) const {
  bool equal = true, self_covers = true, other_covers = true;
  for (const auto& [peer, o] : other.map_) {
    auto it = map_.find(peer);
    if (it != map_.end()) {
      Counter e = it->second;
      if (e != o) equal = false;
      if (e < o) self_covers = false;
      if (o < e) other_covers = false;
    } else if (o > 0) {
      equal = false;
      self_covers = false;
    }
  }
  for (const auto& [peer, e] : map_) {
    if (other.map_.count(peer) == 0 && e > 0) {
      equal = false;
      other_covers = false;
    }
  }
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
  for (const auto& [peer, e] : map_) {
    if (other.end_of(peer) != e) return false;
  }
  for (const auto& [peer, o] : other.map_) {
    if (end_of(peer) != o) return false;
  }
  return true;
}

int64_t VersionVector::distance(const VersionVector& other) const {
  int64_t sum = 0;
  for (const auto& [peer, e] : map_) {
    auto it = other.map_.find(peer);
    int64_t d = it == other.map_.end() ? e : static_cast<int64_t>(e) - it->second;
    sum += d < 0 ? -d : d;
  }
  for (const auto& [peer, o] : other.map_) {
    if (map_.count(peer) == 0) sum += o;
  }
  return sum;
}

std::optional<CounterRange> VersionVector::intersect_span(const IdSpan& span) const {
  auto it = map_.find(span.peer);
  if (it == map_.end()) return std::nullopt;
  int64_t lo = span.counter.min();
  int64_t hi = span.counter.norm_end();
  if (lo >= it->second) return std::nullopt;
  return CounterRange{clamp_counter(lo), clamp_counter(std::min<int64_t>(hi, it->second))};
}

VersionVector VersionVector::intersection(const VersionVector& other) const {
  VersionVector out;
  for (const auto& [peer, e] : map_) {
    auto it = other.map_.find(peer);
    if (it == other.map_.end()) continue;
    Counter m = std::min(e, it->second);
    if (m != 0) out.map_[peer] = m;
  }
  return out;
}

std::vector<IdSpan> VersionVector::lacking_spans(const VersionVector& target) const {
  std::vector<IdSpan> out;
  for (const auto& [peer, t] : target.map_) {
    auto it = map_.find(peer);
    if (it == map_.end()) {
      out.emplace_back(peer, 0, t);
    } else if (it->second < t) {
      out.emplace_back(peer, it->second, t);
    }
  }
  return out;
}

void VersionVector::sub_spans(const VersionVector& other, std::vector<IdSpan>& out) const {
  for (const auto& [peer, e] : map_) {
    auto it = other.map_.find(peer);
    if (it != other.map_.end()) {
      if (it->second < e) out.emplace_back(peer, it->second, e);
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

std::vector<IdSpan> VersionVector::spans_between(const VersionVector& other) const {
  std::vector<IdSpan> out;
  sub_spans(other, out);
  other.sub_spans(*this, out);
  return out;
}

int64_t VersionVector::count_ahead(const VersionVector& other) const {
  int64_t sum = 0;
  for (const auto& [peer, e] : map_) {
    Counter o = other.end_of(peer);
    if (e > o) sum += static_cast<int64_t>(e) - o;
  }
  return sum;
}

VersionDiff VersionVector::diff(const VersionVector& other) const {
  VersionDiff d;
  for (const auto& [peer, e] : map_) {
    auto it = other.map_.find(peer);
    if (it == other.map_.end()) {
      d.ahead.insert(peer, CounterRange{0, e});
    } else if (it->second < e) {
      d.ahead.insert(peer, CounterRange{it->second, e});
    } else if (e < it->second) {
      d.behind.insert(peer, CounterRange{e, it->second});
    }
  }
  for (const auto& [peer, o] : other.map_) {
    if (map_.count(peer) == 0) d.behind.insert(peer, CounterRange{0, o});
  }
  return d;
}

IdSpanMap VersionVector::to_span_map() const {
  IdSpanMap out;
  for (const auto& [peer, e] : map_) out.insert(peer, CounterRange{0, e});
  return out;
}

void VersionVector::insert_max(PeerID peer, Counter end) {
  auto it = map_.find(peer);
  if (it != map_.end()) {
    if (end > it->second) it->second = end;
  } else if (end > 0) {
    map_.emplace(peer, end);
  }
}

void VersionVector::include_id(ID id) {
  Counter end = saturating_add(id.counter, 1);
  auto [it, inserted] = map_.try_emplace(id.peer, end);
  if (!inserted && it->second < end) it->second = end;
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, o] : other.map_) {
    auto [it, inserted] = map_.try_emplace(peer, o);
    if (!inserted && it->second < o) it->second = o;
  }
}

void VersionVector::merge_im(const ImVersionVector& other) {
  other.for_each([&](PeerID peer, Counter o) {
    auto [it, inserted] = map_.try_emplace(peer, o);
    if (!inserted && it->second < o) it->second = o;
  });
}

void VersionVector::extend_to_include_span(const IdSpan& span) {
  Counter hi = clamp_counter(span.counter.norm_end());
  auto [it, inserted] = map_.try_emplace(span.peer, hi);
  if (!inserted && it->second < hi) it->second = hi;
}

void VersionVector::shrink_to_exclude_span(const IdSpan& span) {
  int64_t lo = span.counter.min();
  if (lo == 0) {
    map_.erase(span.peer);
    return;
  }
  auto it = map_.find(span.peer);
  if (it != map_.end() && it->second > lo) it->second = clamp_counter(lo);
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
  out.reserve(out.size() + 1 + map_.size() * 6);
  write_uleb128(out, map_.size());
  for (const auto& [peer, counter] : map_) {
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
  v.map_.reserve(capped_reserve(count, kMaxReservedEntries));
  for (uint64_t i = 0; i < count; ++i) {
    KELP_ASSIGN_OR_RETURN_MAP(PeerID peer, r.read_leb128_u64(), bad);
    KELP_ASSIGN_OR_RETURN_MAP(Counter counter, r.read_zigzag32(), bad);
    if (counter < 0) return KelpError::DecodeVersionVectorError();
    v.map_[peer] = counter;
  }
  return v;
}

std::string VersionVector::debug_string() const {
  std::string s = "VersionVector({";
  bool first = true;
  for (const auto& [peer, counter] : map_) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(peer) + ": " + std::to_string(counter);
  }
  s += "})";
  return s;
}

}  // namespace kelp
