/*
 * Cuts, joins and measures text fragments held either as a view of a shared buffer or as an owned
 * string. Nearly every operation branches on which form v_ holds, and cuts keep that form: a view
 * is narrowed without copying, while owned text is copied. Character positions pass through
 * byte_offset, which also does the bounds check, before any bytes are touched. Each change to the
 * text must update chars_ in the same step, since unicode_len reports it without recounting.
 */
#include "kelp/internal/arena/string_slice.h"

#include <nlohmann/json.hpp>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/arena/str_arena.h"
#include "kelp/shared_bytes/utf8_slice.h"

namespace kelp {

// chars_ is declared before v_ and so is initialised first, which lets the count read the bytes
// before they are moved away.
StringSlice::StringSlice(BytesSlice bytes) : chars_(count_chars(bytes.as_bytes())), v_(std::move(bytes)) {}

std::string_view StringSlice::bytes() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::get<BytesSlice>(v_).as_bytes();
}

size_t StringSlice::count_chars(std::string_view b) {
  if (!is_valid_utf8(b)) fatal("StringSlice bytes are not UTF-8");
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters: the
  // three bytes of "aé" give 2.
  for (unsigned char c : b) n += (c & 0xC0) != 0x80;
  return n;
}

size_t StringSlice::utf16_len() const { return utf16_len_of_utf8(bytes()); }

size_t StringSlice::byte_offset(size_t n) const {
  std::string_view b = bytes();
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at >= b.size()) fatal("character position beyond the slice");
    at += utf8_len_from_lead(static_cast<uint8_t>(b[at]));
  }
  return at > b.size() ? b.size() : at;
}

bool StringSlice::try_merge(const StringSlice& next) {
  if (auto* s = std::get_if<std::string>(&v_)) {
    s->append(next.bytes());
    // Owned text may outgrow its capacity here, so cap_ is raised to keep it at least the size.
    cap_ = std::max(cap_, s->size());
    chars_ += next.chars_;
    return true;
  }
  auto& mine = std::get<BytesSlice>(v_);
  const auto* theirs = std::get_if<BytesSlice>(&next.v_);
  if (!theirs || !mine.try_merge(*theirs)) return false;
  chars_ += next.chars_;
  return true;
}

bool StringSlice::can_merge(const StringSlice& next) const {
  if (const auto* s = std::get_if<std::string>(&v_)) {
    // Stricter than try_merge, which grows owned text freely. With 5 bytes held and a capacity of
    // 8, an owned text of 3 bytes joins and one of 4 does not.
    return next.is_owned() && s->size() + next.bytes().size() <= cap_;
  }
  const auto* theirs = std::get_if<BytesSlice>(&next.v_);
  return theirs && std::get<BytesSlice>(v_).can_merge(*theirs);
}

void StringSlice::merge_left(const StringSlice& prev) {
  if (auto* s = std::get_if<std::string>(&v_)) {
    if (!prev.is_owned()) return;
    s->insert(0, prev.bytes());
    cap_ = std::max({cap_, prev.cap_, s->size()});
    chars_ += prev.chars_;
    return;
  }
  const auto* theirs = std::get_if<BytesSlice>(&prev.v_);
  if (!theirs) return;
  // The slice in front is the one that absorbs the other, so the join is built on a copy of prev
  // and then replaces this view.
  BytesSlice joined = *theirs;
  if (!joined.try_merge(std::get<BytesSlice>(v_))) fatal("merging slices that are not adjacent");
  v_ = std::move(joined);
  chars_ += prev.chars_;
}

void StringSlice::merge(const StringSlice& next) {
  if (auto* s = std::get_if<std::string>(&v_)) {
    if (!next.is_owned()) return;
    s->append(next.bytes());
    cap_ = std::max(cap_, s->size());
    chars_ += next.chars_;
    return;
  }
  const auto* theirs = std::get_if<BytesSlice>(&next.v_);
  if (!theirs) return;
  if (!std::get<BytesSlice>(v_).try_merge(*theirs)) fatal("merging slices that are not adjacent");
  chars_ += next.chars_;
}

