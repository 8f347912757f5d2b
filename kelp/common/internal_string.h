// InternalString: immutable text for names that recur (root container names,
// map keys, commit origins), one machine word wide.
//
// Word layout (read by its two low bits, the tag):
//
//   tag 1, inline:  bits 0-1 = 01, bits 2-3 = 0, bits 4-7 = length (0..7),
//                   bits 8-63 = the bytes, byte 0 lowest; unused bytes zero.
//                   The empty text is the word 1.
//   tag 0, shared:  the address of an Entry (8-aligned) registered in the
//                   process-wide intern set.
//
// Equality, order and hashing go by the text, never by the word, so two
// entries with the same text (possible after racing releases) never change
// a result.
#ifndef KELP_COMMON_INTERNAL_STRING_H_
#define KELP_COMMON_INTERNAL_STRING_H_

#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kelp/common/compact.h"
#include "kelp/common/hash.h"

namespace kelp {

static_assert(std::endian::native == std::endian::little, "inline form assumes little-endian");

class InternalString {
 public:
  // A shared entry: one reference for the intern set while registered, plus
  // one per handle. The text follows the header in the same allocation.
  struct Entry {
    std::atomic<int64_t> refs;
    size_t len;
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };

  InternalString() = default;  // the empty text
  // Up to 7 bytes inline; longer text is interned (copied into its entry).
  InternalString(std::string_view text);                                               // NOLINT: implicit by design
  InternalString(const char* text) : InternalString(std::string_view(text)) {}         // NOLINT
  InternalString(const std::string& text) : InternalString(std::string_view(text)) {}  // NOLINT
  static InternalString from_string(std::string&& text) { return InternalString(std::string_view(text)); }
  static std::optional<InternalString> from_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return InternalString(*text);
  }

  InternalString(const InternalString& o) : word_(o.word_) {
    if (word_ != kEmpty) retain();
  }
  InternalString(InternalString&& o) noexcept : word_(o.word_) { o.word_ = kEmpty; }
  InternalString& operator=(const InternalString& o) {
    if (word_ != o.word_) {
      InternalString tmp(o);
      std::swap(word_, tmp.word_);
    }
    return *this;
  }
  InternalString& operator=(InternalString&& o) noexcept {
    std::swap(word_, o.word_);
    return *this;
  }
  // The empty text (every normal container id holds one) costs no call.
  ~InternalString() {
    if (word_ != kEmpty) release();
  }

  // The text. An inline text lives inside the handle, so the view is valid
  // only while this handle lives unchanged (not moved from or assigned to).
  std::string_view as_str() const {
    if ((word_ & 3) == 1) {
      return std::string_view(reinterpret_cast<const char*>(&word_) + 1, (word_ >> 4) & 0xf);
    }
    return shared_str();
  }
  std::string to_string() const { return std::string(as_str()); }
  size_t size() const { return as_str().size(); }
  bool empty() const { return as_str().empty(); }
  bool is_inline() const { return (word_ & 3) == 1; }
  uint64_t raw_word() const { return word_; }

  friend bool operator==(const InternalString& a, const InternalString& b) {
    return a.word_ == b.word_ || a.as_str() == b.as_str();
  }
  friend bool operator==(const InternalString& a, std::string_view b) { return a.as_str() == b; }
  // Byte-wise over the common prefix (unsigned), then shorter first.
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) {
    return a.as_str() <=> b.as_str();
  }

  // Feeds the text into `h` exactly as a plain text is fed.
  void hash(Hasher& h) const { h.write_str(as_str()); }
  // "InternalString(\"text\")" with the diagnostic escapes.
  std::string debug_string() const;

  // Interns `text` and returns its entry with one reference for the caller.
  static Entry* intern(std::string_view text);
  // Test hooks: the reference count of a shared handle's entry (0 inline),
  // and the number of entries in the intern set.
  int64_t debug_ref_count() const;
  static size_t debug_set_size();

 private:
  static constexpr uint64_t kEmpty = 1;
  std::string_view shared_str() const;
  void retain() const;
  void release();

  uint64_t word_ = kEmpty;
};

static_assert(sizeof(InternalString) == 8, "an InternalString is one machine word");

// Appends the serialized form: uleb128 byte length, then the bytes.
template <typename Buf>
inline void write_internal_string(std::string_view text, Buf& out) {
  write_str(out, text);
}
// Reads the serialized form (UTF-8 checked) into an InternalString.
CompactResult<InternalString> read_internal_string(CompactReader& r);

// Hashes by text with the engine's hasher, exactly like a TextHash key.
struct InternalStringHash {
  using is_transparent = void;
  size_t operator()(const InternalString& s) const { return TextHash()(s.as_str()); }
  size_t operator()(std::string_view s) const { return TextHash()(s); }
};

}  // namespace kelp

template <>
struct std::hash<kelp::InternalString> {
  size_t operator()(const kelp::InternalString& s) const { return kelp::TextHash()(s.as_str()); }
};

#endif  // KELP_COMMON_INTERNAL_STRING_H_
