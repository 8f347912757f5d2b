// Sorted-table image: the persistent, immutable form of a sorted set of
// byte-key/byte-value pairs. All fixed-width integers are little-endian.
//
//   +--------+---------+---------------------+--------------+-------------+
//   | "KELP" | u8 0    | stored blocks ...   | meta section | u32         |
//   | magic  | version | in key order        |              | meta_offset |
//   +--------+---------+---------------------+--------------+-------------+
//   0        4         5                     meta_offset    length - 4
//
//   meta section: u32 block count N | N BlockMeta entries | u32 checksum
//                 (the checksum covers the entries only, not the count)
//   BlockMeta:    u32 offset | u16 L1 | first key (L1 bytes) | u8 flags
//                 [ | u16 L2 | last key (L2 bytes) ]   (normal blocks only)
//   flags:        bit 7 = large block, bits 0..6 = CompressionType code
//
// Block i runs from its offset to the next block's offset (the last one to
// meta_offset) and ends in its u32 checksum (block.h, compress.h). Every
// checksum is xxHash32 seeded with "KELP" read as a little-endian u32. An
// image without blocks is 17 bytes.
#ifndef KELP_KV_STORE_SSTABLE_H_
#define KELP_KV_STORE_SSTABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/kv_store/block.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

inline constexpr size_t kMaxTableBlocks = 10'000'000;
inline constexpr size_t kBlockCacheCapacity = 1'048'576;

// The index entry of one block.
struct BlockMeta {
  size_t offset = 0;  // position of the block's first byte in the image
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;
  Bytes first_key;
  std::optional<Bytes> last_key;  // present for normal blocks only
};

// Decoded blocks by block index; safe for concurrent use. When it holds
// kBlockCacheCapacity blocks it is emptied before the next insertion.
class BlockCache {
 public:
  BlockPtr get(size_t idx) const;
  void insert(size_t idx, BlockPtr block);

 private:
  mutable std::mutex mu_;
  std::unordered_map<size_t, BlockPtr> map_;
};

class SsTable;
using SsTablePtr = std::shared_ptr<const SsTable>;

// Writes a table image. Not copyable: it owns the image being built.
class SsTableBuilder {
 public:
  SsTableBuilder(size_t block_size, CompressionType compression_type, bool should_encode_none);
  SsTableBuilder(const SsTableBuilder&) = delete;
  SsTableBuilder& operator=(const SsTableBuilder&) = delete;

  // Appends one entry; keys must strictly ascend (not verified). An empty
  // value is dropped unless should_encode_none.
  void add(ByteView key, ByteView value);
  // Appends a whole decoded block whose key range is untouched by the
  // rewrite; small blocks are merged into the open block entry by entry,
  // others keep their stored bytes when the compression type matches.
  void add_new_block(const BlockPtr& block);
  // Closes the open block, if any.
  void finish_current_block();
  // True when no block was stored and the open block is empty.
  bool is_empty() const { return meta_.empty() && block_builder_.is_empty(); }
  // Finishes the image. The builder must not be used afterwards.
  SsTablePtr build();

 private:
  void add_block_inner(const Block& block);

  BlockBuilder block_builder_;
  std::vector<uint8_t> data_;  // starts with the 5-byte header
  std::vector<BlockMeta> meta_;
  std::vector<uint8_t> first_key_;  // of the open block; empty when none
  std::vector<uint8_t> last_key_;
  size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;
};

// A parsed table image. Immutable apart from its block cache.
class SsTable {
 public:
  // Parses an image; the messages of every failure are fixed texts.
  // Block offsets must ascend within the data section and each block must
  // hold at least its 4 checksum bytes. With check_checksum set, every
  // block checksum is verified too.
  static Result<SsTablePtr> import_all(Bytes image, bool check_checksum);

  // Shares the image bytes; the copy gets its own, empty block cache.
  SsTablePtr clone() const;

  const Bytes& data() const { return data_; }
  const Bytes& first_key() const { return first_key_; }
  const Bytes& last_key() const { return last_key_; }
  const std::vector<BlockMeta>& meta() const { return meta_; }
  size_t meta_offset() const { return meta_offset_; }

