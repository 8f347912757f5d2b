/*
 * Writes and reads a snapshot body as three length-prefixed parts. The writer appends op log,
 * state and shallow root in that order, and the reader takes them in the same order while one
 * shared position moves along the body, so the two must change together.
 */
#include "kelp/internal/codec/snapshot_parts.h"

#include <utility>

#include "kelp/base/fatal.h"

namespace kelp {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_part(std::vector<uint8_t>& out, ByteView part) {
  // The length field has 32 bits; a larger size would be truncated by the cast and the reader
  // would cut the body in the wrong place.
  if (part.size() > UINT32_MAX) fatal("a snapshot part is larger than 4 GiB");
  put_u32(out, static_cast<uint32_t>(part.size()));
  out.insert(out.end(), part.begin(), part.end());
}

bool take_part(const Bytes& body, size_t& pos, Bytes& out) {
  if (body.size() - pos < 4) return false;
  uint32_t len = static_cast<uint32_t>(body[pos]) | static_cast<uint32_t>(body[pos + 1]) << 8 |
                 static_cast<uint32_t>(body[pos + 2]) << 16 | static_cast<uint32_t>(body[pos + 3]) << 24;
  pos += 4;
  if (len > body.size() - pos) return false;
  out = body.slice(pos, pos + len);
  pos += len;
  return true;
}

}  // namespace

void write_snapshot_parts(const SnapshotParts& parts, std::vector<uint8_t>& out) {
  // 12 is three 4-byte length fields, and 1 is the "E" byte: a 10-byte op log without state or
  // shallow root needs 23.
  size_t need = 12 + parts.oplog_bytes.size() + (parts.state_bytes ? parts.state_bytes->size() : 1) +
                parts.shallow_root_state_bytes.size();
  out.reserve(out.size() + need);
  put_part(out, parts.oplog_bytes.view());
  static const uint8_t kNoState[1] = {'E'};
  put_part(out, parts.state_bytes ? parts.state_bytes->view() : ByteView(kNoState, 1));
  put_part(out, parts.shallow_root_state_bytes.view());
}

Result<SnapshotParts> read_snapshot_parts(const Bytes& body) {
  SnapshotParts parts;
  size_t pos = 0;
  Bytes state;
  if (!take_part(body, pos, parts.oplog_bytes) || !take_part(body, pos, state) ||
      !take_part(body, pos, parts.shallow_root_state_bytes)) {
    return KelpError::DecodeDataCorruptionError();
  }
  // Only the exact byte "E" means no state; a part of length 0 comes back as a present but empty
  // state.
  if (!(state.size() == 1 && state[0] == 'E')) parts.state_bytes = std::move(state);
  return parts;
}

}  // namespace kelp
