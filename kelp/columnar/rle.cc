/*
 * Prints 128-bit integers for error messages and codes columns of alternating false and true runs.
 * Whole-column decoding expands run by run, while decode_n_into pulls single values through step,
 * which keeps the current run's value and remaining count between calls.
 */
#include "kelp/columnar/rle.h"

namespace kelp {

std::string i128_to_string(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negated as unsigned because the smallest i128 has no positive counterpart; modulo 2^128 it
  // becomes 2^127.
  u128 u = neg ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
  std::string s;
  while (u > 0) {
    // Digits come lowest first: -120 builds "021-", reversed on return.
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  return std::string(s.rbegin(), s.rend());
}

StepResult<bool> BoolRleDecoder::step(bool strict) {
  if (remaining_ > 0) {
    --remaining_;
    return std::optional<bool>(value_);
  }
  for (;;) {
    auto len = read_varint_u64(r_);
    if (!len.ok()) {
      if (strict && len.error() == CompactError::BadVarint) return ColumnarError::serialize(len.error());
      return std::optional<bool>();
    }
    if (*len > kMaxRleCount)
      return ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*len));
    // Lengths 0, 2, 1 give true, true, false: value_ starts true, the 0 turns it false, the 2
    // turns it true.
    value_ = !value_;
    if (*len == 0) continue;  // a zero run only switches the value
    remaining_ = *len - 1;
    return std::optional<bool>(value_);
  }
}

Result<std::vector<bool>, ColumnarError> BoolRleDecoder::decode(ByteView bytes) {
  // Run by run: a long run costs one insert, not one step per value.
  ColumnReader r(bytes);
  std::vector<bool> out;
  bool value = false;
  for (;;) {
    auto len = read_varint_u64(r);
    if (!len.ok()) return out;
    // Must precede the sum below, which a length near 2^64 would wrap to a small number.
    if (*len > kMaxRleCount)
      return ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(*len));
    if (out.size() + *len > kMaxDecodedValues) return too_many_values(out.size() + *len);
    out.insert(out.end(), *len, value);
    value = !value;
  }
}

Result<std::pair<std::vector<bool>, ByteView>, ColumnarError> BoolRleDecoder::decode_n(ByteView stream, uint64_t n) {
  std::vector<bool> out;
  KELP_ASSIGN_OR_RETURN(ByteView rest, decode_n_into(stream, n, out));
  return std::make_pair(std::move(out), rest);
}

Result<ByteView, ColumnarError> BoolRleDecoder::decode_n_into(ByteView stream, uint64_t n, std::vector<bool>& out) {
  BoolRleDecoder d(stream);
  out.clear();
  out.reserve(column_reserve<bool>(n));
  for (uint64_t i = 0; i < n; ++i) {
    KELP_ASSIGN_OR_RETURN(std::optional<bool> s, d.try_next());
    if (!s) return ColumnarError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) + ")");
    if (out.size() >= kMaxDecodedValues) return too_many_values(out.size() + 1);
    out.push_back(*s);
  }
  // The rest starts after the last run length read, even if n ended inside that run: length 5 with
  // n = 3 drops two values.
  return column_reader_rest(d.r_);
}

void encode_bool_rle_column(const std::vector<bool>& values, ColumnWriter& out) {
  BoolRleEncoder e;
  for (bool v : values) e.append(v);
  ColumnWriter bytes = e.finish();
  write_len_bytes(out, bytes.data(), bytes.size());
}

Result<std::vector<bool>, CompactError> decode_bool_rle_column(ColumnReader& r) {
  // The decoder sees only this column's bytes, so reading until no length is left cannot run into
  // the next column.
  return read_column<std::vector<bool>>(r, [](ByteView b) { return BoolRleDecoder::decode(b); });
}

}  // namespace kelp
