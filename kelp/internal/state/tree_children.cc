/*
 * Keeps one parent's children in position order, in a single flat array until it outgrows
 * kArrayMax and then in a row of chunks. A search by position picks a chunk through lasts and
 * bisects inside it; a search by index descends a Fenwick tree of chunk sizes. An insert or
 * removal changes the chunk's array first and then calls grew or shrank, which update the counts
 * and split an overfull chunk or drop an empty one, while appending does its own bookkeeping.
 * Arrays shift entries as raw bytes, so their size alone says which slots hold live entries.
 */
#include "kelp/internal/state/tree_children.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelp {

namespace {

bool pos_less(const ChildEntry& e, const NodePosition& p) { return e.pos < p; }

// Moves n entries as bytes; the ones at `from` are gone afterwards.
void relocate(ChildEntry* to, ChildEntry* from, size_t n) {
  // Most shifts are at the end of a short list: nothing to move.
  if (n == 0) return;
  // The ranges may overlap, hence memmove. No constructor or destructor runs, so an entry must not
  // point into itself, and the caller must treat the old slots as raw memory.
  std::memmove(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(ChildEntry));
}

}  // namespace

ChildArray::ChildArray(const ChildArray& o) {
  reserve(o.size_);
  for (const ChildEntry& e : o) new (data() + size_++) ChildEntry(e);
}

ChildArray& ChildArray::operator=(const ChildArray& o) {
  // The copy is complete before this array gives up its entries, so a failed allocation leaves it
  // unchanged.
  if (this != &o) *this = ChildArray(o);
  return *this;
}

void ChildArray::take(ChildArray& o) noexcept {
  size_ = o.size_;
  cap_ = o.cap_;
  heap_ = o.heap_;
  // The whole inline buffer: a fixed size copies in a few moves, no call.
  if (!heap_) std::memcpy(inline_, o.inline_, sizeof inline_);
  // The entries now belong to this array; o must end up empty or its destructor would destroy them
  // a second time.
  o.heap_ = nullptr;
  o.size_ = 0;
  o.cap_ = kInline;
}

void ChildArray::destroy() noexcept {
  std::destroy_n(data(), size_);
  if (heap_) ::operator delete(static_cast<void*>(heap_));
  heap_ = nullptr;
  size_ = 0;
  cap_ = kInline;
}

// Sets the capacity to exactly n, with no slack; insert does the doubling. The old block is freed
// without destroying entries, since they live on in the new one.
void ChildArray::reserve(size_t n) {
  if (n <= cap_) return;
  auto* fresh = static_cast<ChildEntry*>(::operator new(n * sizeof(ChildEntry)));
  relocate(fresh, data(), size_);
  if (heap_) ::operator delete(static_cast<void*>(heap_));
  heap_ = fresh;
  cap_ = static_cast<uint32_t>(n);
}

// Needs i <= size_, and e must lie outside this array because growing or shifting would pull it
// away. The gap at i is raw memory, so the entry is constructed there, not assigned.
void ChildArray::insert(size_t i, ChildEntry&& e) {
  if (size_ == cap_) reserve(std::max<size_t>(4, size_t{cap_} * 2));
  ChildEntry* d = data();
  relocate(d + i + 1, d + i, size_ - i);
  new (d + i) ChildEntry(std::move(e));
  ++size_;
}

void ChildArray::erase(size_t i) {
  ChildEntry* d = data();
  std::destroy_at(d + i);
  // Slot i is already destroyed, so the tail's bytes may overwrite it; the vacated last slot is
  // dropped by the smaller size.
  relocate(d + i, d + i + 1, size_ - i - 1);
  --size_;
}

// Unlike relocate, this leaves moved-from entries behind that their owner still has to destroy.
void ChildArray::append_moved(ChildEntry* first, ChildEntry* last) {
  reserve(size_ + static_cast<size_t>(last - first));
  for (; first != last; ++first) new (data() + size_++) ChildEntry(std::move(*first));
}

void ChildArray::move_tail_to(size_t from, ChildArray& out) {
  const size_t n = size_ - from;
  out.reserve(out.size_ + n);
  relocate(out.data() + out.size_, data() + from, n);
  out.size_ += static_cast<uint32_t>(n);
  // Cutting the size is what hands the tail over: those entries are now destroyed by out.
  size_ = static_cast<uint32_t>(from);
}

