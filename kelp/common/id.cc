/*
 * Converts ids to and from text, 12-byte keys and packed words, and does the arithmetic on runs of
 * counters. Text goes through split_at and then parse_decimal for each half, and malformed input
 * comes back as an error value, whereas a bad slice or an unpackable counter or lamport is a fatal
 * stop. IdSpan adds a peer to a CounterRange and leaves slicing to it. IdSpan::merge does not
 * check its argument, so is_mergable has to have accepted it first. Nothing here keeps state
 * between calls.
 */
#include "kelp/common/id.h"

#include <charconv>

#include "kelp/common/error.h"

namespace kelp {

namespace {

// Decimal digits with an optional sign; `allow_minus` admits "-".
template <typename T>
bool parse_decimal(std::string_view s, bool allow_minus, T* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') {
      if (!allow_minus) return false;
      neg = true;
    }
    // std::from_chars takes no leading '+', so the sign comes off here and a minus is put back
    // below. A second sign, as in "+-5", then fails the digit check.
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Parse with the sign so that the minimum value fits.
  std::string buf;
  if (neg) buf.push_back('-');
  buf.append(s);
  T v{};
  auto r = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  // A value too wide for T, such as 2147483648 for a Counter, is reported through ec, and *out
  // keeps its old value.
  if (r.ec != std::errc() || r.ptr != buf.data() + buf.size()) return false;
  *out = v;
  return true;
}

// Splits at every '@'; true when there are exactly two parts.
bool split_at(std::string_view text, std::string_view* a, std::string_view* b) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  // "1@2@3" is refused here. Empty halves pass, as in "@2", and are left for the callers to
  // reject.
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  *a = text.substr(0, at);
  *b = text.substr(at + 1);
  return true;
}

}  // namespace

Counter atom_count(uint64_t n) {
  // Compared at 64 bits, before narrowing: a count of 2^32 would otherwise come out as 0.
  if (n > static_cast<uint64_t>(INT32_MAX)) fatal("atom count does not fit in a Counter");
  return static_cast<Counter>(n);
}

std::string ID::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }

Result<ID> ID::try_from_str(std::string_view text) {
  std::string_view a, b;
  ID id;
  if (!split_at(text, &a, &b) || !parse_decimal(a, true, &id.counter) || !parse_decimal(b, false, &id.peer)) {
    return KelpError::DecodeError("Invalid ID format");
  }
  return id;
}

// The most significant byte goes first, so for counters from zero up a byte-wise comparison of
// keys gives the order by peer, then counter. Counter 258 ends the key with the bytes 0, 0, 1, 2.
std::array<uint8_t, 12> ID::to_bytes() const {
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(peer >> (56 - 8 * i));
  uint32_t c = static_cast<uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  return out;
}

Result<ID> ID::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 12) {
    return KelpError::DecodeError("Invalid ID bytes. Expected 12 bytes but got " + std::to_string(bytes.size()) +
                                  " bytes");
  }
  ID id;
  for (int i = 0; i < 8; ++i) id.peer = (id.peer << 8) | bytes[i];
  uint32_t c = 0;
  // Gathered in an unsigned word, so the top bit needs no special care; the cast below brings
  // negative counters back, four 0xFF bytes giving -1.
  for (int i = 0; i < 4; ++i) c = (c << 8) | bytes[8 + i];
  id.counter = static_cast<Counter>(c);
  return id;
}

// GCC 12 at -O3 sees an overlap in the inlined copy of "L" + std::string that
// cannot happen (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string IdLp::to_string() const { return "L" + std::to_string(lamport) + "@" + std::to_string(peer); }
#pragma GCC diagnostic pop

Result<IdLp> IdLp::try_from_str(std::string_view text) {
  std::string_view a, b;
  IdLp id;
  // The emptiness test has to precede a[0], since "@5" splits into an empty first half. Both
  // numbers are unsigned, so a minus is refused in either.
  if (!split_at(text, &a, &b) || a.empty() || a[0] != 'L' || !parse_decimal(a.substr(1), false, &id.lamport) ||
      !parse_decimal(b, false, &id.peer)) {
    return KelpError::DecodeError("Invalid ID format");
  }
  return id;
}

