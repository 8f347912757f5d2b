/*
 * Decodes the multi-byte forms that the inline readers in the header hand over. The two slow
 * LEB128 readers take what the one-byte fast path could not, including empty input, and the zigzag
 * and length-prefixed reads are built on them. Fixed-width reads check their whole width before
 * the cursor moves, while the byte-by-byte loops consume as they go and may stop midway on an
 * error.
 */
#include "kelp/common/compact.h"

#include <bit>
#include <cstring>

namespace kelp {

const char* compact_error_name(CompactError e) {
  switch (e) {
    case CompactError::Unsupported: return "Unsupported";
    case CompactError::Unimplemented: return "Unimplemented";
    case CompactError::BufferFull: return "BufferFull";
    case CompactError::UnknownLength: return "UnknownLength";
    case CompactError::UnexpectedEnd: return "UnexpectedEnd";
    case CompactError::BadVarint: return "BadVarint";
    case CompactError::BadBool: return "BadBool";
    case CompactError::BadChar: return "BadChar";
    case CompactError::BadUtf8: return "BadUtf8";
    case CompactError::BadOptionTag: return "BadOptionTag";
    case CompactError::BadVariant: return "BadVariant";
    case CompactError::BadEncoding: return "BadEncoding";
    case CompactError::BadChecksum: return "BadChecksum";
    case CompactError::WriterCustom: return "WriterCustom";
    case CompactError::ReaderCustom: return "ReaderCustom";
    case CompactError::TextCollect: return "TextCollect";
    case CompactError::TooDeep: return "TooDeep";
  }
  return "Unknown";
}

CompactResult<bool> CompactReader::read_bool() {
  if (p_ == end_) return CompactError::UnexpectedEnd;
  uint8_t b = *p_++;
  if (b > 1) return CompactError::BadBool;
  return b == 1;
}

CompactResult<uint32_t> CompactReader::read_leb128_u32_slow() {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (p_ == end_) return CompactError::UnexpectedEnd;
    uint8_t b = *p_++;
    // Four bytes give 28 bits, so the fifth may add only four more; the bound also rejects a set
    // continuation bit there.
    if (i == 4 && b > 0x0F) return CompactError::BadVarint;
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return CompactError::BadVarint;  // unreachable: the 5th byte is checked
}

CompactResult<uint64_t> CompactReader::read_leb128_u64_slow() {
  // With ten bytes at hand the end needs no check per byte, and the first
  // eight are read as one word whose 7-bit groups are packed by halves.
  if (remaining() >= 10) {
    uint64_t w;
    std::memcpy(&w, p_, 8);
    // A clear high bit marks the last byte of a number, and the lowest one in w ends this number,
    // which relies on a little-endian load. For AC 02 the lowest stop bit is 15, so n is 15 / 8 +
    // 1 = 2.
    const uint64_t stops = ~w & 0x8080808080808080ull;
    const int n = stops ? std::countr_zero(stops) / 8 + 1 : 8;  // bytes of w in the number
    // Bytes past the number are cleared; n == 8 is handled apart because a shift by 64 is
    // undefined.
    uint64_t v = (n == 8 ? w : w & ((uint64_t{1} << (8 * n)) - 1)) & 0x7f7f7f7f7f7f7f7full;
    // Neighbouring groups close up to 14, 28, then 56 bits. AC 02 stands here as 0x022C and
    // becomes 0x2C | 0x100 = 300.
    v = (v & 0x007f007f007f007full) | ((v & 0x7f007f007f007f00ull) >> 1);
    v = (v & 0x00003fff00003fffull) | ((v & 0x3fff00003fff0000ull) >> 2);
    v = (v & 0x000000000fffffffull) | ((v & 0x0fffffff00000000ull) >> 4);
    if (stops) {
      p_ += n;
      return v;
    }
    const uint8_t ninth = p_[8];
    v |= static_cast<uint64_t>(ninth & 0x7f) << 56;
    if (!(ninth & 0x80)) {
      p_ += 9;
      return v;
    }
    // Nine groups fill bits 0 to 62, leaving one bit for the tenth byte.
    uint8_t last = p_[9];
    if (last > 0x01) return CompactError::BadVarint;
    p_ += 10;
    return v | static_cast<uint64_t>(last) << 63;
  }
  // Fewer than ten bytes remain, so the end is checked before each one.
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return CompactError::UnexpectedEnd;
    uint8_t b = *p_++;
    if (i == 9 && b > 0x01) return CompactError::BadVarint;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return CompactError::BadVarint;
}

CompactResult<int64_t> CompactReader::read_leb128_i64() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return CompactError::UnexpectedEnd;
    uint8_t b = *p_++;
    if (i == 9) {
      // The 10th byte holds bit 63 and its sign extension: 0x00 or 0x7f.
      if (b != 0x00 && b != 0x7f) return CompactError::BadVarint;
      v |= static_cast<uint64_t>(b & 1) << 63;
      return static_cast<int64_t>(v);
    }
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      int shift = 7 * (i + 1);
      // Bit 6 of the last byte is the sign, copied into every bit above it: a lone 0x7F gives -1
      // and 0x3F gives 63.
      if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
      return static_cast<int64_t>(v);
    }
  }
  return CompactError::BadVarint;
}

CompactResult<int32_t> CompactReader::read_zigzag32() {
  KELP_ASSIGN_OR_RETURN(uint32_t u, read_leb128_u32());
  // Odd numbers decode to negatives: 3 gives -2 and 4 gives 2.
  return zigzag_decode32(u);
}

CompactResult<int64_t> CompactReader::read_zigzag64() {
  KELP_ASSIGN_OR_RETURN(uint64_t u, read_leb128_u64());
  return zigzag_decode(u);
}

CompactResult<uint32_t> CompactReader::read_u32_le() {
  if (remaining() < 4) return CompactError::UnexpectedEnd;
  uint32_t v = 0;
  // Shifts make the result independent of the host's byte order: 01 02 00 00 reads as 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p_[i];
  p_ += 4;
  return v;
}

CompactResult<uint64_t> CompactReader::read_u64_le() {
  if (remaining() < 8) return CompactError::UnexpectedEnd;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
  p_ += 8;
  return v;
}

CompactResult<uint32_t> CompactReader::read_u32_be() {
  if (remaining() < 4) return CompactError::UnexpectedEnd;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p_[i];
  p_ += 4;
  return v;
}

CompactResult<uint64_t> CompactReader::read_u64_be() {
  if (remaining() < 8) return CompactError::UnexpectedEnd;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p_[i];
  p_ += 8;
  return v;
}

CompactResult<double> CompactReader::read_f64_le() {
  KELP_ASSIGN_OR_RETURN(uint64_t u, read_u64_le());
  return std::bit_cast<double>(u);
}

CompactResult<std::span<const uint8_t>> CompactReader::read_len_bytes() {
  KELP_ASSIGN_OR_RETURN(uint64_t n, read_leb128_u64());
  // read_bytes compares the full 64-bit length with what remains, so a huge declared length fails
  // before any narrowing.
  return read_bytes(n);
}

}  // namespace kelp
