/*
 * Packs integers as a head value followed by bit-coded second differences, so evenly spaced values
 * soon cost one bit each. The encoder keeps the last value and delta, picks the shortest bucket
 * for each change of delta and passes the bits to BitWriter; finish_into then writes the head, the
 * bit count of the final byte and the words. The decoder is built through create, replays the same
 * running sums in decode_n_into and returns the bytes after those it read.
 */
#include "kelp/columnar/delta_of_delta.h"

#include <limits>
#include <string>

#include "kelp/columnar/rle.h"

namespace kelp {

// Appends the low n bits of x, highest first, for n from 1 to 64. A filled word stays in last_
// until the next write. With 60 bits used and n = 7, the top 4 bits complete last_ and the other 3
// open the next word, shifted left by 61.
void BitWriter::write(uint64_t x, int n) {
  if (n < 64) x &= (uint64_t{1} << n) - 1;
  int f = 64 - used_bits_;
  if (used_bits_ == 64) {
    full_.push_back(last_);
    last_ = n == 64 ? x : x << (64 - n);
    used_bits_ = n;
  } else if (n <= f) {
    last_ |= x << (f - n);  // f - n <= 63 since n >= 1
    used_bits_ += n;
  } else {
    last_ |= x >> (n - f);
    full_.push_back(last_);
    last_ = x << (64 - (n - f));
    used_bits_ = n - f;
  }
}

Result<void, ColumnarError> DeltaOfDeltaEncoder::append(int64_t v) {
  if (!head_) {
    head_ = v;
    prev_value_ = v;
    return {};
  }
  use_bit_ = true;
  int64_t d, s;
  if (__builtin_sub_overflow(v, prev_value_, &d)) return ColumnarError::rle_encode("delta overflow 64 bits");
  if (__builtin_sub_overflow(d, prev_delta_, &s)) return ColumnarError::rle_encode("delta of delta overflow 64 bits");
  prev_value_ = v;
  prev_delta_ = d;
  // After 12 with a delta of 2, a 14 gives s = 0 and a single 0 bit; a 17 after that gives s = 1,
  // stored as 10 and then 1 + 63 = 64 in seven bits. The offset maps the bucket -63..64 onto
  // 0..127.
  if (s == 0) {
    bits_.write(0, 1);
  } else if (s >= -63 && s <= 64) {
    bits_.write(2, 2);
    bits_.write(static_cast<uint64_t>(s + 63), 7);
  } else if (s >= -255 && s <= 256) {
    bits_.write(6, 3);
    bits_.write(static_cast<uint64_t>(s + 255), 9);
  } else if (s >= -2047 && s <= 2048) {
    bits_.write(14, 4);
    bits_.write(static_cast<uint64_t>(s + 2047), 12);
  } else if (s >= -1048575 && s <= 1048576) {
    bits_.write(30, 5);
    bits_.write(static_cast<uint64_t>(s + 1048575), 21);
  } else {
    // Five ones need no closing 0, since the decoder stops counting there; s follows as its raw 64
    // bits, without an offset.
    bits_.write(31, 5);
    bits_.write(static_cast<uint64_t>(s), 64);
  }
  return {};
}

ColumnWriter DeltaOfDeltaEncoder::finish() {
  ColumnWriter out;
  out.reserve(bits_.full_words().size() * 8 + 17);
  finish_into(out);
  return out;
}

void DeltaOfDeltaEncoder::finish_into(ColumnWriter& out) {
  int used = bits_.used_bits();
  if (head_) {
    out.push_back(1);
    write_zigzag(out, *head_);
  } else {
    out.push_back(0);
  }
  // Tells the reader how many bits of the final byte are data: 13 used bits give 5 here and two
  // bytes below, 64 give 8, and a lone head gives 0.
  out.push_back(static_cast<uint8_t>(use_bit_ && used % 8 == 0 ? 8 : used % 8));
  for (uint64_t w : bits_.full_words())
    for (int b = 7; b >= 0; --b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
  int last_bytes = (used + 7) / 8;
  for (int b = 0; b < last_bytes; ++b) out.push_back(static_cast<uint8_t>(bits_.last_word() >> (8 * (7 - b))));
}

std::optional<uint64_t> BitReader::read(int n) {
  if (pos_ >= bytes_.size()) return std::nullopt;
  // The last byte counts for last_byte_bits_ instead of 8: with 2 bytes left, 5 bits in the last
  // and bit_pos_ at 3, 16 + 5 - 3 - 8 = 10 bits remain. A request for more fails before consuming
  // anything.
  int64_t valid = static_cast<int64_t>(bytes_.size() - pos_) * 8 + last_byte_bits_ - bit_pos_ - 8;
  if (valid < n) return std::nullopt;
  uint64_t v = 0;
  while (n > 0) {
    if (pos_ >= bytes_.size()) return std::nullopt;  // only a count above 8 could lead here
    int avail = 8 - bit_pos_;
    int take = n < avail ? n : avail;
    uint8_t byte = bytes_[pos_];
    uint64_t bits = (byte >> (avail - take)) & ((1u << take) - 1);
    v = (v << take) | bits;
    n -= take;
    bit_pos_ += take;
    if (bit_pos_ == 8) {
      bit_pos_ = 0;
      ++pos_;
    }
  }
  return v;
}

ByteView BitReader::rest() const {
  if (bytes_.empty()) return bytes_;
  // A partly read byte counts as used, because after the final row its low bits are padding.
  size_t start = pos_ + (bit_pos_ != 0 ? 1 : 0);
  if (start > bytes_.size()) start = bytes_.size();
  return bytes_.subspan(start);
}

template <typename T>
Result<DeltaOfDeltaDecoder<T>, ColumnarError> DeltaOfDeltaDecoder<T>::create(ByteView bytes) {
  if (bytes.empty()) return ColumnarError::serialize(CompactError::UnexpectedEnd);
  ColumnReader r(bytes);
  DeltaOfDeltaDecoder d;
  uint8_t tag = bytes[0];
  r.pos = 1;
  if (tag == 1) {
    KELP_ASSIGN_OR_RETURN_MAP(d.head_, read_zigzag_i64(r), ColumnarError::serialize);
  } else if (tag != 0) {
    return ColumnarError::serialize(CompactError::BadVariant);
  }
  if (r.at_end()) return ColumnarError::rle_decode("Invalid DeltaOfDelta input");
  uint8_t last_bits = bytes[r.pos++];
  // A last byte holds at most 8 bits; a larger count would let reads run
  // past the stream.
  if (last_bits > 8) return ColumnarError::rle_decode("Invalid DeltaOfDelta input");
  d.bits_ = BitReader(column_reader_rest(r), last_bits);
  return d;
}

namespace {

template <typename T>
Result<T, ColumnarError> narrow(int64_t v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return v;
  } else {
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return ColumnarError::rle_decode(std::to_string(v) + " cannot be safely converted from i128");
    return static_cast<T>(v);
  }
}

// Adds as unsigned because signed overflow is undefined, and a decoded 64-bit payload can push the
// sums past the range.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

template <typename T>
Result<std::pair<std::vector<T>, ByteView>, ColumnarError> DeltaOfDeltaDecoder<T>::decode_n(uint64_t n) {
  std::vector<T> out;
  KELP_ASSIGN_OR_RETURN(ByteView rest, decode_n_into(n, out));
  return std::make_pair(std::move(out), rest);
}

template <typename T>
Result<ByteView, ColumnarError> DeltaOfDeltaDecoder<T>::decode_n_into(uint64_t n, std::vector<T>& out) {
  out.clear();
  out.reserve(column_reserve<T>(n));
  const auto cut = [] { return ColumnarError::rle_decode("Invalid DeltaOfDelta input"); };
  for (uint64_t i = 0; i < n; ++i) {
    int64_t value;
    // The head has no bits in the stream, so it is handed out once and cleared; a later call
    // continues from the bit reader.
    if (head_) {
      value = *head_;
      head_.reset();
    } else {
      auto first = bits_.read(1);
      if (!first)
        return ColumnarError::rle_decode("The elements of decoder is less than n (" + std::to_string(n) + ")");
      if (*first == 0) {
        value = wrap_add(prev_value_, prev_delta_);
      } else {
        // Count further 1 bits (at most four) to find the row.
        int ones = 1;
        for (; ones < 5; ++ones) {
          auto b = bits_.read(1);
          if (!b) return cut();
          if (*b == 0) break;
        }
        // Indexed by the number of ones: prefix 1110 leaves ones at 3, which selects 12 bits and
        // offset 2047. Both tables must mirror the buckets in append.
        static constexpr int kWidth[] = {0, 7, 9, 12, 21, 64};
        static constexpr int64_t kOffset[] = {0, 63, 255, 2047, 1048575, 0};
        auto payload = bits_.read(kWidth[ones]);
        if (!payload) return cut();
        int64_t s = static_cast<int64_t>(*payload) - kOffset[ones];
        prev_delta_ = wrap_add(prev_delta_, s);
        value = wrap_add(prev_value_, prev_delta_);
      }
    }
    prev_value_ = value;
    KELP_ASSIGN_OR_RETURN(T v, narrow<T>(value));
    out.push_back(v);
  }
  return bits_.rest();
}

// The member templates are defined in this source file, so another element type needs its own
// instantiation here to link.
template class DeltaOfDeltaDecoder<int64_t>;
template class DeltaOfDeltaDecoder<uint32_t>;

}  // namespace kelp
