// Bytes: a shared, immutable byte string with cheap slicing. Table images,
// keys and values are held as Bytes, so copying a key or a value, or handing
// out a value that lives inside a decoded block, never copies its bytes.
#ifndef KELP_KV_STORE_BYTES_H_
#define KELP_KV_STORE_BYTES_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kelp {

using ByteView = std::span<const uint8_t>;

// Byte-wise unsigned comparison; a proper prefix sorts first.
inline int compare_bytes(ByteView a, ByteView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of `v` without copying it.
  explicit Bytes(std::vector<uint8_t> v) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    ptr_ = owner->data();
    len_ = owner->size();
    owner_ = std::move(owner);
  }
  // One allocation holding a copy of `v`.
  static Bytes copy_from(ByteView v) { return concat(v, ByteView()); }
  // One allocation holding `a` followed by `b`.
  static Bytes concat(ByteView a, ByteView b) {
    Bytes r;
    size_t n = a.size() + b.size();
    if (n == 0) return r;
    auto owner = std::make_shared_for_overwrite<uint8_t[]>(n);
    if (!a.empty()) std::memcpy(owner.get(), a.data(), a.size());
    if (!b.empty()) std::memcpy(owner.get() + a.size(), b.data(), b.size());
    r.ptr_ = owner.get();
    r.len_ = n;
    r.owner_ = std::move(owner);
    return r;
  }
  static Bytes from_str(std::string_view s) {
    return copy_from(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  const uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  ByteView view() const { return ByteView(data(), len_); }
  operator ByteView() const { return view(); }  // NOLINT
  std::string_view str() const { return std::string_view(reinterpret_cast<const char*>(data()), len_); }

  // The bytes [from, to) of this slice, sharing the buffer. Requires
  // from <= to <= size().
  Bytes slice(size_t from, size_t to) const {
    Bytes b;
    b.owner_ = owner_;
    b.ptr_ = ptr_ + from;
    b.len_ = to - from;
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return compare_bytes(a.view(), b.view()) == 0; }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    int c = compare_bytes(a.view(), b.view());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

 private:
  std::shared_ptr<const void> owner_;  // keeps the bytes alive
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

// Transparent ordering for maps keyed by Bytes and looked up by ByteView.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_bytes(a, b) < 0; }
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_bytes(a.view(), b.view()) < 0; }
  bool operator()(const Bytes& a, ByteView b) const { return compare_bytes(a.view(), b) < 0; }
  bool operator()(ByteView a, const Bytes& b) const { return compare_bytes(a, b.view()) < 0; }
};

}  // namespace kelp

#endif  // KELP_KV_STORE_BYTES_H_
