// The byte messages of the two awareness stores, in the compact record
// encoding (no header, no version; every integer a varint, least
// significant group first; signed ones zigzag-mapped first).
//
// A peer message (Awareness):
//   count       uleb128
//   count x {
//     peer      uleb128 (64-bit)
//     counter   zigzag32, uleb128 of at most 5 bytes
//     state     KelpValue, compact form (variant byte, payload)
//   }
//
// A keyed message (KeyedAwareness):
//   count       uleb128
//   count x {
//     key       uleb128 byte length, UTF-8 bytes
//     value     u8 0 (a deletion mark) | u8 1, then KelpValue, compact form
//     timestamp zigzag64, uleb128 of at most 10 bytes (ms since the epoch)
//   }
//
// Bytes after the last record are not read.
#ifndef KELP_AWARENESS_AWARENESS_RECORDS_H_
#define KELP_AWARENESS_AWARENESS_RECORDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"

namespace kelp {

// One record of a peer message.
struct EncodedPeerInfo {
  PeerID peer = 0;
  int32_t counter = 0;
  KelpValue state;
};

// One record of a keyed message; no state is a deletion mark.
struct EncodedState {
  std::string key;
  std::optional<KelpValue> state;
  int64_t timestamp = 0;
};

void write_peer_record(std::vector<uint8_t>& out, PeerID peer, int32_t counter, const KelpValue& state);
inline void write_peer_record(std::vector<uint8_t>& out, const EncodedPeerInfo& record) {
  write_peer_record(out, record.peer, record.counter, record.state);
}
void write_ephemeral_entry(std::vector<uint8_t>& out, std::string_view key, const std::optional<KelpValue>& state,
                           int64_t timestamp);
inline void write_ephemeral_entry(std::vector<uint8_t>& out, const EncodedState& record) {
  write_ephemeral_entry(out, record.key, record.state, record.timestamp);
}
// One record from `r`. Values nested deeper than the value reader allows
// fail with TooDeep.
CompactResult<EncodedPeerInfo> read_peer_record(CompactReader& r);
CompactResult<EncodedState> read_ephemeral_entry(CompactReader& r);

// A whole message: the count, then the records.
CompactResult<std::vector<EncodedPeerInfo>> decode_peer_records(std::span<const uint8_t> bytes);
CompactResult<std::vector<EncodedState>> decode_ephemeral_entries(std::span<const uint8_t> bytes);

// "Failed to decode data: " and the kind: how both stores refuse a message.
std::string awareness_decode_error(CompactError e);

}  // namespace kelp

#endif  // KELP_AWARENESS_AWARENESS_RECORDS_H_
