// The container arena and the position arena of an encoding: container ids
// written once per block as rows over the peer and key registers, and sorted
// tree positions written with their shared prefixes cut off.
//
// Container arena:  uleb128 row count, then per row
//   04  is_root (0|1)  kind (Map 0, List 1, Text 2, Tree 3, MovableList 4,
//   unknown: its kind byte)  peer_idx uleb128  key_idx_or_counter zigzag i32
// Position arena: a one-field columnar record whose table has the columns
//   common_prefix_length (Rle u64) and rest (plain byte strings); an empty
//   arena may be written as no bytes at all (encode_or_empty).
#ifndef KELP_INTERNAL_ENCODING_ENCODING_ARENAS_H_
#define KELP_INTERNAL_ENCODING_ENCODING_ARENAS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "kelp/columnar/records.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/fractional_index/fractional_index.h"
#include "kelp/internal/encoding/value_register.h"

namespace kelp {

using PeerRegister = ValueRegister<PeerID>;
using KeyRegister = ValueRegister<InternalString, InternalStringHash>;
using ContainerRegister = ValueRegister<ContainerID, ContainerIDHash>;

struct ContainerArena {
  std::vector<ContainerRow> rows;

  // One row per id, registering peers and root names as it goes.
  static ContainerArena from_ids(std::span<const ContainerID> ids, PeerRegister& peers, KeyRegister& keys);
  // The same rows appended to `rows`.
  static void rows_from_ids(std::span<const ContainerID> ids, PeerRegister& peers, KeyRegister& keys,
                            std::vector<ContainerRow>& rows);
  std::vector<uint8_t> encode() const;
  void encode_into(std::vector<uint8_t>& out) const;
  // Column codec errors become KelpError (DecodeError for the framing).
  static Result<ContainerArena> decode(std::span<const uint8_t> bytes);
  // The rows of decode into `rows` (cleared first, its storage reused).
  static Result<void> decode_rows_into(std::span<const uint8_t> bytes, std::vector<ContainerRow>& rows);
};

// The id of one row; DecodeDataCorruptionError when its peer or key index
// lies outside its table.
Result<ContainerID> decode_op_container(const ContainerRow& row, std::span<const PeerID> peers,
                                        std::span<const InternalString> keys);

struct PositionArena {
  std::vector<PositionRow> rows;

  // Requires sorted positions.
  static PositionArena from_positions(std::span<const std::vector<uint8_t>> positions);
  // A row whose prefix is longer than the previous position is refused with
  // DecodeDataCorruptionError.
  Result<std::vector<std::vector<uint8_t>>> into_positions() const;
  // The same positions as keys over one shared buffer.
  Result<std::vector<FractionalIndex>> into_fractional_indexes() const;
  std::vector<uint8_t> encode() const;
  std::vector<uint8_t> encode_or_empty() const;
  static Result<PositionArena> decode(std::span<const uint8_t> bytes);
  static Result<PositionArena> decode_or_empty(std::span<const uint8_t> bytes);
};

// The engine's error for a failed compact read of an encoding's record.
KelpError compact_decode_error(CompactError e);

}  // namespace kelp

#endif  // KELP_INTERNAL_ENCODING_ENCODING_ARENAS_H_
