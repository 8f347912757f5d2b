// Identifiers of the engine: who made an atom (peer), its place in that
// peer's history (counter) and its logical time (lamport), in the widths the
// engine stores them, plus runs of ids and packed forms.
//
// Key form of an ID (ID::to_bytes), sorted byte-wise by the change store:
//
//   +----------------------+------------------+
//   | peer: u64 big-endian | counter: i32 BE  |   12 bytes
//   +----------------------+------------------+
#ifndef KELP_COMMON_ID_H_
#define KELP_COMMON_ID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelp/base/result.h"
#include "kelp/common/compact.h"
#include "kelp/common/debug.h"

namespace kelp {

using PeerID = uint64_t;   // replica id; kMaxPeer is reserved
using Counter = int32_t;   // per-peer atom sequence number
using Lamport = uint32_t;  // logical time

inline constexpr PeerID kMaxPeer = UINT64_MAX;
inline constexpr Counter kMaxCounter = INT32_MAX;
inline constexpr Lamport kMaxLamport = UINT32_MAX;

// a + b, saturating at the bounds of a signed 32-bit integer.
inline Counter saturating_add(Counter a, int64_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  if (s > INT32_MAX) return INT32_MAX;
  if (s < INT32_MIN) return INT32_MIN;
  return static_cast<Counter>(s);
}

// An atom count as a Counter; counts of 2^31 or more are a fatal stop.
Counter atom_count(uint64_t n);

// The engine's peer hash: rotl(peer * 0xf1357aea2e62a9c5, 26).
inline uint64_t hash_peer(PeerID peer) {
  uint64_t x = peer * 0xf1357aea2e62a9c5ULL;
  return (x << 26) | (x >> 38);
}

// One atom: peer and counter. Ordered by peer, then counter.
struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

  // The id n atoms further on (counter saturates).
  ID inc(int64_t n) const { return ID{peer, saturating_add(counter, n)}; }

  // "{counter}@{peer}"; also the diagnostic form.
  std::string to_string() const;
  // Parses "{counter}@{peer}"; DecodeError "Invalid ID format" otherwise.
  static Result<ID> try_from_str(std::string_view text);

  // The 12-byte big-endian key form drawn above.
  std::array<uint8_t, 12> to_bytes() const;
  // Reads the key form. Input not exactly 12 bytes long gives DecodeError
  // "Invalid ID bytes. Expected 12 bytes but got {} bytes".
  static Result<ID> from_bytes(std::span<const uint8_t> bytes);

  // Compact record form: peer as uleb128, counter as zigzag uleb128 (at
  // most 5 bytes when read). Lists of ids are a uleb128 count, then ids.
  template <typename Buf>
  void serialize(Buf& out) const {
    write_uleb128(out, peer);
    write_zigzag32(out, counter);
  }
  static CompactResult<ID> deserialize(CompactReader& r) {
    KELP_ASSIGN_OR_RETURN(PeerID p, r.read_leb128_u64());
    KELP_ASSIGN_OR_RETURN(Counter c, r.read_zigzag32());
    return ID{p, c};
  }
};

// A movable-list element id: peer and lamport.
struct IdLp {
  PeerID peer = 0;
  Lamport lamport = 0;

  friend bool operator==(const IdLp&, const IdLp&) = default;
  friend auto operator<=>(const IdLp&, const IdLp&) = default;

  // "L{lamport}@{peer}"; also the diagnostic form.
  std::string to_string() const;
  // Parses "L{lamport}@{peer}"; DecodeError "Invalid ID format" otherwise.
  static Result<IdLp> try_from_str(std::string_view text);
  // The packed element key (CompactIdLp); kMaxLamport is a fatal stop.
  struct CompactIdLp to_packed() const;
};

// Full id of an atom. Field order is the declaration (and print) order.
struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;

  friend bool operator==(const IdFull&, const IdFull&) = default;
  friend auto operator<=>(const IdFull&, const IdFull&) = default;

  ID id() const { return ID{peer, counter}; }
  IdLp idlp() const { return IdLp{peer, lamport}; }
  // The id of the atom n further on: counter saturates, lamport wraps.
  IdFull inc(int64_t n) const {
    return IdFull{peer, static_cast<Lamport>(lamport + static_cast<uint64_t>(n)), saturating_add(counter, n)};
  }
  // "IdFull { peer: 7, lamport: 2, counter: 5 }"
  std::string debug_string() const;
};

// Id of a tree node.
struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  friend bool operator==(const TreeID&, const TreeID&) = default;
  friend auto operator<=>(const TreeID&, const TreeID&) = default;

  ID id() const { return ID{peer, counter}; }
  // "{counter}@{peer}", the text form used in tree node maps.
  std::string to_string() const { return id().to_string(); }
  // "TreeID { peer: 1, counter: 0 }"
  std::string debug_string() const;
};

// Counters [start, end) when start < end; when start > end a reversed run
// from start down to end + 1, i.e. [end + 1, start + 1). start == end is
// empty and counts as reversed.
struct CounterRange {
  Counter start = 0;
  Counter end = 0;

  friend bool operator==(const CounterRange&, const CounterRange&) = default;

