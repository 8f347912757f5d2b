/*
 * Stores a version vector as a hash trie whose nodes are copied on write: insert and remove
 * rebuild only the nodes on the path to a peer and share the rest with earlier versions. Each
 * level takes five bits of the peer's hash to pick a slot, which holds an entry (datamap), a child
 * (nodemap) or nothing. The two arrays are packed, so each change to a bitmap goes with one to its
 * array at the position rank gives. Merging and comparing work peer by peer on top of get and
 * insert.
 */
#include "kelp/version/im_version_vector.h"

#include <bit>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"

namespace kelp {

namespace {

// Five bits pick one of 32 slots, one per bit of a uint32_t, and must agree with the mask 31 in
// slot_bit. Shifts run 0, 5, up to 60, where four bits of the hash are left.
constexpr unsigned kBits = 5;

uint32_t slot_bit(uint64_t hash, unsigned shift) { return uint32_t{1} << ((hash >> shift) & 31); }
// Position of `bit` among the set bits of `map`.
size_t rank(uint32_t map, uint32_t bit) { return static_cast<size_t>(std::popcount(map & (bit - 1))); }

}  // namespace

// Builds the smallest subtree holding both entries. Hashes 1 and 33 share slot 1 at shift 0, so
// that node gets a single child, where at shift 5 they part into slots 0 and 1.
ImVersionVector::NodePtr ImVersionVector::pair_node(Entry a, uint64_t ha, Entry b, uint64_t hb, unsigned shift) {
  // Distinct peers have distinct hashes, so they part before the bits run out.
  if (shift >= 64) fatal("internal error: entered unreachable code: peer hash collision");
  auto n = std::make_shared<Node>();
  uint32_t ba = slot_bit(ha, shift), bb = slot_bit(hb, shift);
  if (ba != bb) {
    n->datamap = ba | bb;
    // Entries lie in the order of their slot bits, as rank expects.
    if (ba < bb) {
      n->data = {a, b};
    } else {
      n->data = {b, a};
    }
  } else {
    n->nodemap = ba;
    n->children.push_back(pair_node(a, ha, b, hb, shift + kBits));
  }
  return n;
}

ImVersionVector::NodePtr ImVersionVector::insert_in(const Node* n, unsigned shift, uint64_t hash, Entry e,
                                                    bool& added) {
  // The node is copied even when the peer is already present, so holders of the old root keep
  // their version.
  auto copy = n ? std::make_shared<Node>(*n) : std::make_shared<Node>();
  uint32_t bit = slot_bit(hash, shift);
  if (copy->datamap & bit) {
    size_t r = rank(copy->datamap, bit);
    // A copy, because the entry is erased from the array before pair_node needs it.
    Entry old = copy->data[r];
    if (old.peer == e.peer) {
      copy->data[r].counter = e.counter;
      return copy;
    }
    // Two peers now share this slot, so the old entry moves down into a child with the new one,
    // and the slot's bit passes from datamap to nodemap.
    copy->data.erase(copy->data.begin() + static_cast<ptrdiff_t>(r));
    copy->datamap &= ~bit;
    NodePtr child = pair_node(old, hash_peer(old.peer), e, hash, shift + kBits);
    copy->children.insert(copy->children.begin() + static_cast<ptrdiff_t>(rank(copy->nodemap, bit)), child);
    copy->nodemap |= bit;
    added = true;
  } else if (copy->nodemap & bit) {
    size_t r = rank(copy->nodemap, bit);
    copy->children[r] = insert_in(copy->children[r].get(), shift + kBits, hash, e, added);
  } else {
    copy->data.insert(copy->data.begin() + static_cast<ptrdiff_t>(rank(copy->datamap, bit)), e);
    copy->datamap |= bit;
    added = true;
  }
  return copy;
}

ImVersionVector::NodePtr ImVersionVector::remove_in(const NodePtr& n, unsigned shift, uint64_t hash, PeerID peer,
                                                    bool& removed) {
  uint32_t bit = slot_bit(hash, shift);
  std::shared_ptr<Node> copy;
  if (n->datamap & bit) {
    size_t r = rank(n->datamap, bit);
    // The slot belongs to another peer, so this one is absent; returning n itself leaves the path
    // uncopied.
    if (n->data[r].peer != peer) return n;
    copy = std::make_shared<Node>(*n);
    copy->data.erase(copy->data.begin() + static_cast<ptrdiff_t>(r));
    copy->datamap &= ~bit;
    removed = true;
  } else if (n->nodemap & bit) {
    size_t r = rank(n->nodemap, bit);
    NodePtr child = remove_in(n->children[r], shift + kBits, hash, peer, removed);
    if (!removed) return n;
    copy = std::make_shared<Node>(*n);
    if (!child) {
      copy->children.erase(copy->children.begin() + static_cast<ptrdiff_t>(r));
      copy->nodemap &= ~bit;
    } else if (child->children.empty() && child->data.size() == 1) {
      // A child left with one entry folds back into this node.
      copy->children.erase(copy->children.begin() + static_cast<ptrdiff_t>(r));
      copy->nodemap &= ~bit;
      copy->data.insert(copy->data.begin() + static_cast<ptrdiff_t>(rank(copy->datamap, bit)), child->data[0]);
      copy->datamap |= bit;
    } else {
      copy->children[r] = child;
    }
  } else {
    return n;
  }
  // Null stands for an empty subtree; at the top it leaves root_ null, which get and remove
  // accept.
  if (copy->data.empty() && copy->children.empty()) return nullptr;
  return copy;
}

ImVersionVector ImVersionVector::from_vv(const VersionVector& vv) {
  ImVersionVector out;
  for (const auto& [peer, counter] : vv) out.insert(peer, counter);
  return out;
}

VersionVector ImVersionVector::to_vv() const {
  VersionVector v;
  for_each([&](PeerID peer, Counter c) { v.insert(peer, c); });
  return v;
}

std::optional<Counter> ImVersionVector::get(PeerID peer) const {
  uint64_t hash = hash_peer(peer);
  const Node* n = root_.get();
  for (unsigned shift = 0; n != nullptr && shift < 64; shift += kBits) {
    uint32_t bit = slot_bit(hash, shift);
    if (n->datamap & bit) {
      const Entry& e = n->data[rank(n->datamap, bit)];
      if (e.peer == peer) return e.counter;
      // No need to look deeper: had both peers been inserted, the slot would hold a child instead
      // of an entry.
      return std::nullopt;
    }
    if (!(n->nodemap & bit)) return std::nullopt;
    n = n->children[rank(n->nodemap, bit)].get();
  }
  return std::nullopt;
}

void ImVersionVector::insert(PeerID peer, Counter end) {
  bool added = false;
  // Sets the end even when it is lower than the one held; callers that must not go back compare
  // first. size_ grows only for a new peer.
  root_ = insert_in(root_.get(), 0, hash_peer(peer), Entry{peer, end}, added);
  if (added) ++size_;
}

bool ImVersionVector::remove(PeerID peer) {
  if (!root_) return false;
  bool removed = false;
  root_ = remove_in(root_, 0, hash_peer(peer), peer, removed);
  if (removed) --size_;
  return removed;
}

void ImVersionVector::insert_max(PeerID peer, Counter end) {
  std::optional<Counter> cur = get(peer);
  // An absent peer counts as 0 here, so an end of 0 or less adds no entry.
  if (cur ? end > *cur : end > 0) insert(peer, end);
}

void ImVersionVector::merge(const ImVersionVector& other) {
  if (empty()) {
    *this = other;
    return;
  }
  other.for_each([&](PeerID peer, Counter c) {
    // Unlike in insert_max, an absent peer is stored whatever its end, 0 included.
    std::optional<Counter> cur = get(peer);
    if (!cur || *cur < c) insert(peer, c);
  });
}

void ImVersionVector::merge_vv(const VersionVector& other) {
  for (const auto& [peer, c] : other) {
    std::optional<Counter> cur = get(peer);
    if (!cur || *cur < c) insert(peer, c);
  }
}

void ImVersionVector::include_id(ID id) {
  // Ends are exclusive: including 4@7 sets peer 7 to 5. The addition saturates so that the largest
  // counter does not overflow.
  Counter end = saturating_add(id.counter, 1);
  std::optional<Counter> cur = get(id.peer);
  if (!cur || *cur < end) insert(id.peer, end);
}

bool ImVersionVector::includes_id(ID id) const {
  std::optional<Counter> cur = get(id.peer);
  return cur && id.counter < *cur;
}

std::partial_ordering ImVersionVector::partial_cmp(const ImVersionVector& other) const {
  if (ptr_eq(other)) return std::partial_ordering::equivalent;
  bool equal = true, self_covers = true, other_covers = true;
  // Settles the peers other holds; an end of 0 there counts the same as an absent peer.
  other.for_each([&](PeerID peer, Counter o) {
    std::optional<Counter> e = get(peer);
    if (e) {
      if (*e != o) equal = false;
      if (*e < o) self_covers = false;
      if (o < *e) other_covers = false;
    } else if (o > 0) {
      equal = false;
      self_covers = false;
    }
  });
  // Only peers missing from other are left to judge. {1: 3, 2: 1} against {1: 2} clears
  // other_covers and gives greater; {1: 3} against {2: 1} clears both flags and gives unordered.
  for_each([&](PeerID peer, Counter e) {
    if (!other.get(peer) && e > 0) {
      equal = false;
      other_covers = false;
    }
  });
  // Tested first, since equal versions also leave both cover flags true.
  if (equal) return std::partial_ordering::equivalent;
  if (self_covers) return std::partial_ordering::greater;
  if (other_covers) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

bool ImVersionVector::operator==(const ImVersionVector& other) const {
  if (ptr_eq(other)) return true;
  bool eq = true;
  for_each([&](PeerID peer, Counter c) {
    if (eq && other.end_of(peer) != c) eq = false;
  });
  if (!eq) return false;
  // The first pass sees only this side's peers; {1: 3} against {1: 3, 2: 4} differs only in this
  // one.
  other.for_each([&](PeerID peer, Counter c) {
    if (eq && end_of(peer) != c) eq = false;
  });
  return eq;
}

std::vector<uint8_t> ImVersionVector::encode() const {
  std::vector<uint8_t> out;
  // Only a starting capacity; longer encodings make the vector grow.
  out.reserve(1 + size_ * 6);
  write_uleb128(out, size_);
  for_each([&](PeerID peer, Counter c) {
    write_uleb128(out, peer);
    write_zigzag32(out, c);
  });
  return out;
}

Result<ImVersionVector> ImVersionVector::decode(std::span<const uint8_t> bytes) {
  // Reads through VersionVector's decoder, so encode must keep to a layout it accepts. A failure
  // there is returned as is.
  KELP_ASSIGN_OR_RETURN(VersionVector vv, VersionVector::decode(bytes));
  return from_vv(vv);
}

std::string ImVersionVector::debug_string() const {
  std::string s = "ImVersionVector({";
  bool first = true;
  for_each([&](PeerID peer, Counter c) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(peer) + ": " + std::to_string(c);
  });
  s += "})";
  return s;
}

}  // namespace kelp
