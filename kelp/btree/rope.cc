/*
 * Edits and reads text kept as a sequence of gap-buffer leaves in a B-tree. An insertion first
 * tries the remembered leaf; failing that, it descends from the root, remembers a leaf near the
 * position and hands the tree the text cut into leaf-sized pieces. A removal works leaf by leaf
 * and shares the same memory. Both depend on the remembered start staying the byte position of
 * that leaf's first byte.
 */
#include "kelp/btree/rope.h"

#include <algorithm>
#include <vector>

#include "kelp/btree/len_finder.h"
#include "kelp/common/debug.h"

namespace kelp {

namespace {

[[noreturn]] void out_of_range(size_t index, size_t len) {
  fatal("index " + std::to_string(index) + " out of range len=" + std::to_string(len));
}

// The text cut by bytes into consecutive 128-byte buffers, the last shorter.
std::vector<GapBuffer> pieces_of(std::string_view text) {
  std::vector<GapBuffer> out;
  // For 300 bytes this reserves 300 / 128 + 1 = 3 buffers, filled with 128, 128 and 44 bytes.
  out.reserve(text.size() / GapBuffer::kCapacity + 1);
  for (size_t at = 0; at < text.size(); at += GapBuffer::kCapacity) {
    out.push_back(GapBuffer::from_str(text.substr(at, GapBuffer::kCapacity)));
  }
  return out;
}

}  // namespace

// Needs a remembered leaf that starts at or before `pos`. False means the text is not in yet and
// the caller must take the descent, even though the leaf may have been split by then.
bool Rope::insert_in_cached_leaf(size_t pos, std::string_view text) {
  const GapBuffer* cached = tree_.get_elem(cursor_cache_->leaf);
  if (cached == nullptr) fatal("called `Option::unwrap()` on a `None` value: the rope's remembered leaf is gone");
  // A position equal to the leaf's end passes, so text can be appended to the leaf.
  if (pos > cursor_cache_->start + cached->len()) return false;
  size_t o = pos - cursor_cache_->start;
  bool inserted = false;
  auto [present, new_leaves] = tree_.update_leaf(cursor_cache_->leaf, [&](GapBuffer& b) {
    LeafUpdateResult<GapBuffer> r;
    r.changed = true;
    if (text.size() < b.gap_len()) {
      inserted = b.insert_bytes(o, text);
      return r;
    }
    // The text needs the whole gap or more: cut at the offset and put it on
    // whichever side has room.
    GapBuffer right = b.split_off(o);
    // With 100 bytes held and 40 to insert, offset 60 leaves 68 free on the left, which takes the
    // text; offset 90 leaves only 38, so the text goes in front of the 10 bytes on the right.
    if (text.size() < GapBuffer::kCapacity - o) {
      inserted = b.insert_bytes(o, text);
    } else {
      inserted = right.insert_bytes(0, text);
    }
    if (right.len() == 0) return r;
    // An empty left half must not stay behind as a leaf, so the right half takes its place.
    if (b.len() == 0) {
      b = right;
      return r;
    }
    r.first = right;
    return r;
  });
  if (!present) cursor_cache_.reset();
  return inserted;
}

void Rope::insert(size_t pos, std::string_view text) {
  if (pos > len()) out_of_range(pos, len());
  if (text.empty()) return;
  if (tree_.is_empty()) {
    for (GapBuffer& b : pieces_of(text)) tree_.push(std::move(b));
    return;
  }
  // The start is compared first because the helper computes the unsigned `pos - start`.
  if (cursor_cache_.has_value() && cursor_cache_->start <= pos && insert_in_cached_leaf(pos, text)) return;
  auto [found, q] = tree_.query<LenFinder<GapBufferElem>>(pos);
  std::optional<BTreeCursor> cursor;
  if (!found.has_value()) {
    cursor_cache_.reset();
  } else {
    cursor = found->cursor;
    if (found->cursor.offset > 0) {
      // A hit at offset 20 for position 300 means the leaf begins at 280.
      cursor_cache_ = CursorCache{found->cursor.leaf, pos - found->cursor.offset};
    } else if (!q.parent.has_value() || q.slot == 0) {
      cursor_cache_.reset();
    } else {
      // Offset 0 of a leaf: remember the leaf before it, whose end is `pos`.
      const InternalNode<GapBufferElem>* parent = tree_.get_internal(*q.parent);
      if (parent == nullptr) fatal("called `Option::unwrap()` on a `None` value: the query's parent is gone");
      const Child<GapBufferElem>& prev = parent->children[q.slot - 1];
      cursor_cache_ = CursorCache{LeafIndex::from_node(prev.index), pos - static_cast<uint64_t>(prev.cache)};
    }
  }
  tree_.insert_many_at_cursor(cursor, pieces_of(text));
}

void Rope::remove(size_t pos, size_t count) {
  // Comparing `count` with `len() - pos` avoids a sum that could wrap, and the first test keeps
  // that subtraction from going below zero.
  if (pos > len() || count > len() - pos) out_of_range(pos + count, len());
  while (count > 0) {
    LeafIndex leaf;
    uint64_t start;
    const GapBuffer* cached = cursor_cache_.has_value() ? tree_.get_elem(cursor_cache_->leaf) : nullptr;
    // Strictly below the end, unlike insertion: a removal needs a byte at `pos` itself.
    if (cached != nullptr && cursor_cache_->start <= pos && pos < cursor_cache_->start + cached->len()) {
      leaf = cursor_cache_->leaf;
      start = cursor_cache_->start;
    } else {
      // pos < len(): the query lands inside a leaf, offset below its length.
      BTreeCursor c = tree_.query<LenFinder<GapBufferElem>>(pos).first->cursor;
      leaf = c.leaf;
      start = pos - c.offset;
    }
    size_t o = pos - start;
    // At least one byte goes per round, so the loop ends. `pos` stays put because later bytes move
    // down to it: removing 50 at 150 from an 80-byte leaf starting at 100 takes 30, then 20 from
    // what follows.
    size_t n = std::min(count, tree_.get_elem(leaf)->len() - o);
    bool present = tree_
                       .update_leaf(leaf,
                                    [&](GapBuffer& b) {
                                      b.remove(o, n);
                                      return LeafUpdateResult<GapBuffer>{true, std::nullopt, std::nullopt};
                                    })
                       .first;
    if (present) {
      cursor_cache_ = CursorCache{leaf, start};
    } else {
      cursor_cache_.reset();
    }
    count -= n;
  }
}

std::string Rope::to_string() const {
  std::string out;
  out.reserve(len());
  auto it = tree_.iter();
  while (auto item = it.next()) {
    // The two slices lie on either side of the gap and must be appended in this order.
    auto [a, b] = item->elem->as_slices();
    out.append(a);
    out.append(b);
  }
  return out;
}

}  // namespace kelp
