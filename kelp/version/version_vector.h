// VersionVector: for each peer, the exclusive end of the counters known from
// it. Each peer numbers its atoms from 0 without gaps, so one number per peer
// names a set of atoms that always holds a peer's earlier atoms too. An
// absent peer and an entry of 0 mean the same; entries are never negative.
//
// Compact encoding (change store keys "vv" and "sv", sync handshake):
//
//   count    uleb128 (at most 10 bytes)
//   per entry, in the table's iteration order (unsorted):
//     peer     uleb128 u64 (at most 10 bytes, the 10th 0 or 1)
//     counter  zigzag32, then uleb128 (at most 5 bytes, the 5th at most 15)
//
//   {}        -> 00
//   {7: 3}    -> 01 07 06
//
// A reader must accept any entry order; a repeated peer keeps its last
// counter; bytes after the last entry are not examined. A negative counter
// names no version and is refused (it would otherwise turn into spans that
// start above their end when an export is planned from it).
#ifndef KELP_VERSION_VERSION_VECTOR_H_
#define KELP_VERSION_VERSION_VECTOR_H_

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/version/node_pool.h"

namespace kelp {

class ImVersionVector;

// Version vectors and frontiers are copied whole again and again (an
// import, a version a state keeps while the graph moves on): the map's
// nodes come from a pool.
using PeerCounterMap =
    std::unordered_map<PeerID, Counter, PeerHash, std::equal_to<PeerID>, NodePool<std::pair<const PeerID, Counter>>>;

// At most one counter range per peer; inserting a present peer replaces it.
class IdSpanMap {
 public:
  using Map = std::unordered_map<PeerID, CounterRange, PeerHash>;

  void insert(PeerID peer, CounterRange range) { map_[peer] = range; }
  std::optional<CounterRange> get(PeerID peer) const;
  bool contains(PeerID peer) const { return map_.count(peer) != 0; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  bool operator==(const IdSpanMap& o) const { return map_ == o.map_; }

  // A present range grows to cover the span; an absent peer gets the span's
  // covered interval.
  void extend_to_include_span(const IdSpan& span);

 private:
  Map map_;
};

// What one version has that another lacks (`ahead`) and the reverse.
struct VersionDiff {
  IdSpanMap ahead;
  IdSpanMap behind;
};

// The entries sit in a table that copies share by reference count: a copy
// costs no table, and a table is copied only when one of its holders writes
// to it. One write that moves a present peer's end is kept beside a shared
// table instead (a document's version moves by one peer per change while
// exports, calculators and callers keep the versions before). Entries keep
// the order the table gives them, the same order a copy taken at once and
// written in place would show.
class VersionVector {
 public:
  using Map = PeerCounterMap;

  VersionVector() = default;
  VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> entries);

