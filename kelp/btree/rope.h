// Rope: UTF-8 text in a BTree of GapBuffer leaves (at most 128 bytes each).
//
// Positions are byte offsets and should lie on character boundaries; the
// rope does not check this (text cut inside a character renders as
// invalid UTF-8). The rope remembers the leaf of its last insertion with
// the byte position at which that leaf begins, so that typing on at the
// moving end of an insertion skips the descent from the root.
#ifndef KELP_BTREE_ROPE_H_
#define KELP_BTREE_ROPE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelp/btree/btree.h"
#include "kelp/btree/element.h"
#include "kelp/btree/gap_buffer.h"

namespace kelp {

// GapBuffer as a B-tree element: length and cache are bytes held; two
// buffers join (in place or side by side) when they hold at most 128 bytes
// together.
struct GapBufferElem : CountCacheOps<int64_t> {
  using Elem = GapBuffer;
  using Cache = int64_t;
  using CacheDiff = int64_t;

  static size_t rle_len(const GapBuffer& b) { return b.len(); }
  static bool try_insert(GapBuffer& b, size_t offset, GapBuffer& other) { return b.insert_buffer(offset, other); }
  static bool can_merge(const GapBuffer& left, const GapBuffer& right) {
    return left.len() + right.len() <= GapBuffer::kCapacity;
  }
  static void merge_right(GapBuffer& b, GapBuffer&& other) { b.append(other); }
  static void merge_left(GapBuffer& b, GapBuffer&& other) { b.prepend(other); }
  static GapBuffer split(GapBuffer& b, size_t offset) { return b.split_off(offset); }
  static int64_t leaf_cache(const GapBuffer& b) { return static_cast<int64_t>(b.len()); }
  static std::string elem_debug(const GapBuffer& b) { return b.debug_string(); }
};

class Rope {
 public:
  Rope() = default;

  // Bytes held.
  size_t len() const { return static_cast<size_t>(tree_.root_cache()); }
  // Inserts `text` so that it begins at byte `pos` (at most len()).
  void insert(size_t pos, std::string_view text);
  // Removes the `count` bytes from `pos` on (pos + count at most len()).
  void remove(size_t pos, size_t count);
  // The whole content.
  std::string to_string() const;
  // The tree's consistency check (fatal on a broken invariant).
  void check() const { tree_.check(); }
  // Writes the tree's balance report to stderr.
  void diagnose() const { tree_.diagnose_balance(); }
  // The tree itself, for inspection.
  const BTree<GapBufferElem>& tree() const { return tree_; }

 private:
  // The leaf that took the last edit and the byte position it begins at.
  struct CursorCache {
    LeafIndex leaf;
    uint64_t start = 0;
  };

  bool insert_in_cached_leaf(size_t pos, std::string_view text);

  BTree<GapBufferElem> tree_;
  std::optional<CursorCache> cursor_cache_;
};

}  // namespace kelp

#endif  // KELP_BTREE_ROPE_H_
