#include "src/db/ulid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ko {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Value of each byte as a base32 digit, or -1. Lower case maps like upper.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) {
    char c = kAlphabet[i];
    t[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
    if (c >= 'A' && c <= 'Z') t[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

// Whether each byte is a digit in its canonical (upper-case) spelling.
constexpr std::array<bool, 256> make_canonical_table() {
  std::array<bool, 256> t{};
  for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = true;
  return t;
}
constexpr std::array<bool, 256> kCanonical = make_canonical_table();

void fill_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system random generator failed\n", stderr);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;

}  // namespace

Ulid make_ulid(uint64_t timestamp_ms, uint16_t random_hi, uint64_t random_lo) {
  return Ulid{((timestamp_ms & kTimeMask) << 16) | random_hi, random_lo};
}

Ulid new_ulid() {
  static std::mutex mu;
  static Ulid last;  // the id handed out last by this process
  uint64_t ms = now_ms() & kTimeMask;
  std::lock_guard<std::mutex> lock(mu);
  Ulid id;
  if (ms > last.timestamp_ms()) {
    uint64_t r[2];
    fill_random(r, sizeof r);
    id = make_ulid(ms, static_cast<uint16_t>(r[0]), r[1]);
  } else {
    // Same millisecond (or the clock went back): one more than the last id.
    // A carry out of the random part moves into the time, which keeps order.
    id = last;
    if (++id.lo == 0) ++id.hi;
  }
  last = id;
  return id;
}

void Ulid::write_to(char* out) const {
  // 130 bits of text over 128 bits of value: the first digit carries 3 bits.
  for (int i = 25; i >= 0; --i) {
    int shift = (25 - i) * 5;  // bit position of this digit's lowest bit
    uint64_t digit;
    if (shift >= 64) {
      digit = hi >> (shift - 64);
    } else if (shift > 59) {
      digit = (lo >> shift) | (hi << (64 - shift));
    } else {
      digit = lo >> shift;
    }
    out[i] = kAlphabet[digit & 31];
  }
}

std::string Ulid::to_string() const {
  std::string s(kUlidTextLength, '0');
  write_to(s.data());
  return s;
}

std::optional<Ulid> read_ulid(std::string_view text, uint32_t* lower_case) {
  if (text.size() != kUlidTextLength) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Digits 0-12 give the top 63 bits (a valid first digit holds 3), digit
  // 13 the 5 that straddle the words, digits 14-25 the low 60.
  int bad = 0;  // negative once any byte is outside the alphabet
  uint64_t top = 0, low = 0;
#pragma GCC unroll 13
  for (size_t i = 0; i < 13; ++i) {
    bad |= kDecode[p[i]];
    top = (top << 5) | static_cast<uint8_t>(kDecode[p[i]] & 31);
  }
  const int8_t mid = kDecode[p[13]];
  bad |= mid;
#pragma GCC unroll 12
  for (size_t i = 14; i < kUlidTextLength; ++i) {
    bad |= kDecode[p[i]];
    low = (low << 5) | static_cast<uint8_t>(kDecode[p[i]] & 31);
  }
  if (bad < 0 || kDecode[p[0]] > 7) return std::nullopt;
  if (lower_case != nullptr) {
    // In the alphabet only the lower-case letters lie past 'a'.
    uint32_t lower = 0;
    for (size_t i = 0; i < kUlidTextLength; ++i) lower |= uint32_t{p[i] >= 'a'} << i;
    *lower_case = lower;
  }
  const auto m = static_cast<uint64_t>(mid);
  return Ulid{(top << 1) | (m >> 4), low | (m << 60)};
}

AppResult<Ulid> parse_ulid(std::string_view text) {
  if (text.size() != kUlidTextLength) return AppError("invalid length");
  std::optional<Ulid> id = read_ulid(text);
  if (!id) return AppError("invalid character");
  return *id;
}

bool is_canonical_ulid(std::string_view text) {
  if (text.size() != kUlidTextLength) return false;
  bool ok = true;
  for (char c : text) ok &= kCanonical[static_cast<unsigned char>(c)];
  return ok && text[0] <= '7';
}

bool is_ulid(std::string_view text) {
  if (text.size() != kUlidTextLength) return false;
  for (char c : text) {
    if (kDecode[static_cast<unsigned char>(c)] < 0) return false;
  }
  return kDecode[static_cast<unsigned char>(text[0])] <= 7;
}

}  // namespace ko
