// The ordered children of one tree parent: each child with its
// NodePosition, kept in a sorted array while a parent has at most 16
// children and in sorted chunks from the 17th on; a parent never goes back
// to the array. The chunks are short sorted arrays in order, found by a
// binary search over their last positions (kept in an array of their
// own); a Fenwick tree over their sizes turns an index into a chunk and
// back. A child is found by its position
// (the one its parent's list holds it under), so no table of ids is kept.
#ifndef KELP_INTERNAL_STATE_TREE_CHILDREN_H_
#define KELP_INTERNAL_STATE_TREE_CHILDREN_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/common/id.h"
#include "kelp/fractional_index/fractional_index.h"

namespace kelp {

// A child's place among its siblings: its fractional index, ties broken by
// the Lamport time, then the peer, of the op that placed it.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;

  friend bool operator==(const NodePosition&, const NodePosition&) = default;
  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
    if (auto c = a.position <=> b.position; c != 0) return c;
    if (auto c = a.idlp.lamport <=> b.idlp.lamport; c != 0) return c;
    return a.idlp.peer <=> b.idlp.peer;
  }
};

struct ChildEntry {
  NodePosition pos;
  TreeID id;
};

// The children of one parent, or of one chunk, in order. An entry holds no
// pointer into itself (a key's inline bytes or its shared buffer's two
// pointers, and plain ids), so entries move as bytes: a shift is one
// memmove, not one move per entry. The first kInline entries live inside
// the array: a parent with few children needs no allocation.
class ChildArray {
 public:
  static constexpr uint32_t kInline = 2;

  ChildArray() noexcept = default;
  ChildArray(const ChildArray& o);
  ChildArray(ChildArray&& o) noexcept { take(o); }
  ChildArray& operator=(const ChildArray& o);
  ChildArray& operator=(ChildArray&& o) noexcept {
    if (this != &o) {
      destroy();
      take(o);
    }
    return *this;
  }
  ~ChildArray() { destroy(); }

  ChildEntry* begin() { return data(); }
  ChildEntry* end() { return data() + size_; }
  const ChildEntry* begin() const { return data(); }
  const ChildEntry* end() const { return data() + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  ChildEntry& operator[](size_t i) { return data()[i]; }
  const ChildEntry& operator[](size_t i) const { return data()[i]; }
  ChildEntry& back() { return data()[size_ - 1]; }
  const ChildEntry& back() const { return data()[size_ - 1]; }

  void reserve(size_t n);
  // Puts `e` before the entry at `i` (i <= size).
  void insert(size_t i, ChildEntry&& e);
  void push_back(ChildEntry&& e) { insert(size_, std::move(e)); }
  void erase(size_t i);
  // Appends moved-from copies of [first, last) (entries this array does not
  // hold).
  void append_moved(ChildEntry* first, ChildEntry* last);
  // Moves the entries from index `from` on to the end of `out`.
  void move_tail_to(size_t from, ChildArray& out);

 private:
  ChildEntry* data() { return heap_ ? heap_ : reinterpret_cast<ChildEntry*>(inline_); }
  const ChildEntry* data() const { return heap_ ? heap_ : reinterpret_cast<const ChildEntry*>(inline_); }
  void take(ChildArray& o) noexcept;
  void destroy() noexcept;

  ChildEntry* heap_ = nullptr;  // null while the entries are inline
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  alignas(ChildEntry) unsigned char inline_[sizeof(ChildEntry) * kInline];
};

class ChildrenList {
 public:
  static constexpr size_t kArrayMax = 16;

  ChildrenList() = default;
  ChildrenList(ChildrenList&&) noexcept = default;
  ChildrenList& operator=(ChildrenList&&) noexcept = default;
  ChildrenList clone() const;
  // Makes this list, which must be empty, the children given in ascending
  // order, moved out of `entries`, built in place: the array form for at
  // most kArrayMax, else the chunked form. False, with nothing changed,
  // when they do not ascend strictly.
  bool assign_sorted(std::span<ChildEntry> entries);

  size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_chunked() const { return chunks_ != nullptr; }

  // Puts the child at its sorted place; an equal position is a fatal stop.
  void insert(NodePosition pos, TreeID id);
  // Appends a child that sorts after the last one; false (nothing changed)
  // when it does not.
  bool try_append_sorted(NodePosition pos, TreeID id);
  // Removes the child `id` listed at `pos`; an absent child changes
  // nothing.
  void remove(const NodePosition& pos, TreeID id);
  // Puts the child at `index`, where the caller found it sorts (between the
  // children at index - 1 and index); past the end is a fatal stop.
  void insert_at(uint64_t index, NodePosition pos, TreeID id);
  // Removes the child at `index`; past the end changes nothing.
  void remove_at(uint64_t index);

  // The child at `index`, none at or past the end.
  const ChildEntry* at(uint64_t index) const;
  // The index of child `id` listed at `pos`; none when it is not listed.
  std::optional<uint64_t> index_of(const NodePosition& pos, TreeID id) const;
  // How many children sort before `pos`.
  uint64_t index_for_position(const NodePosition& pos) const;
  // f(entry) for each child in order.
  template <typename F>
  void for_each(F&& f) const {
    if (const Array* a = array()) {
      for (const ChildEntry& e : *a) f(e);
      return;
    }
    for (const Array& c : chunks().chunks) {
      for (const ChildEntry& e : c) f(e);
    }
  }

 private:
  using Array = ChildArray;
  struct Chunks {
    static constexpr size_t kMax = 32;   // a fuller chunk splits in two
    static constexpr size_t kFill = 24;  // the size of chunks built at once
    std::vector<Array> chunks;           // each non-empty
    // Each chunk's last position, side by side: the search for a chunk
    // reads this one array, not every probed chunk's storage. An entry
    // only has to separate its chunk from the next: a removal may leave it
    // above its chunk's last child, and the final chunk's is never read
    // (what sorts after every other chunk goes there).
    std::vector<NodePosition> lasts;
    std::vector<uint32_t> fenwick;  // 1-based over the chunk sizes
    size_t size = 0;

    // The first chunk whose last child is at least `pos` (the last chunk
    // when none is).
    size_t chunk_for(const NodePosition& pos) const;
    // Children in the chunks before chunk `c`.
    uint64_t before(size_t c) const;
    // The chunk holding `index` (< size) and the index inside it.
    std::pair<size_t, size_t> locate(uint64_t index) const;
    void add(size_t c, int delta);
    void rebuild();
    // After chunk c gained a child: the counts, and a split when too full.
    void grew(size_t c);
    // After chunk c lost a child: the counts, and the chunk dropped when
    // empty.
    void shrank(size_t c);
    // After chunk c changed (it is non-empty).
    void sync_last(size_t c) { lasts[c] = chunks[c].back().pos; }
    // Where child `id` at `pos` is; none when not listed.
    std::optional<std::pair<size_t, size_t>> find(const NodePosition& pos, TreeID id) const;
  };
  void convert_to_chunks();
  Chunks& chunks() { return *chunks_; }
  const Chunks& chunks() const { return *chunks_; }
  // The array form, null when chunked.
  Array* array() { return chunks_ ? nullptr : &array_; }
  const Array* array() const { return chunks_ ? nullptr : &array_; }

  // The chunked form behind a pointer: most parents have a few children,
  // and an array-form list stays small. The pointer comes first, so that
  // telling the forms apart, the size and the first child share a line.
  std::unique_ptr<Chunks> chunks_;
  Array array_;  // empty while chunked
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_TREE_CHILDREN_H_