StringSlice StringSlice::split_at_unicode(size_t p) {
  size_t off = byte_offset(p);
  // byte_offset has already stopped on a p past the end, so this subtraction cannot wrap.
  size_t rest = chars_ - p;
  StringSlice head;
  if (auto* s = std::get_if<std::string>(&v_)) {
    head = StringSlice(s->substr(0, off));
    // cap_ stays as it was, so the remaining text gains room, while the head's capacity is just
    // its own length.
    s->erase(0, off);
  } else {
    auto& b = std::get<BytesSlice>(v_);
    head.v_ = b.slice(0, static_cast<uint32_t>(off));
    b = b.slice(static_cast<uint32_t>(off), b.len());
  }
  head.chars_ = p;
  chars_ = rest;
  return head;
}

StringSlice StringSlice::split_off(size_t n) {
  size_t off = byte_offset(n);
  size_t rest = chars_ - n;
  StringSlice tail;
  if (auto* s = std::get_if<std::string>(&v_)) {
    tail = StringSlice(s->substr(off));
    // The kept part retains its capacity: "hello" with capacity 5, split at 2, leaves "he" with
    // room for three more bytes.
    s->resize(off);
  } else {
    auto& b = std::get<BytesSlice>(v_);
    tail.v_ = b.slice(static_cast<uint32_t>(off), b.len());
    b = b.slice(0, static_cast<uint32_t>(off));
  }
  tail.chars_ = rest;
  chars_ = n;
  return tail;
}

StringSlice StringSlice::slice_unicode(size_t start, size_t end) const {
  size_t b0 = byte_offset(start), b1 = byte_offset(end);
  // Checked before the substr length and the character count below, both of which would wrap if
  // end came before start.
  if (b0 > b1) fatal("assertion failed: start <= end");
  StringSlice out;
  if (const auto* s = std::get_if<std::string>(&v_)) {
    out = StringSlice(s->substr(b0, b1 - b0));
  } else {
    out.v_ = std::get<BytesSlice>(v_).slice(static_cast<uint32_t>(b0), static_cast<uint32_t>(b1));
  }
  out.chars_ = end - start;
  return out;
}

bool StringSlice::try_insert(size_t pos, const StringSlice& other) {
  auto* s = std::get_if<std::string>(&v_);
  // Room is tested before the position, so a view or a full text returns false even for a pos past
  // the end; with room, such a pos is a fatal stop.
  if (!s || cap_ < s->size() + other.bytes().size()) return false;
  size_t off = byte_offset(pos);
  s->insert(off, other.bytes());
  chars_ += other.chars_;
  return true;
}

void StringSlice::append(std::string_view text) {
  chars_ += count_chars(text);
  if (auto* s = std::get_if<std::string>(&v_)) {
    s->append(text);
    cap_ = std::max(cap_, s->size());
    return;
  }
  // The view's bytes are copied out before v_ is overwritten. The new owned text gets a capacity
  // equal to its size.
  std::string owned(bytes());
  owned.append(text);
  cap_ = owned.size();
  v_ = std::move(owned);
}

Result<StringSlice> StringSlice::slice_bytes(size_t from, size_t to) const {
  // The range is validated here, before the view branch narrows to the same offsets without checks
  // of its own.
  KELP_ASSIGN_OR_RETURN(std::string_view cut, slice_utf8_bytes(bytes(), from, to));
  if (is_owned()) return StringSlice(std::string(cut));
  StringSlice out;
  out.v_ = std::get<BytesSlice>(v_).slice(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  out.chars_ = count_chars(cut);
  return out;
}

nlohmann::json StringSlice::to_json() const { return nlohmann::json(std::string(bytes())); }

std::string StringSlice::debug_string() const { return "StringSlice { bytes: " + debug_quoted(bytes()) + " }"; }

}  // namespace kelp
