/*
 * Builds, parses and reads sorted-table images. The builder packs ascending entries into an open
 * block until that block refuses one, then encodes it onto the image and records its offset and
 * keys; build() appends those records as the meta section and hands everything to a table. Import
 * goes the other way, starting from the offset in the last four bytes and validating the records
 * before a table exists. Lookups binary-search the records' keys, decode the chosen block, usually
 * through the cache, and search inside it. The iterator runs a front and a back cursor over the
 * same records and relies on normalize() after each move.
 */
#include "kelp/kv_store/sstable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/kv_store/errors.h"

namespace kelp {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'E', 'L', 'P'};
constexpr uint8_t kSchemaVersion = 0;

// For broken builder invariants, which end the process; malformed input to a table is reported
// through a Result instead.
[[noreturn]] void fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

KelpError invalid_bytes() { return kv_decode_error("Invalid bytes"); }

}  // namespace

// ---- BlockCache ----

BlockPtr BlockCache::get(size_t idx) const {
  // The pointer is copied out under the lock, because another thread's insert may clear the map
  // right afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(idx);
  return it == map_.end() ? nullptr : it->second;
}

void BlockCache::insert(size_t idx, BlockPtr block) {
  std::lock_guard<std::mutex> lock(mu_);
  // The size is tested before looking for idx, so at capacity even replacing a present block
  // empties the map first.
  if (map_.size() >= kBlockCacheCapacity) map_.clear();
  map_[idx] = std::move(block);
}

// ---- SsTableBuilder ----

// GCC 12 at -O3 takes the byte pushed after the inserted magic for a write
// past a region of size 0 (GCC bug 106199); the vector has grown.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
SsTableBuilder::SsTableBuilder(size_t block_size, CompressionType compression_type, bool should_encode_none)
    : block_builder_(block_size),
      block_size_(block_size),
      compression_type_(compression_type),
      should_encode_none_(should_encode_none) {
  // These five bytes put the first block at offset 5, the smallest offset import_all accepts.
  data_.insert(data_.end(), kMagic, kMagic + 4);
  data_.push_back(kSchemaVersion);
}
#pragma GCC diagnostic pop

void SsTableBuilder::add(ByteView key, ByteView value) {
  if (value.empty() && !should_encode_none_) return;
  // An empty first_key_ means no block is open, so this entry starts one.
  if (first_key_.empty()) first_key_.assign(key.begin(), key.end());
  if (!block_builder_.add(key, value)) {
    // A refusal means the open block is full. Closing it moves both keys into its meta entry, so
    // first_key_ has to be set again before the retry. The retry goes to an empty builder, where
    // another refusal is fatal.
    finish_current_block();
    first_key_.assign(key.begin(), key.end());
    if (!block_builder_.add(key, value)) {
      fatal("assertion failed: self.block_builder.add(&key, &value)");
    }
  }
  // Set only after a possible flush, which needs the previous entry's key as the closed block's
  // last key.
  last_key_.assign(key.begin(), key.end());
}

void SsTableBuilder::add_new_block(const BlockPtr& block) {
  size_t current = block_builder_.estimated_size();
  size_t incoming = block->data_len();
  // Allowance on top of the payload: 8 per entry, or 8 in all for a large block. With block_size_
  // 4096, 1000 bytes open and 2000 incoming, 50 entries give 3400 and merge, while 150 entries
  // give 4200 and do not.
  size_t extra = block->is_large() ? 8 : 8 * block->len();
  bool merge = current + incoming + extra < block_size_;
  // A block copied whole would keep its empty values, so when they are not to be stored, one such
  // value forces the entry-by-entry path, where add() drops it.
  if (!merge && !should_encode_none_) {
    BlockIter it(block);
    while (it.has_next()) {
      if (it.peek_next_curr_value().empty()) {
        merge = true;
        break;
      }
      it.next();
    }
  }
  if (merge) {
    // A fresh iterator, since the scan above may have moved past entries. add() may close the open
    // block partway through.
    BlockIter it(block);
    while (auto kv = it.next()) add(kv->first, kv->second);
    return;
  }
  // Must come before the keys are overwritten: until then they describe the open block.
  finish_current_block();
  first_key_.assign(block->first_key().data(), block->first_key().data() + block->first_key().size());
  Bytes last = block->last_key();
  last_key_.assign(last.data(), last.data() + last.size());
  add_block_inner(*block);
}

