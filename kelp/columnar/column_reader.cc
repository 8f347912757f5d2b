#include "kelp/columnar/column_reader.h"

namespace kelp {

namespace {

// Shared body of the three varint reads: at most `max_bytes` bytes, the last
// allowed one at most `last_max`.
template <typename U>
Result<U, CompactError> read_leb(ColumnReader& r, int max_bytes, uint8_t last_max) {
  U value = 0;
  for (int k = 0; k < max_bytes; ++k) {
    if (r.pos + 1 > r.end) return CompactError::UnexpectedEnd;
    uint8_t b = r.data[r.pos++];
    if (k == max_bytes - 1 && b > last_max) return CompactError::BadVarint;
    value |= static_cast<U>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return value;
  }
  return CompactError::BadVarint;  // unreachable: last byte checked above
}

}  // namespace

Result<uint64_t, CompactError> read_varint_u64_slow(ColumnReader& r) { return read_leb<uint64_t>(r, 10, 0x01); }

Result<uint32_t, CompactError> read_varint_u32_slow(ColumnReader& r) { return read_leb<uint32_t>(r, 5, 0x0F); }

Result<i128, CompactError> read_varint_i128_slow(ColumnReader& r) {
  // A varint of at most nine bytes (63 bits) is summed in 64 bits: the
  // deltas of a column of ids take two or three.
  uint64_t w = 0;
  for (uint64_t i = 0; i < 9 && r.pos + i < r.end; ++i) {
    uint8_t b = r.data[r.pos + i];
    w |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      r.pos += i + 1;
      u128 v = w;
      return static_cast<i128>((v >> 1) ^ (~(v & 1) + 1));
    }
  }
  KELP_ASSIGN_OR_RETURN(u128 v, read_leb<u128>(r, 19, 0x03));
  return static_cast<i128>((v >> 1) ^ (~(v & 1) + 1));
}

Result<uint8_t, CompactError> read_u8(ColumnReader& r) {
  if (r.pos >= r.end) return CompactError::UnexpectedEnd;
  return r.data[r.pos++];
}

Result<int64_t, CompactError> read_zigzag_i64(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint64_t v, read_varint_u64(r));
  return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

Result<int32_t, CompactError> read_zigzag_i32(ColumnReader& r) {
  KELP_ASSIGN_OR_RETURN(uint32_t v, read_varint_u32(r));
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

Result<ByteView, CompactError> column_reader_take(ColumnReader& r, uint64_t n) {
  if (n > r.end - r.pos) return CompactError::UnexpectedEnd;
  ByteView v(r.data + r.pos, n);
  r.pos += n;
  return v;
}

}  // namespace kelp