// Picks the first chunk whose lasts entry is not below pos. Beyond them all the final chunk is the
// answer, so its own entry may lag behind. Needs at least one chunk, or the subtraction wraps.
size_t ChildrenList::Chunks::chunk_for(const NodePosition& pos) const {
  auto it = std::partition_point(lasts.begin(), lasts.end(), [&](const NodePosition& last) { return last < pos; });
  if (it == lasts.end()) return chunks.size() - 1;
  return static_cast<size_t>(it - lasts.begin());
}

// Sums the sizes of chunks 0 to c - 1 by clearing the lowest set bit each time: for c = 6 it adds
// fenwick[6] (chunks 4 and 5) and fenwick[4] (chunks 0 to 3).
uint64_t ChildrenList::Chunks::before(size_t c) const {
  uint64_t n = 0;
  for (size_t i = c; i > 0; i -= i & (~i + 1)) n += fenwick[i];
  return n;
}

// Needs index < size. With chunk sizes 3, 2, 4 and index 5, step 2 takes fenwick[2] = 5 and leaves
// 0, step 1 is refused, and the result is chunk 2, offset 0.
std::pair<size_t, size_t> ChildrenList::Chunks::locate(uint64_t index) const {
  // Descends the Fenwick tree: the last chunk whose predecessors hold at
  // most `index` children.
  size_t c = 0;
  size_t step = 1;
  while (step * 2 <= chunks.size()) step *= 2;
  for (; step > 0; step /= 2) {
    if (c + step <= chunks.size() && fenwick[c + step] <= index) {
      c += step;
      index -= fenwick[c];
    }
  }
  return {c, static_cast<size_t>(index)};
}

// The tree is one-based, so chunk c starts at c + 1; each step goes to the next node that covers
// it.
void ChildrenList::Chunks::add(size_t c, int delta) {
  for (size_t i = c + 1; i < fenwick.size(); i += i & (~i + 1)) {
    fenwick[i] = static_cast<uint32_t>(static_cast<int64_t>(fenwick[i]) + delta);
  }
}

void ChildrenList::Chunks::rebuild() {
  fenwick.assign(chunks.size() + 1, 0);
  for (size_t i = 1; i <= chunks.size(); ++i) {
    fenwick[i] += static_cast<uint32_t>(chunks[i - 1].size());
    // Each node passes its finished sum to its parent, so the build is one linear pass.
    size_t up = i + (i & (~i + 1));
    if (up <= chunks.size()) fenwick[up] += fenwick[i];
  }
}

std::optional<std::pair<size_t, size_t>> ChildrenList::Chunks::find(const NodePosition& pos, TreeID id) const {
  if (chunks.empty()) return std::nullopt;
  const size_t c = chunk_for(pos);
  const Array& a = chunks[c];
  const ChildEntry* at = std::lower_bound(a.begin(), a.end(), pos, pos_less);
  // Insert refuses equal positions, so the first entry not below pos is the only candidate; a
  // different id there counts as not found.
  if (at != a.end() && at->pos == pos && at->id == id) return std::make_pair(c, static_cast<size_t>(at - a.begin()));
  return std::nullopt;
}

ChildrenList ChildrenList::clone() const {
  ChildrenList out;
  if (const Array* a = array()) {
    out.array_ = *a;
    return out;
  }
  out.chunks_ = std::make_unique<Chunks>(chunks());
  return out;
}

bool ChildrenList::assign_sorted(std::span<ChildEntry> entries) {
  if (!empty()) fatal("assertion failed: assign_sorted on a children list with children");
  // Checked before anything moves, so a false return leaves entries untouched. Equal positions
  // fail too.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].pos < entries[i].pos)) return false;
  }
  if (entries.size() <= kArrayMax) {
    chunks_.reset();
    array_.append_moved(entries.data(), entries.data() + entries.size());
    return true;
  }
  auto t = std::make_unique<Chunks>();
  t->chunks.reserve((entries.size() + Chunks::kFill - 1) / Chunks::kFill);
  for (size_t i = 0; i < entries.size(); i += Chunks::kFill) {
    Array& c = t->chunks.emplace_back();
    // Filled up to kFill but given room for kMax, so later inserts need not reallocate at once.
    c.reserve(Chunks::kMax);
    c.append_moved(entries.data() + i, entries.data() + std::min(entries.size(), i + Chunks::kFill));
    t->lasts.push_back(c.back().pos);
  }
  t->size = entries.size();
  t->rebuild();
  chunks_ = std::move(t);
  return true;
}

size_t ChildrenList::size() const {
  if (const Array* a = array()) return a->size();
  return chunks().size;
}

