/*
 * Writes and reads single awareness records field by field, and decodes whole messages by running
 * the record readers through the counted-sequence reader. The writers append to the caller's
 * buffer and emit no count, so the caller has to write the count first. A reader must take the
 * fields in the order its writer put them, and it returns the first error it meets.
 */
#include "kelp/awareness/awareness_records.h"

#include <utility>

#include "kelp/columnar/compact_seq.h"

namespace kelp {

void write_peer_record(std::vector<uint8_t>& out, PeerID peer, int32_t counter, const KelpValue& state) {
  write_uleb128(out, peer);
  write_zigzag32(out, counter);
  state.serialize(out);
}

void write_ephemeral_entry(std::vector<uint8_t>& out, std::string_view key, const std::optional<KelpValue>& state,
                           int64_t timestamp) {
  write_str(out, key);
  write_u8(out, state ? 1 : 0);
  if (state) state->serialize(out);
  write_zigzag(out, timestamp);
}

CompactResult<EncodedPeerInfo> read_peer_record(CompactReader& r) {
  EncodedPeerInfo out;
  KELP_ASSIGN_OR_RETURN(out.peer, r.read_leb128_u64());
  KELP_ASSIGN_OR_RETURN(out.counter, r.read_zigzag32());
  KELP_ASSIGN_OR_RETURN(out.state, KelpValue::deserialize_compact(r));
  return out;
}

CompactResult<EncodedState> read_ephemeral_entry(CompactReader& r) {
  EncodedState out;
  KELP_ASSIGN_OR_RETURN(std::string_view key, r.read_str());
  // Copies the key out of the view, so the record does not depend on the message bytes staying
  // alive.
  out.key = std::string(key);
  KELP_ASSIGN_OR_RETURN(uint8_t tag, r.read_u8());
  // With tag 0 the state is left empty, which is how a deletion mark reaches the store.
  if (tag > 1) return CompactError::BadOptionTag;
  if (tag == 1) {
    KELP_ASSIGN_OR_RETURN(out.state, KelpValue::deserialize_compact(r));
  }
  KELP_ASSIGN_OR_RETURN(out.timestamp, r.read_zigzag64());
  return out;
}

CompactResult<std::vector<EncodedPeerInfo>> decode_peer_records(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  return deserialize_varint_seq<EncodedPeerInfo>(r, read_peer_record);
}

CompactResult<std::vector<EncodedState>> decode_ephemeral_entries(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  return deserialize_varint_seq<EncodedState>(r, read_ephemeral_entry);
}

std::string awareness_decode_error(CompactError e) {
  return std::string("Failed to decode data: ") + compact_error_name(e);
}

}  // namespace kelp
