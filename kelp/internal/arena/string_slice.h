// StringSlice: a text fragment of deltas and events, either a view of a
// shared append-only buffer (usually the text arena: no bytes copied) or
// owned text. Positions are in Unicode characters.
#ifndef KELP_INTERNAL_ARENA_STRING_SLICE_H_
#define KELP_INTERNAL_ARENA_STRING_SLICE_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {

class StringSlice {
 public:
  StringSlice() : v_(std::string()) {}
  // A view; the bytes must be UTF-8 (a fatal stop otherwise).
  explicit StringSlice(BytesSlice bytes);
  // Owned text whose capacity is its length: nothing more fits in place.
  // Owned text whose capacity is its length: nothing more fits in place. The
  // text must be UTF-8 (a fatal stop otherwise).
  explicit StringSlice(std::string text) : cap_(text.size()), chars_(count_chars(text)), v_(std::move(text)) {}
  // Owned text with room for `capacity` bytes (at least its length). The
  // capacity is this value's own, not the string's allocation, so what fits
  // in place is the same on every platform and after every copy.
  StringSlice(std::string text, size_t capacity)
      : cap_(std::max(capacity, text.size())), chars_(count_chars(text)), v_(std::move(text)) {}

  bool is_owned() const { return std::holds_alternative<std::string>(v_); }
  // Owned text: the bytes it holds room for; a view: its length.
  size_t capacity() const { return is_owned() ? cap_ : bytes().size(); }
  std::string_view bytes() const;
  bool empty() const { return bytes().empty(); }
  size_t unicode_len() const { return chars_; }
  size_t utf16_len() const;

  // Makes this slice also cover `next`: a view absorbs an adjacent view of
  // the very same buffer; owned text absorbs anything. False (and `next`
  // unchanged) otherwise.
  bool try_merge(const StringSlice& next);
  // The join test of delta items: two views adjacent in the very same
  // buffer, or two owned texts where this one's capacity already holds
  // both (so joining never reallocates). A view and owned text never join.
  bool can_merge(const StringSlice& next) const;
  // Two owned texts concatenate; two views must be adjacent in one buffer
  // (a fatal stop otherwise); a view and owned text are left unchanged.
  void merge(const StringSlice& next);
  // The same with `prev` joined in front: two views must be adjacent in one
  // buffer (a fatal stop otherwise); owned text takes prev's bytes in front
  // and the larger of the two capacities.
  void merge_left(const StringSlice& prev);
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
  // Bytes [from, to) as a new slice of the same form (owned text is copied,
  // a view narrowed). An end inside a character, past the text or before
  // the start is an error (slice_utf8_bytes), never a split character.
  Result<StringSlice> slice_bytes(size_t from, size_t to) const;
  // A JSON string holding a copy of the bytes.
  nlohmann::json to_json() const;

  bool operator==(const StringSlice& o) const { return bytes() == o.bytes(); }
  // "StringSlice { bytes: \"...\" }"
  std::string debug_string() const;

 private:
  // Byte offset of character n (the length when n is the count); a fatal
  // stop when n is past the end.
  size_t byte_offset(size_t n) const;
  // Characters of UTF-8 text; bytes that are not UTF-8 are a fatal stop.
  static size_t count_chars(std::string_view text);

  size_t cap_ = 0;  // owned text only
  // The character count, counted when the text is made and carried through
  // joins and cuts, so the delta rope's caches never recount a slice's text.
  size_t chars_ = 0;
  std::variant<BytesSlice, std::string> v_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_ARENA_STRING_SLICE_H_