void SsTableBuilder::finish_current_block() {
  if (block_builder_.is_empty()) return;
  BlockBuilder old(block_size_);
  // Leaves a fresh builder in place, which add_block_inner asserts and the next add() needs.
  std::swap(old, block_builder_);
  BlockPtr block = old.build();
  add_block_inner(*block);
}

void SsTableBuilder::add_block_inner(const Block& block) {
  if (!block_builder_.is_empty()) fatal("assertion failed: self.block_builder.is_empty()");
  BlockMeta m;
  // Taken before encode() appends to data_, so it marks the block's first byte.
  m.offset = data_.size();
  m.is_large = block.is_large();
  // The type returned by encode() is recorded, not the one requested, since the reader decodes by
  // this field.
  m.compression_type = block.encode(data_, compression_type_);
  m.first_key = Bytes(std::move(first_key_));
  // A moved-from vector has no guaranteed content, and add() reads an empty first_key_ as "no open
  // block".
  first_key_.clear();
  // A large block records no last key; its first key stands in wherever a last key is needed.
  if (!m.is_large) m.last_key = Bytes(std::move(last_key_));
  last_key_.clear();
  meta_.push_back(std::move(m));
}

SsTablePtr SsTableBuilder::build() {
  finish_current_block();
  size_t meta_offset = data_.size();
  // Offsets are stored as u32. Every block starts before meta_offset, so this one test covers them
  // all.
  if (meta_offset > UINT32_MAX) fatal("table image exceeds 4 GiB");
  put_u32(data_, static_cast<uint32_t>(meta_.size()));
  for (const BlockMeta& m : meta_) {
    put_u32(data_, static_cast<uint32_t>(m.offset));
    put_u16(data_, static_cast<uint16_t>(m.first_key.size()));
    data_.insert(data_.end(), m.first_key.data(), m.first_key.data() + m.first_key.size());
    // For example, a large block with compression code 1 gives 0x81.
    data_.push_back(static_cast<uint8_t>((m.is_large ? 0x80 : 0) | static_cast<uint8_t>(m.compression_type)));
    if (!m.is_large) {
      if (!m.last_key) fatal("normal block without last key");
      put_u16(data_, static_cast<uint16_t>(m.last_key->size()));
      data_.insert(data_.end(), m.last_key->data(), m.last_key->data() + m.last_key->size());
    }
  }
  // Skips the 4-byte count. Without blocks the sum covers zero bytes, and the image is 5 + 4 + 4 +
  // 4 = 17 bytes.
  uint32_t sum = kelp_checksum(ByteView(data_.data() + meta_offset + 4, data_.size() - meta_offset - 4));
  put_u32(data_, sum);
  put_u32(data_, static_cast<uint32_t>(meta_offset));

  // The constructor is private, so std::make_shared could not call it.
  auto t = std::shared_ptr<SsTable>(new SsTable());
  t->data_ = Bytes(std::move(data_));
  t->meta_offset_ = meta_offset;
  if (!meta_.empty()) {
    t->first_key_ = meta_.front().first_key;
    const BlockMeta& last = meta_.back();
    t->last_key_ = last.last_key ? *last.last_key : last.first_key;
  }
  t->meta_ = std::move(meta_);
  return t;
}

// ---- SsTable ----

