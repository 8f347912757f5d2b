// StringSlice: a text fragment of deltas and events, either a view of a
// shared append-only buffer (usually the text arena: no bytes copied) or
// owned text. Positions are in Unicode characters.
#ifndef KELP_INTERNAL_ARENA_STRING_SLICE_H_
#define KELP_INTERNAL_ARENA_STRING_SLICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

class StringSlice {
 public:
  StringSlice() : v_(std::string()) {}
  // A view; the bytes must be UTF-8 (a fatal stop otherwise).
  explicit StringSlice(BytesSlice bytes);
  explicit StringSlice(std::string text) : v_(std::move(text)) {}

  bool is_owned() const { return std::holds_alternative<std::string>(v_); }
  std::string_view bytes() const;
  bool empty() const { return bytes().empty(); }
  size_t unicode_len() const;
  size_t utf16_len() const;

  // Makes this slice also cover `next`: a view absorbs an adjacent view of
  // the very same buffer; owned text absorbs anything. False (and `next`
  // unchanged) otherwise.
  bool try_merge(const StringSlice& next);
  // Two owned texts concatenate; two views must be adjacent in one buffer
  // (a fatal stop otherwise); a view and owned text are left unchanged.
  void merge(const StringSlice& next);
  // The first p characters as a new slice; this keeps the rest. p past the
  // end is a fatal stop.
  StringSlice split_at_unicode(size_t p);
  // The tail after n characters as a new slice; this keeps the first n.
  StringSlice split_off(size_t n);
  // Characters [start, end) as a new slice.
  StringSlice slice_unicode(size_t start, size_t end) const;
  // Inserts `other` at character `pos` when this is owned text with room for
  // it (capacity >= both lengths); false and nothing changed otherwise.
  bool try_insert(size_t pos, const StringSlice& other);
  // Appends text; a view first becomes owned text.
  void append(std::string_view text);

  bool operator==(const StringSlice& o) const { return bytes() == o.bytes(); }
  // "StringSlice { bytes: \"...\" }"
  std::string debug_string() const;

 private:
  // Byte offset of character n (the length when n is the count); a fatal
  // stop when n is past the end.
  size_t byte_offset(size_t n) const;
  std::variant<BytesSlice, std::string> v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_ARENA_STRING_SLICE_H_
