// The two metadata sections of an encoded change block.
//
// header (parts back to back, no lengths between them):
//   uleb128 peer count p | p x u64 LE peer ids (entry 0 = the block's peer)
//   | (n - 1) x uleb128 change lengths (atom lengths of changes 0 .. n-2)
//   | dep_on_self   BoolRle,        n values
//   | dep_len       AnyRle u64,     n values (dependencies on other peers)
//   | dep_peer_idx  AnyRle u64,     sum(dep_len) values
//   | dep_counter   DeltaOfDelta,   sum(dep_len) values
//   | lamports      DeltaOfDelta,   n - 1 values (changes 0 .. n-2)
//
// change_meta:
//   timestamps DeltaOfDelta (n) | message lengths AnyRle u32 (n; 0 = none)
//   | the messages' UTF-8 bytes, concatenated
//
// The last change's length and Lamport time follow from the block's leading
// numbers. A dependency on the block's own peer is only a flag and reads
// back as (peer, first counter of the change - 1).
#ifndef KELP_INTERNAL_CHANGE_STORE_BLOCK_META_ENCODE_H_
#define KELP_INTERNAL_CHANGE_STORE_BLOCK_META_ENCODE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/version/frontiers.h"

namespace kelp {

// What the metadata sections record of one change.
struct BlockChangeMeta {
  Counter counter = 0;   // first counter
  Counter atom_len = 0;  // counters covered
  Lamport lamport = 0;
  const Frontiers* deps = nullptr;
  int64_t timestamp = 0;
  std::optional<std::string_view> commit_msg;
};

struct BlockMetaBytes {
  std::vector<uint8_t> header;
  std::vector<uint8_t> change_meta;
};

// The five leading numbers of an encoded block.
struct BlockRanges {
  uint32_t counter_start = 0;
  uint32_t counter_len = 0;
  uint32_t lamport_start = 0;
  uint32_t lamport_len = 0;
  uint32_t n_changes = 0;
};

// Writes both sections for `changes` (n >= 1, one peer, consecutive).
// Registers the dependency peers in `peers` (entry 0 = the block's peer)
// before writing the table.
BlockMetaBytes encode_block_meta(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers);
// The same into `out`, whose sections are replaced (their storage reused).
// One change that depends on no other peer (a local edit's export) is
// written in one pass, the same bytes as the general way writes.
void encode_block_meta_into(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers, BlockMetaBytes& out);
// For tests: the general way alone.
void encode_block_meta_general_into(std::span<const BlockChangeMeta> changes, std::vector<PeerID>& peers,
                                    BlockMetaBytes& out);

// The decoded header section.
struct BlockHeader {
  PeerID peer = 0;
  std::vector<PeerID> peers;
  std::vector<Counter> counters;  // n + 1: every change's start, then the end
  std::vector<Lamport> lamports;  // n
  std::vector<Frontiers> deps;    // n
  size_t n_changes = 0;
  Counter counter_start = 0;
};

// Decodes a header section. Besides the layout, checks what the change store
// relies on: counters and Lamport times stay in range without overflow,
// every change covers at least one counter, dependency counters lie in
// [0, 2^31), and a change depends on its own peer only through its
// predecessor (peer, counter - 1).
Result<BlockHeader> decode_block_meta(std::span<const uint8_t> header, const BlockRanges& r);
// The same into `h`, whose storage is reused; `h` is meaningless after an
// error. The header of one change that depends on no other peer is read in
// one pass; any other, and any the pass would not take, the general way.
Result<void> decode_block_meta_into(std::span<const uint8_t> header, const BlockRanges& r, BlockHeader& h);
// For tests: the general way alone.
Result<void> decode_block_meta_general_into(std::span<const uint8_t> header, const BlockRanges& r, BlockHeader& h);

struct ChangeMetaRow {
  int64_t timestamp = 0;
  std::optional<std::string> commit_msg;  // an empty message reads as none
};

// The timestamp column keeps each change's second difference, which must
// fit 64 bits: whether `next` may follow a column whose last value is `last`
// and whose last difference is `last_delta` (0 after the first value).
bool timestamp_fits_after(int64_t last, int64_t last_delta, int64_t next);

// Decodes n timestamps and commit messages; a message that is not UTF-8, or
// timestamps whose differences do not fit 64 bits (the column's arithmetic
// wrapped, which no writer does; the block could not be written again), is
// DecodeDataCorruptionError.
Result<std::vector<ChangeMetaRow>> decode_change_meta(std::span<const uint8_t> change_meta, size_t n);
// The same into `rows` (cleared first, its storage reused). One change's
// metadata is read in one pass, as decode_block_meta_into reads its header.
Result<void> decode_change_meta_into(std::span<const uint8_t> change_meta, size_t n, std::vector<ChangeMetaRow>& rows);
// For tests: the general way alone.
Result<void> decode_change_meta_general_into(std::span<const uint8_t> change_meta, size_t n,
                                             std::vector<ChangeMetaRow>& rows);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_STORE_BLOCK_META_ENCODE_H_
