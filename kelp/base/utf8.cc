/*
 * Checks and repairs UTF-8 text and converts between it and scalar values. The lossy copy returns
 * text that passes the check unchanged, and otherwise walks it sequence by sequence, putting
 * U+FFFD in place of ill-formed parts. The scalar decoder and the encoder do not check their
 * input, so callers must pass well-formed text and valid scalars.
 */
#include "kelp/base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelp {

namespace {

// Length of the well-formed sequence at p[0..n), or 0 when it is ill-formed;
// then *bad is the length of the maximal ill-formed prefix (at least 1).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t* bad) {
  // Read without a check, so `n` must be at least 1.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 with a second byte below A0 would be an overlong form, and ED with one above 9F a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would exceed
    // 0x10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= n) {
      *bad = k;
      return 0;
    }
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The byte that breaks the sequence is not counted, as it may start the next one: E2 82 41
    // gives 2, so utf8_lossy writes one U+FFFD and keeps the 41.
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p < end) {
    // Most text is ASCII: eight bytes at a time while no high bit is set,
    // then the last few at once.
    while (end - p >= 8) {
      uint64_t w;
      // memcpy because `p` may be unaligned; byte order does not matter, as the mask is the same
      // for each byte.
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (end - p < 8) {
      // Starting from zero makes the unfilled bytes pass as ASCII. With no bytes left this returns
      // true, so *p below is not read at the end.
      uint64_t w = 0;
      std::memcpy(&w, p, static_cast<size_t>(end - p));
      if (!(w & 0x8080808080808080ULL)) return true;
    }
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `n` counts the bytes after the lead, so more than `n` must remain: E2 82 at the end has 2
    // left and fails.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong two-byte forms were already refused by their lead, C0 or C1. ED A0 80 decodes to
    // 0xD800 and is refused here as a surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n;) {
    std::size_t bad;
    std::size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::vector<uint32_t> utf8_scalars(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift keeps the lead's payload bits: for E2, n is 3 and the mask 0x0F, leaving 2; 82 and
    // AC then bring it to 0x20AC.
    uint32_t c = n == 1 ? lead : lead & (0xFFu >> (n + 1));
    // The bound on `s.size()` keeps a sequence cut short at the end from reading past it.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For 0x20AC the three bytes are E2, 82 and AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kelp
