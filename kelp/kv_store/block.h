// Table blocks: the body of one block of a sorted-table image, its builder,
// its decoded form and a double-ended cursor over its entries.
//
// Body of a normal block (all integers little-endian):
//
//   +-----------+-----------+-----+-----------------+------------+
//   | entry 0   | entry 1   | ... | offsets         | count      |
//   +-----------+-----------+-----+-----------------+------------+
//                                   u16 x count       u16
//
//   entry 0:   value                       (its key is the block's first key,
//                                           kept in the table's block meta)
//   entry i>0: u8 p | u16 s | s suffix bytes | value
//              key = first p bytes of the first key + suffix (p <= 255)
//
// No value length is stored: a value runs to the next entry's offset, the
// last one to the end of the entries part. A large block's body is the value
// of its single entry; its key is the meta's first key.
//
// Stored form: payload (body raw, or one LZ4 frame) then u32 checksum of the
// payload as stored (see compress.h).
#ifndef KELP_KV_STORE_BLOCK_H_
#define KELP_KV_STORE_BLOCK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/kv_store/bytes.h"
#include "kelp/kv_store/compress.h"

namespace kelp {

class Block;
using BlockPtr = std::shared_ptr<const Block>;

// Fills one block while a table is written.
class BlockBuilder {
 public:
  explicit BlockBuilder(size_t block_size) : block_size_(block_size) {}

  // Adds an entry, or returns false and changes nothing when it would
  // overflow the block. The first entry is always accepted; a first value
  // longer than the block size makes the block large. Keys must ascend.
  bool add(ByteView key, ByteView value);
  // True when the builder is not large and holds no entry.
  bool is_empty() const { return !is_large_ && offsets_.empty(); }
  // data + 2 per offset + 6 for a normal builder; data for a large one.
  size_t estimated_size() const { return is_large_ ? data_.size() : data_.size() + 2 * offsets_.size() + 6; }
  // Turns the builder into a block without stored bytes.
  BlockPtr build();

 private:
  std::vector<uint8_t> data_;      // entries part being built
  std::vector<uint16_t> offsets_;  // start of every entry within data_
  std::vector<uint8_t> first_key_;
  size_t block_size_;  // target body size
  bool is_large_ = false;
};

// One decoded block. Immutable; shared between the table's block cache and
// every iterator over it.
class Block {
 public:
  // Builds a block from its stored form (payload and checksum). The checksum
  // is not verified here. Every offset and key length of the body is checked,
  // as is the order of its keys, so a block that decodes is safe to walk.
  static Result<BlockPtr> decode(Bytes stored, bool is_large, Bytes first_key, CompressionType compression);
  // A normal block without entries: what an undecodable block reads as.
  static BlockPtr empty_block(Bytes first_key);

  // Appends the stored form to `out` and returns the compression type used.
  // A decoded block whose stored type equals `requested` appends its stored
  // bytes unchanged; LZ4 output longer than the body is replaced by the body.
  CompressionType encode(std::vector<uint8_t>& out, CompressionType requested) const;

  bool is_large() const { return is_large_; }
  size_t len() const { return is_large_ ? 1 : offsets_.size(); }
  const Bytes& first_key() const { return first_key_; }
  Bytes last_key() const;
  // Length of the body's data: the entries part, or a large block's value.
  size_t data_len() const { return data_.size(); }

  // Entry access for iterators; `i` < len().
  Bytes key_at(size_t i) const;
  // The same as a view, valid while the block (or `scratch`, which holds a
  // key the block does not keep whole) lives.
  ByteView key_view(size_t i, Bytes& scratch) const {
    if (is_large_ || i == 0) return first_key_.view();
    if (!key_ends_.empty()) return ByteView(keys_.data() + key_ends_[i - 1], key_ends_[i] - key_ends_[i - 1]);
    scratch = key_at(i);
    return scratch.view();
  }
  // Value range [start, end) of entry i within data().
  std::pair<size_t, size_t> value_range(size_t i) const;
  const Bytes& data() const { return data_; }

 private:
  friend class BlockBuilder;
  Block() = default;

  bool is_large_ = false;
  Bytes data_;                     // entries part, or the large value
  std::vector<uint16_t> offsets_;  // normal blocks only
  Bytes first_key_;                // the key of a large block
  // Decoded normal blocks only: the keys of entries 1.. back to back; key i
  // is [key_ends_[i - 1], key_ends_[i]) with key_ends_[0] = 0.
  Bytes keys_;
  std::vector<uint32_t> key_ends_;
  Bytes stored_;  // payload + checksum as read; empty when built
  CompressionType stored_type_ = CompressionType::None;
};

// Double-ended cursor over one block. The front and the back never cross;
// each entry is returned once by either end.
class BlockIter {
 public:
  // Front on the first entry, back on the last.
  explicit BlockIter(BlockPtr block);
  // Front on the first entry whose key is >= key, back on the last entry.
  static BlockIter new_seek_to_key(BlockPtr block, ByteView key);
  // Front on the first entry, back on the last entry whose key is <= key.
  static BlockIter new_back_to_key(BlockPtr block, ByteView key);

  void seek_to_idx(int64_t idx);
  void back_to_idx(int64_t idx);
  void seek_to_key(ByteView key);
  void back_to_key(ByteView key);

  bool has_next() const { return !next_key_.empty() && next_idx_ <= prev_idx_; }
  bool has_next_back() const { return !prev_key_.empty() && next_idx_ <= prev_idx_; }
  std::optional<std::pair<Bytes, Bytes>> next();
  std::optional<std::pair<Bytes, Bytes>> next_back();

  // Peeks; valid only while has_next() / has_next_back().
  const Bytes& peek_next_curr_key() const { return next_key_; }
  const Bytes& peek_back_curr_key() const { return prev_key_; }
  Bytes peek_next_curr_value() const;
  Bytes peek_back_curr_value() const;

  const BlockPtr& block() const { return block_; }
  std::string debug_string() const;

 private:
  BlockPtr block_;
  Bytes next_key_;
  std::pair<size_t, size_t> next_value_range_{0, 0};
  Bytes prev_key_;
  std::pair<size_t, size_t> prev_value_range_{0, 0};
  int64_t next_idx_ = 0;
  int64_t prev_idx_ = 0;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_BLOCK_H_
