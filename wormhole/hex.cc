/*
 * Converts bytes to hex text and back, one byte to two digits with the high half first.
 */
#include "wormhole/hex.h"

namespace wormhole {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_hex(std::span<const uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  // Grows the string once and keeps what it already held; byte 0xaf then adds 'a' (10) and 'f'
  // (15).
  out.resize(at + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex(bytes, out);
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    // One bad digit rejects the whole text, while empty text decodes to an empty vector.
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" this is 4 << 4 | 15, which is 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace wormhole
