/*
 * Builds, parses, serialises and walks the blocks of a sorted table. A BlockBuilder collects
 * entries and hands its buffers over to a Block; decode makes the same kind of Block from stored
 * bytes, and encode turns either back into stored bytes. Decoding checks offsets, lengths and key
 * order up front, because key_at and value_range index the data unchecked. BlockIter holds an
 * index, a key and a value range for each end, and the two indexes together decide when the cursor
 * is used up.
 */
#include "kelp/kv_store/block.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kelp/kv_store/errors.h"

namespace kelp {

namespace {

[[noreturn]] void fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

// Capped at 255 because the length is stored in one byte: of 300 shared bytes, 255 count as prefix
// and 45 go into the suffix.
size_t common_prefix(ByteView a, ByteView b) {
  size_t n = std::min({a.size(), b.size(), size_t{255}});
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

bool BlockBuilder::add(ByteView key, ByteView value) {
  // An empty first_key_ marks a builder without entries, so the first key must not be empty.
  if (first_key_.empty()) {
    first_key_.assign(key.begin(), key.end());
    // With a block size of 4096, a first value of 4096 bytes stays normal and one of 4097 makes
    // the block large. A large block records no offset.
    if (value.size() > block_size_) {
      is_large_ = true;
      data_.assign(value.begin(), value.end());
      return true;
    }
    offsets_.push_back(0);
    data_.insert(data_.end(), value.begin(), value.end());
    return true;
  }
  // The 3 is the entry header, and the key counts in full, before prefix sharing. With a limit of
  // 100, 50 data bytes and 2 offsets, the estimate is 60, so a 10-byte key fits with a 27-byte
  // value but not with 28.
  if (is_large_ || estimated_size() + key.size() + value.size() + 3 > block_size_) return false;
  offsets_.push_back(static_cast<uint16_t>(data_.size()));
  // The prefix is taken against the first key, not the previous one, so an entry can be read
  // without its neighbours. After first key "apple1", key "apple27" is written as 5, length 2,
  // "27".
  size_t p = common_prefix(first_key_, key);
  data_.push_back(static_cast<uint8_t>(p));
  put_u16(data_, static_cast<uint16_t>(key.size() - p));
  data_.insert(data_.end(), key.begin() + p, key.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

// Moves the buffers out, so this must be the last call on a builder. keys_ and stored_ stay empty,
// which sends key_at and encode down their slower paths.
BlockPtr BlockBuilder::build() {
  // The constructor is private, so make_shared could not call it.
  auto b = std::shared_ptr<Block>(new Block());
  b->is_large_ = is_large_;
  b->first_key_ = Bytes(std::move(first_key_));
  b->data_ = Bytes(std::move(data_));
  if (!is_large_) b->offsets_ = std::move(offsets_);
  return b;
}

Result<BlockPtr> Block::decode(Bytes stored, bool is_large, Bytes first_key, CompressionType compression) {
  // Without this check, size() - 4 below would wrap around.
  if (stored.size() < 4) return kv_decode_error("Invalid bytes");
  if (first_key.empty()) return kv_decode_error("Invalid bytes");
  auto b = std::shared_ptr<Block>(new Block());
  b->is_large_ = is_large;
  b->first_key_ = std::move(first_key);
  b->stored_type_ = compression;
  Bytes payload = stored.slice(0, stored.size() - 4);
  Bytes body;
  if (compression == CompressionType::None) {
    body = payload;  // shares the image
  } else {
    std::vector<uint8_t> out;
    KELP_TRY(decompress(out, payload, compression));
    body = Bytes(std::move(out));
  }
  // Moved only after payload was cut from it; slices share ownership, so body stays valid.
  b->stored_ = std::move(stored);
  if (is_large) {
    b->data_ = std::move(body);
    return BlockPtr(std::move(b));
  }
  // Normal body: entries | u16 offsets x count | u16 count.
  if (body.size() < 2) return kv_decode_error("Invalid bytes");
  const uint8_t* p = body.data();
  size_t count = get_u16(p + body.size() - 2);
  // A count of 3 needs 2 * 3 + 2 = 8 bytes, so a 20-byte body leaves 12 for entries. Rejecting 0
  // keeps offsets_[0] and count - 1 valid below.
  if (count == 0 || 2 * count + 2 > body.size()) return kv_decode_error("Invalid bytes");
  size_t entries_len = body.size() - 2 - 2 * count;
  const uint8_t* offs = p + entries_len;
  b->offsets_.resize(count);
  for (size_t i = 0; i < count; i++) b->offsets_[i] = get_u16(offs + 2 * i);
  // Offsets start at 0 and ascend; entries after the first hold their
  // 3-byte key header and a suffix inside their own range; keys ascend.
  if (b->offsets_[0] != 0) return kv_decode_error("Invalid bytes");
  // The keys after the first are kept back to back as they are checked, so
  // that reading a key later shares this buffer instead of allocating.
  const Bytes& fk = b->first_key_;
  std::vector<uint8_t> keys;
  keys.reserve((count - 1) * (fk.size() + 4));  // keys share most of the first key
  std::vector<uint32_t> ends;
  ends.reserve(count);
  ends.push_back(0);
  for (size_t i = 1; i < count; i++) {
    size_t start = b->offsets_[i];
    size_t end = i + 1 < count ? b->offsets_[i + 1] : entries_len;
    // Runs before the header is read. end < start is tested before end - start, which would
    // otherwise wrap.
    if (start < b->offsets_[i - 1] || end < start || end > entries_len || end - start < 3) {
      return kv_decode_error("Invalid bytes");
    }
    size_t pl = p[start];
    size_t sl = get_u16(p + start + 1);
    // What follows the suffix is the value, which may be empty: a range of 10 bytes with a 4-byte
    // suffix leaves 3.
    if (pl > fk.size() || sl > end - start - 3) return kv_decode_error("Invalid bytes");
    size_t at = keys.size();
    keys.insert(keys.end(), fk.data(), fk.data() + pl);
    keys.insert(keys.end(), p + start + 3, p + start + 3 + sl);
    // Viewed only after both inserts, since growing keys may move its buffer.
    ByteView key(keys.data() + at, pl + sl);
    // ends[i - 1] equals at, so the previous key starts at ends[i - 2]: for i = 3, key 2 spans
    // ends[1] to ends[2].
    ByteView prev = i == 1 ? fk.view() : ByteView(keys.data() + ends[i - 2], at - ends[i - 2]);
    // Empty keys are refused because BlockIter reads an empty key as the end; equal keys are
    // refused so that order is strict for its binary search.
    if (key.empty() || compare_bytes(prev, key) >= 0) return kv_decode_error("Invalid bytes");
    ends.push_back(static_cast<uint32_t>(keys.size()));
  }
  b->keys_ = Bytes(std::move(keys));
  b->key_ends_ = std::move(ends);
  // Cutting off the offsets lets value_range end the last value at data_.size().
  b->data_ = body.slice(0, entries_len);
  return BlockPtr(std::move(b));
}

BlockPtr Block::empty_block(Bytes first_key) {
  auto b = std::shared_ptr<Block>(new Block());
  b->first_key_ = std::move(first_key);
  return b;
}

CompressionType Block::encode(std::vector<uint8_t>& out, CompressionType requested) const {
  // The copied bytes include the checksum. A block stored as None is compressed anew when LZ4 is
  // requested, since the types differ.
  if (!stored_.empty() && stored_type_ == requested) {
    out.insert(out.end(), stored_.data(), stored_.data() + stored_.size());
    return requested;
  }
  std::vector<uint8_t> body_buf;
  ByteView body = data_.view();
  if (!is_large_) {
    body_buf.reserve(data_.size() + 2 * offsets_.size() + 2);
    body_buf.insert(body_buf.end(), data_.data(), data_.data() + data_.size());
    for (uint16_t o : offsets_) put_u16(body_buf, o);
    put_u16(body_buf, static_cast<uint16_t>(offsets_.size()));
    body = body_buf;
  }
  // `out` may already hold other bytes; the size comparison and the checksum cover only what is
  // appended from here.
  size_t start = out.size();
  compress(out, body, requested);
  CompressionType used = requested;
  // A frame exactly as long as the body is kept as LZ4.
  if (requested == CompressionType::LZ4 && out.size() - start > body.size()) {
    out.resize(start);
    out.insert(out.end(), body.begin(), body.end());
    used = CompressionType::None;
  }
  // Computed after the fallback, so it matches the bytes finally stored. The caller needs the
  // returned type to decode them, as they do not record it.
  put_u32(out, kelp_checksum(ByteView(out.data() + start, out.size() - start)));
  return used;
}

Bytes Block::key_at(size_t i) const {
  if (is_large_ || i == 0) return first_key_;
  if (!key_ends_.empty()) return keys_.slice(key_ends_[i - 1], key_ends_[i]);
  // A built block has no joined keys, so the key is allocated and assembled on each call.
  const uint8_t* p = data_.data() + offsets_[i];
  size_t pl = p[0];
  size_t sl = get_u16(p + 1);
  return Bytes::concat(ByteView(first_key_.data(), pl), ByteView(p + 3, sl));
}

std::pair<size_t, size_t> Block::value_range(size_t i) const {
  if (is_large_) return {0, data_.size()};
  size_t start = offsets_[i];
  size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : data_.size();
  if (i == 0) return {start, end};
  size_t sl = get_u16(data_.data() + start + 1);
  // The shared prefix takes no room here: offset 40, suffix length 5 and next offset 60 give [48,
  // 60).
  return {start + 3 + sl, end};
}

Bytes Block::last_key() const {
  if (is_large_ || offsets_.size() <= 1) return first_key_;
  return key_at(offsets_.size() - 1);
}

// ---- BlockIter ----

BlockIter::BlockIter(BlockPtr block) : block_(std::move(block)) {
  if (!block_) fatal("BlockIter over no block");
  next_idx_ = 0;
  // A block without entries gives -1, which is below next_idx_, so neither end yields anything.
  prev_idx_ = static_cast<int64_t>(block_->len()) - 1;
  seek_to_idx(0);
  back_to_idx(prev_idx_);
}

BlockIter BlockIter::new_seek_to_key(BlockPtr block, ByteView key) {
  BlockIter it(std::move(block));
  it.seek_to_key(key);
  return it;
}

BlockIter BlockIter::new_back_to_key(BlockPtr block, ByteView key) {
  BlockIter it(std::move(block));
  it.back_to_key(key);
  return it;
}

// An index outside the block is kept but clears the key, which makes has_next false. The back end
// is not consulted.
void BlockIter::seek_to_idx(int64_t idx) {
  next_idx_ = idx;
  if (idx < 0 || idx >= static_cast<int64_t>(block_->len())) {
    next_key_ = Bytes();
    next_value_range_ = {0, 0};
    return;
  }
  next_key_ = block_->key_at(static_cast<size_t>(idx));
  next_value_range_ = block_->value_range(static_cast<size_t>(idx));
}

void BlockIter::back_to_idx(int64_t idx) {
  prev_idx_ = idx;
  if (idx < 0 || idx >= static_cast<int64_t>(block_->len())) {
    prev_key_ = Bytes();
    prev_value_range_ = {0, 0};
    return;
  }
  prev_key_ = block_->key_at(static_cast<size_t>(idx));
  prev_value_range_ = block_->value_range(static_cast<size_t>(idx));
}

void BlockIter::seek_to_key(ByteView key) {
  if (block_->is_large()) {
    seek_to_idx(compare_bytes(key, block_->first_key()) <= 0 ? 0 : 1);
    return;
  }
  // Finds the first key not below `key`. With keys b, d, f, seeking c ends at index 1 and seeking
  // g at 3, past the end.
  int64_t lo = 0, hi = static_cast<int64_t>(block_->len());
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    int c = compare_bytes(block_->key_at(static_cast<size_t>(mid)), key);
    if (c == 0) {
      seek_to_idx(mid);
      return;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  seek_to_idx(lo);
}

void BlockIter::back_to_key(ByteView key) {
  if (block_->is_large()) {
    back_to_idx(compare_bytes(key, block_->first_key()) >= 0 ? 0 : -1);
    return;
  }
  // The search starts at the front, so the back lands at most one step before it. With the front
  // at 2 and all later keys above `key`, the back becomes 1 and the cursor is exhausted.
  int64_t lo = std::max<int64_t>(next_idx_, 0), hi = static_cast<int64_t>(block_->len());
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    int c = compare_bytes(block_->key_at(static_cast<size_t>(mid)), key);
    if (c > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  back_to_idx(lo - 1);
}

Bytes BlockIter::peek_next_curr_value() const {
  return block_->data().slice(next_value_range_.first, next_value_range_.second);
}

Bytes BlockIter::peek_back_curr_value() const {
  return block_->data().slice(prev_value_range_.first, prev_value_range_.second);
}

std::optional<std::pair<Bytes, Bytes>> BlockIter::next() {
  if (!has_next()) return std::nullopt;
  std::pair<Bytes, Bytes> kv{next_key_, peek_next_curr_value()};
  // When the ends meet, the index still advances: with both at 2, the front becomes 3, so
  // has_next_back turns false too, although prev_key_ is still set.
  if (next_idx_ + 1 <= prev_idx_) {
    seek_to_idx(next_idx_ + 1);
  } else {
    next_idx_++;
    next_key_ = Bytes();
    next_value_range_ = {0, 0};
  }
  return kv;
}

std::optional<std::pair<Bytes, Bytes>> BlockIter::next_back() {
  if (!has_next_back()) return std::nullopt;
  std::pair<Bytes, Bytes> kv{prev_key_, peek_back_curr_value()};
  // Mirrors next(); taking entry 0 leaves prev_idx_ at -1.
  if (prev_idx_ - 1 >= 0 && prev_idx_ - 1 >= next_idx_) {
    back_to_idx(prev_idx_ - 1);
  } else {
    prev_idx_--;
    prev_key_ = Bytes();
    prev_value_range_ = {0, 0};
  }
  return kv;
}

std::string BlockIter::debug_string() const {
  auto range = [](std::pair<size_t, size_t> r) { return std::to_string(r.first) + ".." + std::to_string(r.second); };
  return "BlockIter { is_large: " + std::string(block_->is_large() ? "true" : "false") +
         ", next_key: " + std::string(next_key_.str()) + ", next_value_range: " + range(next_value_range_) +
         ", prev_key: " + std::string(prev_key_.str()) + ", prev_value_range: " + range(prev_value_range_) +
         ", next_idx: " + std::to_string(next_idx_) + ", prev_idx: " + std::to_string(prev_idx_) +
         ", first_key: " + std::string(block_->first_key().str()) + " }";
}

}  // namespace kelp