Result<SsTablePtr> SsTable::import_all(Bytes image, bool check_checksum) {
  const size_t len = image.size();
  // At least 9 bytes remain after this, enough for the 5 header bytes and the 4-byte trailer read
  // below.
  if (len <= 8) return kv_decode_error("Invalid sstable bytes");
  const uint8_t* p = image.data();
  if (std::memcmp(p, kMagic, 4) != 0) return kv_decode_error("Invalid magic number");
  if (p[4] != kSchemaVersion) {
    return kv_decode_error("Invalid schema version " + std::to_string(p[4]) + ", current support max version is " +
                           std::to_string(kSchemaVersion));
  }
  size_t meta_offset = get_u32(p + len - 4);
  // The meta section must start after the header and before the trailer.
  if (meta_offset >= len - 4 || meta_offset < 5) return invalid_bytes();
  const size_t sec_start = meta_offset, sec_end = len - 4;
  if (sec_end - sec_start < 4) return invalid_bytes();
  size_t n = get_u32(p + sec_start);
  if (n > kMaxTableBlocks) return invalid_bytes();
  // Room for the count and the checksum; without it the length in the next line would wrap around.
  if (sec_end - sec_start < 8) return invalid_bytes();
  uint32_t expected = kelp_checksum(ByteView(p + sec_start + 4, sec_end - sec_start - 8));

  std::vector<BlockMeta> metas;
  // Each entry takes at least 7 bytes, which bounds what n may reserve.
  metas.reserve(std::min(n, (sec_end - sec_start) / 7));
  size_t pos = sec_start + 4;
  // pos moves only over bytes already checked, so it never passes sec_end and the subtraction
  // cannot wrap.
  auto need = [&](size_t k) { return sec_end - pos >= k; };
  for (size_t i = 0; i < n; i++) {
    BlockMeta m;
    if (!need(6)) return invalid_bytes();
    m.offset = get_u32(p + pos);
    size_t l1 = get_u16(p + pos + 4);
    pos += 6;
    if (!need(l1)) return invalid_bytes();
    m.first_key = image.slice(pos, pos + l1);
    pos += l1;
    if (!need(1)) return invalid_bytes();
    uint8_t flags = p[pos++];
    m.is_large = (flags & 0x80) != 0;
    if (!m.is_large) {
      if (!need(2)) return invalid_bytes();
      size_t l2 = get_u16(p + pos);
      pos += 2;
      if (!need(l2)) return invalid_bytes();
      m.last_key = image.slice(pos, pos + l2);
      pos += l2;
    }
    KELP_ASSIGN_OR_RETURN(m.compression_type, compression_type_from_u8(flags & 0x7F));
    metas.push_back(std::move(m));
  }
  if (!need(4)) return invalid_bytes();
  // The stored sum is read where parsing stopped. That is the section's last 4 bytes only when the
  // n entries fill it exactly.
  if (get_u32(p + pos) != expected) return kv_checksum_mismatch();

  // The reader relies on these: blocks lie in order inside the data section,
  // each at least as long as its checksum; keys are non-empty and ascend
  // across blocks.
  for (size_t i = 0; i < metas.size(); i++) {
    const BlockMeta& m = metas[i];
    size_t end = i + 1 < metas.size() ? metas[i + 1].offset : meta_offset;
    // end < m.offset is tested before the subtraction, which is unsigned.
    if (m.offset < 5 || end < m.offset || end - m.offset < 4) return invalid_bytes();
    if (m.first_key.empty()) return invalid_bytes();
    const Bytes& last = m.last_key ? *m.last_key : m.first_key;
    if (m.last_key && compare_bytes(m.first_key, last) > 0) return invalid_bytes();
    // Equality is refused too: a key shared by two blocks would make the binary searches
    // ambiguous.
    if (i + 1 < metas.size() && compare_bytes(last, metas[i + 1].first_key) >= 0) {
      return invalid_bytes();
    }
  }

  auto t = std::shared_ptr<SsTable>(new SsTable());
  t->data_ = std::move(image);
  t->meta_offset_ = meta_offset;
  if (!metas.empty()) {
    t->first_key_ = metas.front().first_key;
    const BlockMeta& last = metas.back();
    t->last_key_ = last.last_key ? *last.last_key : last.first_key;
  }
  t->meta_ = std::move(metas);
  // Runs once meta_ and meta_offset_ are set, because the block ranges come from them. A failure
  // returns before the table is handed out.
  if (check_checksum) KELP_TRY(t->verify_block_checksums());
  return SsTablePtr(std::move(t));
}

