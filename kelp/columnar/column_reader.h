// ColumnReader: the bounds-checked cursor over one encoded byte string, with
// the unsigned LEB128 reads of the column codec.
//
// Varint limits (a byte past the limit, or an out-of-range last byte, is
// BadVarint with `pos` just past that byte; running into `end` is
// UnexpectedEnd with `pos` at `end`):
//   u32:  at most 5 bytes, the 5th at most 0x0F
//   u64:  at most 10 bytes, the 10th 0x00 or 0x01
//   i128: at most 19 bytes, the 19th below 0x04, then un-zigzagged
#ifndef KELP_COLUMNAR_COLUMN_READER_H_
#define KELP_COLUMNAR_COLUMN_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelp/base/result.h"
#include "kelp/common/compact.h"

namespace kelp {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

using ByteView = std::span<const uint8_t>;

// Borrows `data`, which must outlive the reader. Invariant: pos <= end.
struct ColumnReader {
  const uint8_t* data = nullptr;
  uint64_t pos = 0;
  uint64_t end = 0;

  ColumnReader() = default;
  explicit ColumnReader(ByteView bytes) : data(bytes.data()), pos(0), end(bytes.size()) {}

  uint64_t remaining() const { return end - pos; }
  bool at_end() const { return pos >= end; }
};

Result<uint64_t, CompactError> read_varint_u64_slow(ColumnReader& r);
Result<uint32_t, CompactError> read_varint_u32_slow(ColumnReader& r);
Result<i128, CompactError> read_varint_i128_slow(ColumnReader& r);
// A one-byte varint, the common case, is read inline.
inline Result<uint64_t, CompactError> read_varint_u64(ColumnReader& r) {
  if (r.pos < r.end && r.data[r.pos] < 0x80) return r.data[r.pos++];
  return read_varint_u64_slow(r);
}
inline Result<uint32_t, CompactError> read_varint_u32(ColumnReader& r) {
  if (r.pos < r.end && r.data[r.pos] < 0x80) return r.data[r.pos++];
  return read_varint_u32_slow(r);
}
inline Result<i128, CompactError> read_varint_i128(ColumnReader& r) {
  if (r.pos < r.end && r.data[r.pos] < 0x80) {
    uint8_t b = r.data[r.pos++];
    return static_cast<i128>(b >> 1) ^ -static_cast<i128>(b & 1);
  }
  return read_varint_i128_slow(r);
}
// One raw byte, or UnexpectedEnd.
Result<uint8_t, CompactError> read_u8(ColumnReader& r);
// Zigzag varints over 64 and 32 bits.
Result<int64_t, CompactError> read_zigzag_i64(ColumnReader& r);
Result<int32_t, CompactError> read_zigzag_i32(ColumnReader& r);

// The next `n` bytes as a view (no copy); pos moves by n. UnexpectedEnd with
// pos unchanged when fewer remain.
Result<ByteView, CompactError> column_reader_take(ColumnReader& r, uint64_t n);
// The bytes from pos to end; never fails, does not move pos.
inline ByteView column_reader_rest(const ColumnReader& r) { return ByteView(r.data + r.pos, r.end - r.pos); }

}  // namespace kelp

#endif  // KELP_COLUMNAR_COLUMN_READER_H_