  bool is_forward() const { return start < end; }
  bool is_empty() const { return start == end; }
  // |end - start|.
  uint32_t content_len() const {
    int64_t d = static_cast<int64_t>(end) - start;
    return static_cast<uint32_t>(d < 0 ? -d : d);
  }
  // Inclusive low end and exclusive high end of the covered counters.
  int64_t min() const { return start < end ? start : static_cast<int64_t>(end) + 1; }
  int64_t norm_end() const { return start < end ? end : static_cast<int64_t>(start) + 1; }
  bool contains(Counter c) const { return c >= min() && c < norm_end(); }

  // The sub-range at offsets [from, to): forward [start + from, start + to),
  // backward [start - from, start - to). from > to, or `to` beyond
  // content_len(), is a fatal stop.
  CounterRange slice(uint32_t from, uint32_t to) const;
  // Moves start towards c but never past end (see the operation rules).
  void set_start(Counter c);
  // Moves end towards c but never past start.
  void set_end(Counter c);
  // "0~5"
  std::string debug_string() const;
};

// A run of consecutive ids of one peer.
struct IdSpan {
  PeerID peer = 0;
  CounterRange counter;

  IdSpan() = default;
  IdSpan(PeerID p, Counter start, Counter end) : peer(p), counter{start, end} {}
  IdSpan(PeerID p, CounterRange r) : peer(p), counter(r) {}

  friend bool operator==(const IdSpan&, const IdSpan&) = default;

  uint32_t content_len() const { return counter.content_len(); }
  bool is_empty() const { return counter.is_empty(); }
  bool contains(ID id) const { return id.peer == peer && counter.contains(id.counter); }
  // First and one-past-last ids in normalised (forward) order.
  ID norm_id_start() const { return ID{peer, static_cast<Counter>(counter.min())}; }
  ID norm_id_end() const { return ID{peer, saturating_add(0, counter.norm_end())}; }

  // The part between atom offsets [from, to). from > to, or `to` beyond
  // content_len(), is a fatal stop.
  IdSpan slice(uint32_t from, uint32_t to) const;
  // Where this span overlaps `other`, as offsets from other's low end; both
  // ranges are taken as [min(start, end), max(start, end)).
  std::optional<std::pair<uint32_t, uint32_t>> overlap_offsets(const IdSpan& other) const;
  // The common part of two forward spans of one peer.
  std::optional<IdSpan> intersect(const IdSpan& other) const;
  // Run rules: `next` continues this span (same peer, adjacent, same
  // direction; a length-1 span counts as either direction).
  bool is_mergable(const IdSpan& next) const;
  bool can_merge(const IdSpan& next) const { return is_mergable(next); }
  // Extends this span by `next`; requires is_mergable(next). A length-1
  // span takes the direction of the merge.
  void merge(const IdSpan& next);

  // "IdSpan { peer: 1, counter: 0~5 }"
  std::string debug_string() const;
};

// ID packed with the counter stored as counter ^ 0x7fffffff; the counter
// kMaxCounter cannot be stored (its word would be 0).
struct CompactId {
  PeerID peer = 0;
  uint32_t stored = 0;  // counter ^ 0x7fffffff, never 0

  // Packs; counter == kMaxCounter is a fatal stop.
  static CompactId new_id(PeerID peer, Counter counter);
  // Packs, or hands `id` back when its counter is kMaxCounter.
  static Result<CompactId, ID> try_from_id(ID id);
  Counter counter() const { return static_cast<Counter>(stored ^ 0x7fffffffu); }
  ID to_id() const { return ID{peer, counter()}; }
  // The same peer, counter + n; a result of kMaxCounter is a fatal stop.
  CompactId advance(Counter n) const;

  friend bool operator==(const CompactId&, const CompactId&) = default;
  // "CompactId { peer: 1, counter: 5 }"
  std::string debug_string() const;
};

// IdLp packed with the lamport stored bit-inverted. kMaxLamport cannot be
// stored; a stored 0 means "no id" where the field is optional.
struct CompactIdLp {
  PeerID peer = 0;
  uint32_t stored = 0;  // ~lamport; 0 marks an absent id

  // Packs; lamport == kMaxLamport is a fatal stop.
  static CompactIdLp new_id(PeerID peer, Lamport lamport);
  // Packs, or hands `id` back when its lamport is kMaxLamport.
  static Result<CompactIdLp, IdLp> try_from_id_lp(IdLp id);
  bool is_none() const { return stored == 0; }
  Lamport lamport() const { return ~stored; }
  IdLp to_id_lp() const { return IdLp{peer, lamport()}; }

  friend bool operator==(const CompactIdLp&, const CompactIdLp&) = default;
  // "CompactIdLp { peer: 1, lamport: 1 }"
  std::string debug_string() const;
};

inline CompactIdLp IdLp::to_packed() const { return CompactIdLp::new_id(peer, lamport); }

// Hash functors for the engine's hash maps (peer hash mixed with counters).
struct IdHash {
  size_t operator()(const ID& id) const {
    return hash_peer(id.peer ^ (static_cast<uint64_t>(static_cast<uint32_t>(id.counter)) << 1) * 0x9e3779b97f4a7c15ULL);
  }
};
struct IdLpHash {
  size_t operator()(const IdLp& id) const {
    return hash_peer(id.peer ^ (static_cast<uint64_t>(id.lamport) << 1) * 0x9e3779b97f4a7c15ULL);
  }
};
struct TreeIDHash {
  size_t operator()(const TreeID& t) const { return IdHash{}(t.id()); }
};
struct PeerHash {
  size_t operator()(PeerID p) const { return hash_peer(p); }
};

}  // namespace kelp

#endif  // KELP_COMMON_ID_H_
