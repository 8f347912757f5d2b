// DeltaOfDelta: a column of signed 64-bit integers growing at a nearly steady
// rate, stored as the first value and one bit code per further value for its
// second difference s = (v - prev) - (prev - prev_prev).
//
// Stream:
//   head        00 (empty column) | 01, first value as zigzag LEB128
//   bit count   1 byte: valid bits (1..8) in the last bit-stream byte; 0 when
//               the bit stream is empty
//   bit stream  codes, most significant bit first, last byte zero-padded
// Codes:
//   0                          s = 0
//   10    + 7 bits  s + 63     -63 .. 64
//   110   + 9 bits  s + 255    -255 .. 256
//   1110  + 12 bits s + 2047   -2047 .. 2048
//   11110 + 21 bits s + 1048575  -1048575 .. 1048576
//   11111 + 64 bits s (two's complement)
// The stream holds no count: readers are told how many values to take.
#ifndef KELP_COLUMNAR_DELTA_OF_DELTA_H_
#define KELP_COLUMNAR_DELTA_OF_DELTA_H_

#include <optional>
#include <utility>
#include <vector>

#include "kelp/columnar/column_reader.h"
#include "kelp/columnar/column_writer.h"
#include "kelp/columnar/columnar_error.h"

namespace kelp {

// Bits fill 64-bit words from their most significant end.
class BitWriter {
 public:
  // Appends the low n bits of x, 1 <= n <= 64.
  void write(uint64_t x, int n);
  // The words before the last one, and the last one.
  const std::vector<uint64_t>& full_words() const { return full_; }
  uint64_t last_word() const { return last_; }
  int used_bits() const { return used_bits_; }

 private:
  std::vector<uint64_t> full_;  // allocated only past the first word
  uint64_t last_ = 0;
  int used_bits_ = 0;  // bits filled in the last word, 0..64
};

class DeltaOfDeltaEncoder {
 public:
  // Fails with RleEncodeError when a difference or second difference leaves
  // the signed 64-bit range; the encoder is not used further then.
  Result<void, ColumnarError> append(int64_t v);
  ColumnWriter finish();
  // As finish(), the column appended to `out`.
  void finish_into(ColumnWriter& out);

 private:
  BitWriter bits_;
  std::optional<int64_t> head_;
  int64_t prev_value_ = 0;
  int64_t prev_delta_ = 0;
  bool use_bit_ = false;
};

class BitReader {
 public:
  BitReader() = default;
  BitReader(ByteView bytes, uint8_t last_byte_bits) : bytes_(bytes), last_byte_bits_(last_byte_bits) {}
  // The next n bits (1..64) most significant first, or nothing when fewer
  // than n valid bits remain.
  std::optional<uint64_t> read(int n);
  // The bytes after the last byte a bit was taken from.
  ByteView rest() const;

 private:
  ByteView bytes_;
  size_t pos_ = 0;
  int bit_pos_ = 0;
  uint8_t last_byte_bits_ = 0;
};

template <typename T>
class DeltaOfDeltaDecoder {
 public:
  static Result<DeltaOfDeltaDecoder, ColumnarError> create(ByteView bytes);
  // Exactly n values and the unread rest of the input.
  Result<std::pair<std::vector<T>, ByteView>, ColumnarError> decode_n(uint64_t n);
  // The same into `out` (cleared first, its storage reused); the rest.
  Result<ByteView, ColumnarError> decode_n_into(uint64_t n, std::vector<T>& out);

 private:
  std::optional<int64_t> head_;
  BitReader bits_;
  int64_t prev_value_ = 0;
  int64_t prev_delta_ = 0;
};

extern template class DeltaOfDeltaDecoder<int64_t>;
extern template class DeltaOfDeltaDecoder<uint32_t>;

}  // namespace kelp

#endif  // KELP_COLUMNAR_DELTA_OF_DELTA_H_