  // The stored value (possibly empty) or none.
  std::optional<Bytes> get(ByteView key) const;
  // Whether an entry with exactly this key exists, whatever its value.
  bool contains_key(ByteView key) const;
  // get() of each of `keys`, which must ascend (equal neighbours allowed),
  // into out[i] (`out` is resized): one walk forward through the blocks
  // and entries the keys fall in, each block read through the cache once.
  void get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const;

  // Last block at or after `from` whose first key is <= key, or `from`.
  size_t find_block_idx(ByteView key, size_t from = 0) const;
  // First block whose last key (first key when large) is > key, or the last.
  size_t find_back_block_idx(ByteView key) const;
  // Decodes block `idx` from the image.
  Result<BlockPtr> read_block(size_t idx) const;
  // The block from the cache, decoded on a miss. A block that cannot be
  // decoded (only possible for a crafted image whose checksums match) reads
  // as a block without entries, so lookups answer none rather than fail.
  BlockPtr read_block_cached(size_t idx) const;
  // The same without the cache: decoded anew, kept only by the caller.
  BlockPtr read_block_uncached(size_t idx) const;
  // The cached block when there is one, else read_block_uncached: for one
  // pass that keeps nothing.
  BlockPtr read_block_once(size_t idx) const;
  // The cached block, or null when it was not decoded into the cache.
  BlockPtr cached_block(size_t idx) const { return block_cache_.get(idx); }
  // Calls f(key, value) for every entry in key order, empty values
  // included, reading each block once without keeping it; the views are
  // valid during the call. f returns false to stop.
  void for_each_once(const std::function<bool(ByteView, ByteView)>& f) const;
  // Verifies the checksum of every block.
  Result<void> verify_block_checksums() const;

 private:
  friend class SsTableBuilder;
  SsTable() = default;
  std::pair<size_t, size_t> block_range(size_t idx) const;

  Bytes data_;
  Bytes first_key_;
  Bytes last_key_;
  std::vector<BlockMeta> meta_;
  size_t meta_offset_ = 0;
  mutable BlockCache block_cache_;
};

// Range bound of a scan.
struct Bound {
  enum Kind { Included, Excluded, Unbounded };
  Kind kind = Unbounded;
  Bytes key;
  static Bound included(Bytes k) { return {Included, std::move(k)}; }
  static Bound excluded(Bytes k) { return {Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
};

using KvPair = std::pair<Bytes, Bytes>;

// Double-ended range iterator over one table. Must not outlive the table.
// Without `cache_blocks` the blocks it passes are decoded for it alone and
// freed behind it, so one pass over a large table keeps one block or two in
// memory instead of filling the table's cache.
class SsTableIter {
 public:
  SsTableIter(SsTablePtr table, const Bound& start, const Bound& end, bool cache_blocks = true);

  std::optional<KvPair> next();
  std::optional<KvPair> next_back();
  // Moves the front to the first entry of the next block.
  void next_block();

  bool has_next() const;
  bool has_next_back() const;
  // Peeks; valid only while has_next() / has_next_back().
  const Bytes& peek_next_key() const { return front().peek_next_curr_key(); }
  const Bytes& peek_back_key() const { return back().peek_back_curr_key(); }
  // The block under the front; null when the table has no block.
  const BlockPtr* front_block() const;
  size_t next_block_idx() const { return next_block_idx_; }
  size_t back_block_idx() const { return back_block_idx_; }
  bool front_exhausted() const { return !has_next() && next_block_idx_ >= back_block_idx_; }
  bool back_exhausted() const { return !has_next_back() && next_block_idx_ >= back_block_idx_; }

 private:
  BlockIter& front() { return *a_; }
  const BlockIter& front() const { return *a_; }
  BlockIter& back() { return same_ ? *a_ : *b_; }
  const BlockIter& back() const { return same_ ? *a_ : *b_; }
  void advance_front_block();
  void advance_back_block();
  // Moves either end past blocks it has used up, so that an invalid end
  // always means that end is exhausted.
  void normalize();
  BlockPtr load(size_t idx) const;

  SsTablePtr table_;
  bool cache_blocks_ = true;
  bool empty_ = false;  // table without blocks, or empty range
  bool same_ = true;    // Same: a_ serves both ends; Double: a_ front, b_ back
  std::optional<BlockIter> a_;
  std::optional<BlockIter> b_;
  size_t next_block_idx_ = 0;
  size_t back_block_idx_ = 0;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_SSTABLE_H_
