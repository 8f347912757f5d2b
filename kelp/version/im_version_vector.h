// ImVersionVector: a version vector in a persistent, structurally shared
// map, so that the op log can keep one per node of its causal graph.
//
// The map is a hash array mapped trie over the peer hash: each node holds up
// to 32 slots selected by 5 bits of the hash, each slot either an entry or a
// child node (two bitmaps say which). A copy shares the root; an update
// copies only the nodes on its path. The peer hash is a bijection on 64 bits
// (an odd multiplier, then a rotation), so two peers never share all hash
// bits and no collision lists are needed; the trie is at most 13 levels deep.
//
// Nodes are immutable once shared and counted atomically, so copies may be
// handed to other threads. The compact encoding is that of VersionVector.
#ifndef KELP_VERSION_IM_VERSION_VECTOR_H_
#define KELP_VERSION_IM_VERSION_VECTOR_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class ImVersionVector {
 public:
  ImVersionVector() = default;

  static ImVersionVector from_vv(const VersionVector& vv);
  VersionVector to_vv() const;

  std::optional<Counter> get(PeerID peer) const;
  // The peer's end, 0 when absent.
  Counter end_of(PeerID peer) const { return get(peer).value_or(0); }
  // Sets the peer's end, replacing any earlier one.
  void insert(PeerID peer, Counter end);
  // A copy with the peer's end set; this vector is left as it was.
  ImVersionVector with(PeerID peer, Counter end) const {
    ImVersionVector out = *this;
    out.insert(peer, end);
    return out;
  }
  // Removes the peer; false when it was absent.
  bool remove(PeerID peer);
  // Raises the peer's end; an absent peer is inserted only when end > 0.
  void insert_max(PeerID peer, Counter end);
  // Per-peer maximum with other.
  void merge(const ImVersionVector& other);
  void merge_vv(const VersionVector& other);
  // The peer's end becomes at least id.counter + 1.
  void include_id(ID id);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(peer, end) for every entry, in trie order.
  template <typename F>
  void for_each(F&& f) const {
    if (root_) for_each_in(*root_, f);
  }

  // The comparison of VersionVector::partial_compare; absent = 0.
  std::partial_ordering partial_cmp(const ImVersionVector& other) const;
  // Equal ends for every peer, absent counting as 0.
  bool operator==(const ImVersionVector& other) const;
  bool includes_id(ID id) const;

  std::vector<uint8_t> encode() const;
  static Result<ImVersionVector> decode(std::span<const uint8_t> bytes);

  // "ImVersionVector({7: 3})"
  std::string debug_string() const;

  // Whether two vectors share one root (a cheap identity test).
  bool ptr_eq(const ImVersionVector& o) const { return root_ == o.root_; }

 private:
  struct Entry {
    PeerID peer;
    Counter counter;
  };
  struct Node {
    uint32_t datamap = 0;                               // slots holding an entry
    uint32_t nodemap = 0;                               // slots holding a child
    std::vector<Entry> data;                            // by slot order
    std::vector<std::shared_ptr<const Node>> children;  // by slot order
  };
  using NodePtr = std::shared_ptr<const Node>;

  template <typename F>
  static void for_each_in(const Node& n, F& f) {
    for (const Entry& e : n.data) f(e.peer, e.counter);
    for (const NodePtr& c : n.children) for_each_in(*c, f);
  }

  static NodePtr insert_in(const Node* n, unsigned shift, uint64_t hash, Entry e, bool& added);
  static NodePtr remove_in(const NodePtr& n, unsigned shift, uint64_t hash, PeerID peer, bool& removed);
  static NodePtr pair_node(Entry a, uint64_t ha, Entry b, uint64_t hb, unsigned shift);

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_VERSION_IM_VERSION_VECTOR_H_
