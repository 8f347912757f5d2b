// The engine's hasher: a fast multiplicative 64-bit hash fed with integers,
// byte strings and text. Values, container ids and interned strings feed it
// the same sequence for equal contents, so they meet plain keys of the same
// content in hash maps.
#ifndef KELP_COMMON_HASH_H_
#define KELP_COMMON_HASH_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelp {

class Hasher {
 public:
  void write_u64(uint64_t v) { h_ = (std::rotl(h_, 5) ^ v) * 0x517cc1b727220a95ULL; }
  void write_u8(uint8_t v) { write_u64(v); }
  void write_u32(uint32_t v) { write_u64(v); }
  void write_i32(int32_t v) { write_u64(static_cast<uint32_t>(v)); }
  void write_i64(int64_t v) { write_u64(static_cast<uint64_t>(v)); }
  void write_usize(size_t v) { write_u64(v); }
  // The bytes only, 8 at a time, then the tail one by one.
  void write_bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, b, 8);
      write_u64(w);
      b += 8;
      n -= 8;
    }
    while (n > 0) {
      write_u8(*b++);
      --n;
    }
  }
  // Text: its bytes, then one 0xFF byte (no length in front).
  void write_str(std::string_view s) {
    write_bytes(s.data(), s.size());
    write_u8(0xff);
  }
  uint64_t finish() const { return h_; }

 private:
  uint64_t h_ = 0;
};

// Hash functor for text keys (std::string, std::string_view, const char*).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    Hasher h;
    h.write_str(s);
    return h.finish();
  }
};

}  // namespace kelp

#endif  // KELP_COMMON_HASH_H_