SsTablePtr SsTable::clone() const {
  auto t = std::shared_ptr<SsTable>(new SsTable());
  t->data_ = data_;
  t->first_key_ = first_key_;
  t->last_key_ = last_key_;
  t->meta_ = meta_;
  t->meta_offset_ = meta_offset_;
  return t;
}

// Requires idx < meta_.size(). The last block has no successor and ends at the meta section.
std::pair<size_t, size_t> SsTable::block_range(size_t idx) const {
  size_t end = idx + 1 < meta_.size() ? meta_[idx + 1].offset : meta_offset_;
  return {meta_[idx].offset, end};
}

Result<void> SsTable::verify_block_checksums() const {
  for (size_t i = 0; i < meta_.size(); i++) {
    auto [start, end] = block_range(i);
    if (end > data_.size() || end < start || end - start < 4) return invalid_bytes();
    const uint8_t* p = data_.data();
    if (get_u32(p + end - 4) != kelp_checksum(ByteView(p + start, end - start - 4))) {
      return kv_checksum_mismatch();
    }
  }
  return {};
}

// With first keys b, f, m and key g, lo ends at 2 and the result is block 1. Key a leaves lo at 0
// and gives `from`, which also keeps lo - 1 from wrapping. The result is only a candidate: the key
// may still be absent from it.
size_t SsTable::find_block_idx(ByteView key, size_t from) const {
  size_t lo = from, hi = meta_.size();  // first block whose first key is > key
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(meta_[mid].first_key, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo <= from ? from : lo - 1;
}

// Requires at least one block. With last keys e, k, p and key k the result is block 2, since k is
// not greater than itself. If that block starts above k, the back cursor finds nothing there and
// normalize() steps back to block 1.
size_t SsTable::find_back_block_idx(ByteView key) const {
  size_t lo = 0, hi = meta_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const BlockMeta& m = meta_[mid];
    const Bytes& last = m.last_key ? *m.last_key : m.first_key;
    if (compare_bytes(last, key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo < meta_.size() ? lo : meta_.size() - 1;
}

Result<BlockPtr> SsTable::read_block(size_t idx) const {
  auto [start, end] = block_range(idx);
  const BlockMeta& m = meta_[idx];
  KELP_ASSIGN_OR_RETURN(BlockPtr block,
                        Block::decode(data_.slice(start, end), m.is_large, m.first_key, m.compression_type));
  // Searches trusted the last key in the meta entry, so a block that disagrees with it is
  // rejected.
  if (m.last_key && !(block->last_key() == *m.last_key)) return invalid_bytes();
  return block;
}

BlockPtr SsTable::read_block_cached(size_t idx) const {
  if (BlockPtr b = block_cache_.get(idx)) return b;
  BlockPtr b = read_block_uncached(idx);
  block_cache_.insert(idx, b);
  return b;
}

BlockPtr SsTable::read_block_uncached(size_t idx) const {
  auto r = read_block(idx);
  return r.ok() ? std::move(r).value() : Block::empty_block(meta_[idx].first_key);
}

BlockPtr SsTable::read_block_once(size_t idx) const {
  // A block already cached costs nothing to share.
  if (BlockPtr b = cached_block(idx)) return b;
  return read_block_uncached(idx);
}

void SsTable::for_each_once(const std::function<bool(ByteView, ByteView)>& f) const {
  // One buffer serves all keys, so treat a key view as good only until the next key_view call.
  Bytes scratch;
  for (size_t b = 0; b < meta_.size(); ++b) {
    BlockPtr block = read_block_once(b);
    const uint8_t* data = block->data().data();
    for (size_t i = 0; i < block->len(); ++i) {
      auto [start, end] = block->value_range(i);
      if (!f(block->key_view(i, scratch), ByteView(data + start, end - start))) return;
    }
  }
}

std::optional<Bytes> SsTable::get(ByteView key) const {
  // Keys outside the table's range are answered without decoding a block.
  if (meta_.empty() || compare_bytes(key, first_key_) < 0 || compare_bytes(key, last_key_) > 0) {
    return std::nullopt;
  }
  BlockIter it = BlockIter::new_seek_to_key(read_block_cached(find_block_idx(key)), key);
  // The seek may stop at a different key, so equality has to be checked.
  if (it.has_next() && compare_bytes(it.peek_next_curr_key(), key) == 0) {
    return it.peek_next_curr_value();
  }
  return std::nullopt;
}

bool SsTable::contains_key(ByteView key) const { return get(key).has_value(); }

namespace {

// The first entry at or after `from` whose key is >= key, or len():
// galloping, since the next key of a sorted batch tends to lie close.
size_t lower_bound_from(const Block& block, size_t from, ByteView key, Bytes& scratch) {
  const size_t n = block.len();
  // Probes at growing distances, then bisects the last gap. From 0 with the answer at 9 of 20
  // entries, it probes 0, 2, 5 and 10, and bisects [6, 10).
  size_t lo = from, hi = from, step = 1;
  while (hi < n && compare_bytes(block.key_view(hi, scratch), key) < 0) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  // The last jump may overshoot: with 8 entries the probe at 10 becomes 8, and the result may be
  // 8, meaning no such entry.
  hi = std::min(hi, n);  // every entry before lo is < key, hi's is >= key
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(block.key_view(mid, scratch), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

void SsTable::get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const {
  out.assign(keys.size(), std::nullopt);
  if (meta_.empty()) return;
  Bytes scratch;
  BlockPtr block;
  size_t block_idx = 0;
  size_t pos = 0;  // entries of `block` before it are below every key left
  for (size_t k = 0; k < keys.size(); ++k) {
    ByteView key = keys[k];
    if (compare_bytes(key, first_key_) < 0) continue;
    // Keys ascend, so all later ones are above the table too and keep their nullopt.
    if (compare_bytes(key, last_key_) > 0) break;
    // The block of the previous key holds this one too unless the next
    // block starts at or before it.
    if (!block || (block_idx + 1 < meta_.size() && compare_bytes(meta_[block_idx + 1].first_key, key) <= 0)) {
      // The test above showed that the next block starts at or before key, so earlier blocks need
      // no search.
      block_idx = find_block_idx(key, block ? block_idx + 1 : 0);
      block = read_block_cached(block_idx);
      pos = 0;
    }
    // pos stays on a match rather than moving past it, so an equal following key finds the same
    // entry.
    pos = lower_bound_from(*block, pos, key, scratch);
    if (pos < block->len() && compare_bytes(block->key_view(pos, scratch), key) == 0) {
      auto [start, end] = block->value_range(pos);
      out[k] = block->data().slice(start, end);
    }
  }
}

// ---- SsTableIter ----

SsTableIter::SsTableIter(SsTablePtr table, const Bound& start, const Bound& end, bool cache_blocks)
    : table_(std::move(table)), cache_blocks_(cache_blocks) {
  const size_t nblocks = table_->meta().size();
  if (nblocks == 0) {
    empty_ = true;
    return;
  }
  if (start.kind == Bound::Unbounded) {
    next_block_idx_ = 0;
    a_.emplace(load(0));
  } else {
    next_block_idx_ = table_->find_block_idx(start.key);
    a_.emplace(BlockIter::new_seek_to_key(load(next_block_idx_), start.key));
  }
  if (end.kind == Bound::Unbounded) {
    back_block_idx_ = nblocks - 1;
    if (back_block_idx_ != next_block_idx_) {
      same_ = false;
      b_.emplace(load(back_block_idx_));
    }
  } else {
    back_block_idx_ = table_->find_back_block_idx(end.key);
    // The end bound falls in an earlier block than the start bound, so nothing lies between them.
    if (back_block_idx_ < next_block_idx_) {
      empty_ = true;
      return;
    }
    if (back_block_idx_ == next_block_idx_) {
      // One cursor serves both ends here, so the end bound is applied to the cursor already placed
      // at the start.
      a_->back_to_key(end.key);
      if (!a_->has_next_back()) {
        empty_ = true;
        return;
      }
    } else {
      same_ = false;
      b_.emplace(BlockIter::new_back_to_key(load(back_block_idx_), end.key));
    }
  }
  // Either cursor may have found nothing in its block. Both must stand on real entries before the
  // excluded keys are compared.
  normalize();
  // Positioning keeps an entry equal to the bound, so an excluded one is stepped over here. The
  // end bound checks has_next_back() again, as this step may have taken the last entry.
  if (start.kind == Bound::Excluded && front().has_next() && front().peek_next_curr_key() == start.key) {
    front().next();
  }
  if (end.kind == Bound::Excluded && back().has_next_back() && back().peek_back_curr_key() == end.key) {
    back().next_back();
  }
  // Dropping a bound entry may have used up a block.
  normalize();
}

BlockPtr SsTableIter::load(size_t idx) const {
  return cache_blocks_ ? table_->read_block_cached(idx) : table_->read_block_once(idx);
}

// Loops, since a block that cannot be decoded reads as empty and several may follow each other. If
// the front reaches the back's block, the indices meet and the second loop does not run.
void SsTableIter::normalize() {
  while (!front().has_next() && next_block_idx_ < back_block_idx_) advance_front_block();
  while (!back().has_next_back() && next_block_idx_ < back_block_idx_) advance_back_block();
}

void SsTableIter::advance_front_block() {
  next_block_idx_++;
  if (next_block_idx_ == back_block_idx_) {
    if (!same_) {
      // The back cursor is taken over rather than the block reloaded: it already honours the end
      // bound and the entries taken by next_back(), which a new cursor would return again.
      a_ = std::move(b_);
      b_.reset();
      same_ = true;
    }
  } else {
    a_.emplace(load(next_block_idx_));
  }
}

void SsTableIter::advance_back_block() {
  back_block_idx_--;
  if (back_block_idx_ == next_block_idx_) {
    if (!same_) {
      // The back's own block is used up, and the front cursor already holds this one with its
      // position, so it now serves both ends.
      b_.reset();
      same_ = true;
    }
  } else {
    b_.emplace(load(back_block_idx_));
  }
}

// empty_ is tested first because a table without blocks has no cursor to dereference.
bool SsTableIter::has_next() const { return !empty_ && front().has_next(); }
bool SsTableIter::has_next_back() const { return !empty_ && back().has_next_back(); }

std::optional<KvPair> SsTableIter::next() {
  if (empty_) return std::nullopt;
  auto kv = front().next();
  // Runs after the pair is taken, since it may replace the cursor that produced it.
  normalize();
  return kv;
}

std::optional<KvPair> SsTableIter::next_back() {
  if (empty_) return std::nullopt;
  auto kv = back().next_back();
  normalize();
  return kv;
}

void SsTableIter::next_block() {
  if (empty_) return;
  if (next_block_idx_ < back_block_idx_) {
    advance_front_block();
    normalize();
  } else {
    // No block follows, so the front goes one past the last entry, which exhausts it.
    front().seek_to_idx(static_cast<int64_t>(front().block()->len()));
  }
}

const BlockPtr* SsTableIter::front_block() const {
  if (empty_) return nullptr;
  // Points into the cursor, which moving the iterator may replace; copy the BlockPtr to keep the
  // block.
  return &front().block();
}

}  // namespace kelp