std::string IdFull::debug_string() const {
  return "IdFull { peer: " + std::to_string(peer) + ", lamport: " + std::to_string(lamport) +
         ", counter: " + std::to_string(counter) + " }";
}

std::string TreeID::debug_string() const {
  return "TreeID { peer: " + std::to_string(peer) + ", counter: " + std::to_string(counter) + " }";
}

// The direction is read before the change, and end acts as the stop: 2~5 with c = 9 becomes 5~5.
// That empty range then counts as reversed, so a later call can only move start upwards from end.
void CounterRange::set_start(Counter c) {
  if (start < end) {
    start = c < end ? c : end;
  } else {
    start = c > end ? c : end;
  }
}

// Mirror of set_start with start as the stop: 2~5 with c = 0 becomes 2~2, and the reversed 5~2
// with c = 9 becomes 5~5.
void CounterRange::set_end(Counter c) {
  if (start < end) {
    end = c > start ? c : start;
  } else {
    end = c < start ? c : start;
  }
}

std::string CounterRange::debug_string() const { return std::to_string(start) + "~" + std::to_string(end); }

CounterRange CounterRange::slice(uint32_t from, uint32_t to) const {
  if (from > to) fatal("assertion failed: from <= to");
  // The end too: a slice reaching past the span would name ids it lacks.
  if (to > content_len()) fatal("assertion failed: len <= self.content_len()");
  // Offsets count from start in the direction of the run. Slicing [1, 3) out of 2~6 gives 3~5, and
  // out of the reversed 6~2 gives 5~3, which covers 5 and 4.
  if (is_forward()) return CounterRange{saturating_add(start, from), saturating_add(start, to)};
  return CounterRange{saturating_add(start, -static_cast<int64_t>(from)),
                      saturating_add(start, -static_cast<int64_t>(to))};
}

IdSpan IdSpan::slice(uint32_t from, uint32_t to) const { return IdSpan(peer, counter.slice(from, to)); }