// The whole array becomes the first chunk, and an empty one gives no chunk at all. Callers then
// carry on with the chunked path.
void ChildrenList::convert_to_chunks() {
  Array* a = array();
  if (!a) fatal("convert_to_chunks on a chunked children list");
  auto t = std::make_unique<Chunks>();
  t->size = a->size();
  if (!a->empty()) {
    a->reserve(Chunks::kMax);
    t->chunks.push_back(std::move(*a));
    t->lasts.push_back(t->chunks.back().back().pos);
  }
  t->rebuild();
  chunks_ = std::move(t);
}

void ChildrenList::insert(NodePosition pos, TreeID id) {
  if (Array* a = array()) {
    if (a->size() >= kArrayMax) {
      convert_to_chunks();
    } else {
      // The first child above pos marks the slot; a child with an equal position would stand right
      // before it.
      const ChildEntry* at = std::upper_bound(a->begin(), a->end(), pos,
                                              [](const NodePosition& p, const ChildEntry& e) { return p < e.pos; });
      if (at != a->begin() && std::prev(at)->pos == pos) {
        fatal("assertion failed: two children of one parent with equal positions");
      }
      a->insert(static_cast<size_t>(at - a->begin()), ChildEntry{std::move(pos), id});
      return;
    }
  }
  Chunks& t = chunks();
  // Removing every child leaves a chunked list with no chunks, where chunk_for cannot be used.
  if (t.chunks.empty()) {
    t.chunks.emplace_back().reserve(Chunks::kMax);
    t.chunks.back().push_back(ChildEntry{std::move(pos), id});
    t.lasts.push_back(t.chunks.back().back().pos);
    t.size = 1;
    t.rebuild();
    return;
  }
  const size_t c = t.chunk_for(pos);
  Array& a = t.chunks[c];
  const ChildEntry* at =
      std::upper_bound(a.begin(), a.end(), pos, [](const NodePosition& p, const ChildEntry& e) { return p < e.pos; });
  if (at != a.begin() && std::prev(at)->pos == pos) {
    fatal("assertion failed: two children of one parent with equal positions");
  }
  a.insert(static_cast<size_t>(at - a.begin()), ChildEntry{std::move(pos), id});
  // lasts needs no change here: pos is at most the entry of a chunk before the final one, and the
  // final entry may lag.
  t.grew(c);
}

void ChildrenList::Chunks::grew(size_t c) {
  Array& a = chunks[c];
  ++size;
  if (a.size() <= kMax) {
    add(c, 1);
    return;
  }
  // Split in two halves; the chunk indexes after it shift.
  Array upper;
  upper.reserve(Chunks::kMax);
  // Called after the insert, so the chunk is over kMax here. Of 9 entries 4 stay and 5 move.
  // Inserting into chunks may then move the arrays, so a is not used again.
  a.move_tail_to(a.size() / 2, upper);
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(upper));
  lasts.insert(lasts.begin() + static_cast<std::ptrdiff_t>(c + 1), chunks[c + 1].back().pos);
  sync_last(c);
  rebuild();
}

// A chunk that lost its last child keeps its old lasts entry, which is now too high but still
// below the next chunk. An emptied chunk must go, since other code reads its last child.
void ChildrenList::Chunks::shrank(size_t c) {
  --size;
  if (!chunks[c].empty()) {
    add(c, -1);
    return;
  }
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
  lasts.erase(lasts.begin() + static_cast<std::ptrdiff_t>(c));
  rebuild();
}

bool ChildrenList::try_append_sorted(NodePosition pos, TreeID id) {
  if (Array* a = array()) {
    if (!a->empty() && !(a->back().pos < pos)) return false;
    if (a->size() < kArrayMax) {
      a->push_back(ChildEntry{std::move(pos), id});
      return true;
    }
    convert_to_chunks();
  }
  Chunks& t = chunks();
  // Compares with the real last child, because the final lasts entry can be out of date. A refusal
  // changes nothing.
  if (!t.chunks.empty() && !(t.chunks.back().back().pos < pos)) return false;
  if (t.chunks.empty() || t.chunks.back().size() >= Chunks::kMax) {
    // The final chunk's entry is read from now on.
    if (!t.chunks.empty()) t.sync_last(t.chunks.size() - 1);
    t.chunks.emplace_back().reserve(Chunks::kMax);
    t.chunks.back().push_back(ChildEntry{std::move(pos), id});
    t.lasts.push_back(t.chunks.back().back().pos);
    ++t.size;
    t.rebuild();
    return true;
  }
  // lasts is left behind on purpose: chunk_for sends larger positions to the final chunk anyway.
  t.chunks.back().push_back(ChildEntry{std::move(pos), id});
  ++t.size;
  t.add(t.chunks.size() - 1, 1);
  return true;
}

