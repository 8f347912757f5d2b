// ColumnWriter: the growable output of the column codec, and the value forms
// written into it (the compact primitives of kelp/common/compact.h, plus the
// 128-bit zigzag of DeltaRle differences). Appending never fails.
//
//   u8, flags          the byte itself
//   u32, u64, lengths  unsigned LEB128
//   i32, i64, counts   zigzag, then unsigned LEB128
//   i128 differences   zigzag over 128 bits, then unsigned LEB128 (<= 19 bytes)
#ifndef KELP_COLUMNAR_COLUMN_WRITER_H_
#define KELP_COLUMNAR_COLUMN_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelp/columnar/column_reader.h"
#include "kelp/common/compact.h"

namespace kelp {

using ColumnWriter = std::vector<uint8_t>;

inline void write_varint_u128(ColumnWriter& w, u128 v) {
  uint8_t buf[19];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  w.insert(w.end(), buf, buf + n);
}

// Appends what `write(out)` appends, preceded by its length as
// write_len_bytes puts it, without a buffer of its own: the section is
// written in place behind a one-byte length, moved only when the length
// takes more bytes.
template <typename F>
void write_len_prefixed(ColumnWriter& out, F&& write) {
  const size_t at = out.size();
  out.push_back(0);
  write(out);
  uint64_t len = out.size() - at - 1;
  uint8_t buf[10];
  size_t n = 0;
  do {
    uint8_t b = len & 0x7f;
    len >>= 7;
    if (len != 0) b |= 0x80;
    buf[n++] = b;
  } while (len != 0);
  if (n > 1) out.insert(out.begin() + static_cast<std::ptrdiff_t>(at + 1), buf + 1, buf + n);
  out[at] = buf[0];
}

inline u128 zigzag128(i128 v) { return (static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127); }
inline void write_zigzag_i128(ColumnWriter& w, i128 v) { write_varint_u128(w, zigzag128(v)); }

}  // namespace kelp

#endif  // KELP_COLUMNAR_COLUMN_WRITER_H_