// The offsets are relative to the other span, not this one: 3~8 against 5~10 shares 5 to 7 and
// yields (0, 3). Ranges that merely touch, such as 0~5 and 5~8, yield nothing.
std::optional<std::pair<uint32_t, uint32_t>> IdSpan::overlap_offsets(const IdSpan& other) const {
  if (peer != other.peer) return std::nullopt;
  auto lo = [](const CounterRange& r) -> int64_t { return r.start < r.end ? r.start : r.end; };
  auto hi = [](const CounterRange& r) -> int64_t { return r.start < r.end ? r.end : r.start; };
  int64_t lo_a = lo(counter), hi_a = hi(counter);
  int64_t lo_b = lo(other.counter), hi_b = hi(other.counter);
  if (lo_a < hi_b && lo_b < hi_a) {
    int64_t from = (lo_a > lo_b ? lo_a : lo_b) - lo_b;
    int64_t to = (hi_a < hi_b ? hi_a : hi_b) - lo_b;
    return std::make_pair(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  }
  return std::nullopt;
}

// Takes the larger start and the smaller end, so 0~5 and 3~9 give 3~5. If either span is reversed
// or empty, s cannot be below e and the result is nullopt.
std::optional<IdSpan> IdSpan::intersect(const IdSpan& other) const {
  if (peer != other.peer) return std::nullopt;
  Counter s = counter.start > other.counter.start ? counter.start : other.counter.start;
  Counter e = counter.end < other.counter.end ? counter.end : other.counter.end;
  if (s < e) return IdSpan(peer, s, e);
  return std::nullopt;
}

bool IdSpan::is_mergable(const IdSpan& next) const {
  if (peer != next.peer) return false;
  const CounterRange& a = counter;
  const CounterRange& b = next.counter;
  // A single atom has no direction of its own, so its end says nothing about where the run goes
  // on; the starts are compared instead. Widening to 64 bits keeps the + 1 from overflowing at the
  // largest counter.
  if (a.content_len() == 1) {
    if (b.content_len() == 1) {
      return static_cast<int64_t>(b.start) == static_cast<int64_t>(a.start) + 1 ||
             static_cast<int64_t>(a.start) == static_cast<int64_t>(b.start) + 1;
    }
    if (b.is_forward()) return static_cast<int64_t>(b.start) == static_cast<int64_t>(a.start) + 1;
    return static_cast<int64_t>(a.start) == static_cast<int64_t>(b.start) + 1;
  }
  // For longer runs end is the next counter expected in either direction: 5~2 covers 5, 4 and 3
  // and is continued by a span starting at 2.
  if (a.end != b.start) return false;
  if (b.content_len() == 1) return true;
  return a.is_forward() == b.is_forward();
}

void IdSpan::merge(const IdSpan& next) {
  // A length-1 span takes the direction of the merge.
  if (counter.content_len() == 1) {
    // The neighbour's start decides the direction. 3~4 joined with 4~5 becomes 3~5, while 3~4
    // joined with 2~3 becomes 3~1, covering 3 and 2.
    if (static_cast<int64_t>(next.counter.start) == static_cast<int64_t>(counter.start) + 1) {
      counter.end = next.counter.is_forward() || next.counter.content_len() == 1
                        ? saturating_add(next.counter.start, next.counter.content_len())
                        : next.counter.end;
    } else {
      counter.end = next.counter.content_len() == 1 ? saturating_add(next.counter.start, -1) : next.counter.end;
    }
    return;
  }
  // The end of a single atom may point the other way, so it is not copied; this span's own end
  // moves one step instead, 0~3 with 3~2 giving 0~4.
  if (next.counter.content_len() == 1) {
    counter.end = counter.is_forward() ? saturating_add(counter.end, 1) : saturating_add(counter.end, -1);
    return;
  }
  counter.end = next.counter.end;
}

std::string IdSpan::debug_string() const {
  return "IdSpan { peer: " + std::to_string(peer) + ", counter: " + counter.debug_string() + " }";
}

// XOR with the same mask undoes itself, which is how counter() unpacks. Counter 5 is stored as
// 0x7ffffffa; only the largest counter would map to the reserved 0.
CompactId CompactId::new_id(PeerID peer, Counter counter) {
  if (counter == kMaxCounter) fatal("CompactId cannot hold the counter 2147483647");
  return CompactId{peer, static_cast<uint32_t>(counter) ^ 0x7fffffffu};
}

// Tested up front so that new_id's fatal stop is not reached; the caller gets the unpackable id
// back as the error value.
Result<CompactId, ID> CompactId::try_from_id(ID id) {
  if (id.counter == kMaxCounter) return id;
  return CompactId::new_id(id.peer, id.counter);
}

// Saturation turns an overflowing sum into kMaxCounter, which new_id stops on, so the counter
// cannot wrap round to a negative one.
CompactId CompactId::advance(Counter n) const { return CompactId::new_id(peer, saturating_add(counter(), n)); }

std::string CompactId::debug_string() const {
  return "CompactId { peer: " + std::to_string(peer) + ", counter: " + std::to_string(counter()) + " }";
}

// Inversion maps lamport 1 to 0xfffffffe and leaves 0 for kMaxLamport alone, which keeps a packed
// id distinct from an absent one.
CompactIdLp CompactIdLp::new_id(PeerID peer, Lamport lamport) {
  if (lamport == kMaxLamport) fatal("CompactIdLp cannot hold the lamport 4294967295");
  return CompactIdLp{peer, ~lamport};
}

Result<CompactIdLp, IdLp> CompactIdLp::try_from_id_lp(IdLp id) {
  if (id.lamport == kMaxLamport) return id;
  return CompactIdLp::new_id(id.peer, id.lamport);
}

std::string CompactIdLp::debug_string() const {
  return "CompactIdLp { peer: " + std::to_string(peer) + ", lamport: " + std::to_string(lamport()) + " }";
}

}  // namespace kelp