void ChildrenList::remove(const NodePosition& pos, TreeID id) {
  if (Array* a = array()) {
    const ChildEntry* at = std::find_if(a->begin(), a->end(), [&](const ChildEntry& e) { return e.id == id; });
    if (at != a->end() && at->pos == pos) a->erase(static_cast<size_t>(at - a->begin()));
    return;
  }
  Chunks& t = chunks();
  std::optional<std::pair<size_t, size_t>> at = t.find(pos, id);
  if (!at) return;
  auto [c, i] = *at;
  t.chunks[c].erase(i);
  t.shrank(c);
}

// pos must sort between the children at index - 1 and index; only an append to a chunked list
// checks this, and a misplaced child would break later binary searches.
void ChildrenList::insert_at(uint64_t index, NodePosition pos, TreeID id) {
  if (Array* a = array()) {
    if (a->size() < kArrayMax) {
      if (index > a->size()) fatal("assertion failed: a child placed past the end of its siblings");
      a->insert(index, ChildEntry{std::move(pos), id});
      return;
    }
    convert_to_chunks();
  }
  Chunks& t = chunks();
  if (index > t.size) fatal("assertion failed: a child placed past the end of its siblings");
  if (t.chunks.empty() || index == t.size) {
    // At the end: the search by position finds the final chunk.
    if (!try_append_sorted(std::move(pos), id)) fatal("assertion failed: a child placed out of order");
    return;
  }
  auto [c, i] = t.locate(index);
  // First in its chunk: the previous chunk's entry must stay below it, as
  // its last child is.
  if (i == 0 && c > 0) t.sync_last(c - 1);
  t.chunks[c].insert(i, ChildEntry{std::move(pos), id});
  t.grew(c);
}

void ChildrenList::remove_at(uint64_t index) {
  if (Array* a = array()) {
    if (index < a->size()) a->erase(index);
    return;
  }
  Chunks& t = chunks();
  if (index >= t.size) return;
  auto [c, i] = t.locate(index);
  t.chunks[c].erase(i);
  t.shrank(c);
}

// The pointer leads into the array itself, so an edit of the list can invalidate it.
const ChildEntry* ChildrenList::at(uint64_t index) const {
  if (const Array* a = array()) return index < a->size() ? &(*a)[index] : nullptr;
  const Chunks& t = chunks();
  if (index >= t.size) return nullptr;
  auto [c, i] = t.locate(index);
  return &t.chunks[c][i];
}

std::optional<uint64_t> ChildrenList::index_of(const NodePosition& pos, TreeID id) const {
  // The two overloads call each other, but each only for the form the other handles itself, so the
  // calls end after one hop.
  if (array()) return index_of(pos.position, pos.idlp, id);
  const Chunks& t = chunks();
  std::optional<std::pair<size_t, size_t>> at = t.find(pos, id);
  if (!at) return std::nullopt;
  // With chunk sizes 3 and 2, a hit at chunk 1, offset 1 gives index 4.
  return t.before(at->first) + at->second;
}

std::optional<uint64_t> ChildrenList::index_of(const FractionalIndex& position, IdLp idlp, TreeID id) const {
  if (const Array* a = array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      const ChildEntry& e = (*a)[i];
      if (e.id == id)
        return e.pos.idlp == idlp && e.pos.position == position ? std::optional<uint64_t>(i) : std::nullopt;
    }
    return std::nullopt;
  }
  return index_of(NodePosition{position, idlp}, id);
}

// Counts the children below pos: the index a new child would take, or that of a child already
// there.
uint64_t ChildrenList::index_for_position(const NodePosition& pos) const {
  if (const Array* a = array()) {
    const ChildEntry* at = std::lower_bound(a->begin(), a->end(), pos, pos_less);
    return static_cast<uint64_t>(at - a->begin());
  }
  const Chunks& t = chunks();
  if (t.chunks.empty()) return 0;
  const size_t c = t.chunk_for(pos);
  const Array& a = t.chunks[c];
  return t.before(c) + static_cast<uint64_t>(std::lower_bound(a.begin(), a.end(), pos, pos_less) - a.begin());
}

}  // namespace kelp