  // Enters the map's entries one by one into a new vector.
  static VersionVector from_map(Map map);
  // From (peer, counter) pairs; a later pair for a peer replaces an earlier.
  template <typename It>
  static VersionVector from_iter(It first, It last) {
    VersionVector v;
    Map& m = v.own();
    if constexpr (std::forward_iterator<It>) {
      m.reserve(static_cast<size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) m[first->first] = first->second;
    return v;
  }

  // Iteration over (peer, end) pairs, in the table's order.
  class Iterator {
   public:
    using value_type = std::pair<const PeerID, Counter>;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    struct Arrow {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    Iterator() = default;
    value_type operator*() const {
      return {it_->first, owner_->pending_ && it_->first == owner_->pending_peer_ ? owner_->pending_end_ : it_->second};
    }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const Iterator& o) const { return it_ == o.it_; }

   private:
    friend class VersionVector;
    Iterator(const VersionVector* owner, Map::const_iterator it) : owner_(owner), it_(it) {}
    const VersionVector* owner_ = nullptr;
    Map::const_iterator it_{};
  };

  // ---- Plain map access ----
  std::optional<Counter> get(PeerID peer) const;
  // The peer's end, 0 when absent.
  Counter end_of(PeerID peer) const {
    const Counter* c = find(peer);
    return c ? *c : 0;
  }
  void insert(PeerID peer, Counter end);
  bool remove(PeerID peer);
  size_t size() const { return map_ ? map_->size() : 0; }
  bool empty() const { return size() == 0; }
  void clear() {
    map_.reset();
    pending_ = false;
  }
  Iterator begin() const { return map_ ? Iterator(this, map_->cbegin()) : Iterator(); }
  Iterator end() const { return map_ ? Iterator(this, map_->cend()) : Iterator(); }
  // Whether entering one more peer may make the table grow, which reorders
  // its entries.
  bool may_rehash_on_new_peer() const;

  // ---- Queries ----
  // id.peer present and id.counter below its end.
  bool includes_id(ID id) const {
    const Counter* c = find(id.peer);
    return c && id.counter < *c;
  }
  // less / equivalent / greater / unordered (concurrent); absent = 0.
  std::partial_ordering partial_compare(const VersionVector& other) const;
  // partial_compare is equivalent or greater.
  bool includes_vv(const VersionVector& other) const;
  // Equal ends for every peer, absent counting as 0.
  bool operator==(const VersionVector& other) const;
  // Atoms in exactly one of the two versions; summed in 64 bits so that
  // many peers near the counter limit cannot overflow the sum.
  int64_t distance(const VersionVector& other) const;
  // The part of span's covered interval this version holds, as [min, end).
  std::optional<CounterRange> intersect_span(const IdSpan& span) const;
  // Peers of both with the smaller end; ends of 0 left out.
  VersionVector intersection(const VersionVector& other) const;
  // For each (peer, t) of target: (peer, e..t) when this end e < t; a peer
  // absent here always yields (peer, 0..t), even for t = 0.
  std::vector<IdSpan> lacking_spans(const VersionVector& target) const;
  // peer -> o..e for each peer where other's end o is below this end e;
  // a peer absent from other maps to 0..e only when e > 0.
  IdSpanMap spans_not_in(const VersionVector& other) const;
  // The same spans, appended to `out`.
  void sub_spans(const VersionVector& other, std::vector<IdSpan>& out) const;
  // spans_not_in(other) followed by other.spans_not_in(*this).
  std::vector<IdSpan> spans_between(const VersionVector& other) const;
  // Atoms this version has beyond other (0 for peers where other is ahead).
  int64_t count_ahead(const VersionVector& other) const;
  // ahead: what this has and other lacks; behind: the reverse.
  VersionDiff diff(const VersionVector& other) const;
  // Every peer to 0..end, entries of 0 included.
  IdSpanMap to_span_map() const;
  // The peers where this and other can differ when both read one table:
  // those of their writes kept beside it (at most two); none when they do
  // not share a table. Comparing the ends of these peers then tells all.
  struct PeersApart {
    PeerID peers[2] = {0, 0};
    size_t n = 0;
  };
  std::optional<PeersApart> peers_apart(const VersionVector& other) const;

  // ---- Updates ----
  // Raises the peer's end; an absent peer is inserted only when end > 0.
  void insert_max(PeerID peer, Counter end);
  void include_id(ID id);
  void merge(const VersionVector& other);
  void merge_im(const ImVersionVector& other);
  void extend_to_include_span(const IdSpan& span);
  // A span from 0 removes the peer; else a present end above min drops to min.
  void shrink_to_exclude_span(const IdSpan& span);
  void extend_to_include_spans(const IdSpanMap& spans);
  void shrink_to_exclude_spans(const IdSpanMap& spans);

  // ---- Encoding ----
  std::vector<uint8_t> encode() const;
  void encode_to(std::vector<uint8_t>& out) const;
  // DecodeVersionVectorError on short input, a bad varint or a negative end.
  static Result<VersionVector> decode(std::span<const uint8_t> bytes);

  // "VersionVector({7: 3, 1: 2})"
  std::string debug_string() const;

 private:
  // The peer's end, or null when absent; valid until the next write.
  const Counter* find(PeerID peer) const {
    if (pending_ && peer == pending_peer_) return &pending_end_;
    if (!map_) return nullptr;
    auto it = map_->find(peer);
    return it == map_->end() ? nullptr : &it->second;
  }
  // Sets the end of a peer present in the table.
  void set_present(PeerID peer, Counter end);
  // Raises the peer's end to `end`, entering an absent peer.
  void raise(PeerID peer, Counter end);
  // The table, made this vector's own (a shared one is copied) with the
  // write kept beside it made.
  Map& own();

  std::shared_ptr<Map> map_;  // null while empty; never written while shared
  // A write to a present peer of a shared table, not made on the table.
  bool pending_ = false;
  PeerID pending_peer_ = 0;
  Counter pending_end_ = 0;
};

}  // namespace kelp

#endif  // KELP_VERSION_VERSION_VECTOR_H_
