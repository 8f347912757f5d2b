// The encoded change block: a run of consecutive changes of one peer.
//
//   uleb128 u32 counter_start   counter of the first change
//   uleb128 u32 counter_len     end counter of the last change - counter_start
//   uleb128 u32 lamport_start   Lamport time of the first change
//   uleb128 u32 lamport_len     last Lamport time + its atom length - start
//   uleb128 u32 n_changes
//   then eight byte sections, each uleb128 length + bytes:
//   header | change_meta | cids | keys | positions | ops | delete_id_starts | values
//
// header and change_meta: block_meta_encode.h.
// cids:  uleb128 row count, then per container:
//        u8 4 | u8 is_root | u8 kind | uleb128 peer_idx (0 for a root)
//        | zigzag i32 key index of a root's name, or a normal container's counter
// keys:  per key: uleb128 byte length | UTF-8 bytes
// The remaining sections are column tables of the op rows, the delete
// starts and the tree positions, and the value stream. Readers ignore bytes
// after the last section; there is no magic and no version.
#ifndef KELP_INTERNAL_CHANGE_STORE_BLOCK_ENCODE_H_
#define KELP_INTERNAL_CHANGE_STORE_BLOCK_ENCODE_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/internal_string.h"
#include "kelp/internal/change_store/block_meta_encode.h"

namespace kelp {

// The parsed envelope; the sections point into the parsed bytes.
struct EncodedBlock {
  BlockRanges ranges;
  std::span<const uint8_t> header, change_meta, cids, keys, positions, ops, delete_id_starts, values;
};

// Parses the envelope without copying; fails with "Decode block error {}".
Result<EncodedBlock> parse_encoded_block(std::span<const uint8_t> bytes);
// Appends the serialized envelope to `out`.
void write_encoded_block(const EncodedBlock& b, std::vector<uint8_t>& out);

struct BlockSpan {
  Counter counter_start = 0, counter_end = 0;  // [start, end)
  Lamport lamport_start = 0, lamport_end = 0;
};
// Reads only the four leading numbers; ends wrap in 32 bits.
Result<BlockSpan> decode_block_range(std::span<const uint8_t> bytes);
// The envelope, then its header section.
Result<BlockHeader> decode_block_header(std::span<const uint8_t> bytes);

// The key table of a `keys` section.
Result<std::vector<InternalString>> decode_keys(std::span<const uint8_t> keys);
// The same into `out` (cleared first, its storage reused).
Result<void> decode_keys_into(std::span<const uint8_t> keys, std::vector<InternalString>& out);
void encode_keys(const std::vector<InternalString>& keys, std::vector<uint8_t>& out);

// One row of the container table as stored.
struct EncodedContainer {
  bool is_root = false;
  uint8_t kind = 0;
  uint64_t peer_idx = 0;
  int32_t key_idx_or_counter = 0;
};
void encode_cids(const std::vector<EncodedContainer>& rows, std::vector<uint8_t>& out);
// The container table, resolved against the peer and key tables; an index
// outside its table is a decode error.
Result<std::vector<ContainerID>> decode_cids(std::span<const uint8_t> cids, const std::vector<PeerID>& peers,
                                             const std::vector<InternalString>& keys);

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_STORE_BLOCK_ENCODE_H_
