/*
 * Exposes the engine's text handler to programs, mostly by fixing the unit in which positions and
 * lengths are counted: plain names use Unicode, and the suffixed ones use UTF-8 bytes or UTF-16
 * units. Two operations do more than forward: to_delta rebuilds typed deltas from the handler's
 * rich-text value, and get_editor_at_unicode_pos finds a peer through a cursor. The free function
 * at the end does the checking and conversion that to_delta relies on.
 */
#include "kelp/api/kelp_text.h"

#include <utility>

#include "kelp/base/fatal.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {

KelpText KelpText::create() { return KelpText(TextHandler::new_detached()); }

// The unit applies to `pos` only; `text` is passed as it is in every variant. In "a😀b" the
// position before "b" is 2 here, 5 for insert_utf8 and 3 for insert_utf16, so an index from one
// unit must not be passed to another's method.
Result<void> KelpText::insert(uint64_t pos, std::string_view text) const {
  return handler().insert(pos, text, TextUnit::Unicode);
}

Result<void> KelpText::insert_utf8(uint64_t pos, std::string_view text) const {
  return handler().insert(pos, text, TextUnit::Bytes);
}

Result<void> KelpText::insert_utf16(uint64_t pos, std::string_view text) const {
  return handler().insert(pos, text, TextUnit::Utf16);
}

// Both `pos` and `len` are in the method's unit: removing the "😀" of "a😀b" takes (1, 1) here, (1,
// 4) in bytes and (1, 2) in UTF-16.
Result<void> KelpText::delete_(uint64_t pos, uint64_t len) const {
  return handler().delete_(pos, len, TextUnit::Unicode);
}

Result<void> KelpText::delete_utf8(uint64_t pos, uint64_t len) const {
  return handler().delete_(pos, len, TextUnit::Bytes);
}

Result<void> KelpText::delete_utf16(uint64_t pos, uint64_t len) const {
  return handler().delete_(pos, len, TextUnit::Utf16);
}

Result<std::string> KelpText::splice(uint64_t pos, uint64_t len, std::string_view text) const {
  return handler().splice(pos, len, text, TextUnit::Unicode);
}

// Reports only success or failure, whereas the Unicode splice also hands back a string.
Result<void> KelpText::splice_utf16(uint64_t pos, uint64_t len, std::string_view text) const {
  return handler().splice_utf16(pos, len, text);
}

Result<void> KelpText::push_str(std::string_view text) const { return handler().push_str(text); }

// `start` and `end` are two positions, not a position and a length as in delete_.
Result<void> KelpText::mark(uint64_t start, uint64_t end, std::string_view key, KelpValue value) const {
  return handler().mark(start, end, key, std::move(value), TextUnit::Unicode);
}

Result<void> KelpText::mark_utf16(uint64_t start, uint64_t end, std::string_view key, KelpValue value) const {
  return handler().mark(start, end, key, std::move(value), TextUnit::Utf16);
}

Result<void> KelpText::unmark(uint64_t start, uint64_t end, std::string_view key) const {
  return handler().unmark(start, end, key, TextUnit::Unicode);
}

Result<void> KelpText::unmark_utf16(uint64_t start, uint64_t end, std::string_view key) const {
  return handler().unmark(start, end, key, TextUnit::Utf16);
}

Result<SequenceDiffResult> KelpText::update(std::string_view text, TextUpdateOptions options) const {
  return handler().update(text, options);
}

Result<SequenceDiffResult> KelpText::update_by_line(std::string_view text, TextUpdateOptions options) const {
  return handler().update_by_line(text, options);
}

Result<void> KelpText::apply_delta(const std::vector<TextDelta>& delta) const { return handler().apply_delta(delta); }

Result<std::string> KelpText::slice(uint64_t start, uint64_t end) const {
  return handler().slice(start, end, TextUnit::Unicode);
}

Result<std::string> KelpText::slice_utf16(uint64_t start, uint64_t end) const {
  return handler().slice_utf16(start, end);
}

// The one slice whose unit the caller picks; it applies to both `start` and `end`.
Result<std::vector<TextDelta>> KelpText::slice_delta(uint64_t start, uint64_t end, TextUnit unit) const {
  return handler().slice_delta(start, end, unit);
}

Result<char32_t> KelpText::char_at(uint64_t pos) const { return handler().char_at(pos, TextUnit::Unicode); }

// Use this to carry an index between the variants above: in "a😀b", Unicode 2 corresponds to UTF-16
// 3. The result is optional, so check it before use.
std::optional<uint64_t> KelpText::convert_pos(uint64_t index, TextUnit from, TextUnit to) const {
  return handler().convert_pos(index, from, to);
}

uint64_t KelpText::len_unicode() const { return handler().len_unicode(); }

uint64_t KelpText::len_utf8() const { return handler().len_utf8(); }

uint64_t KelpText::len_utf16() const { return handler().len_utf16(); }

bool KelpText::is_empty() const { return handler().is_empty(); }

std::string KelpText::to_string() const { return handler().to_string(); }

KelpValue KelpText::get_richtext_value() const { return handler().get_richtext_value(); }

// Goes through the same value as get_richtext_value() and then the checked conversion below. Since
// the return type carries no error, a failure of either step is fatal.
std::vector<TextDelta> KelpText::to_delta() const {
  KelpValue v = handler().get_richtext_value();
  if (!v.is_list()) fatal("called `Result::unwrap()` on an `Err` value");
  // The handler's value always has the shape the conversion reads.
  Result<std::vector<TextDelta>> delta = text_delta_from_richtext_value(v.as_list());
  if (!delta.ok()) fatal("called `Option::unwrap()` on a `None` value");
  return std::move(delta).value();
}

std::optional<Cursor> KelpText::get_cursor(uint64_t pos, Side side) const { return handler().get_cursor(pos, side); }

// Asks for a cursor on the element itself, with Side::Middle, and reads the peer from the ID it is
// anchored to. None comes back when there is no cursor, or when the cursor carries no ID and so
// names no element.
std::optional<PeerID> KelpText::get_editor_at_unicode_pos(uint64_t pos) const {
  std::optional<Cursor> c = handler().get_cursor(pos, Side::Middle);
  if (!c || !c->id) return std::nullopt;
  return c->id->peer;
}

// Accepts only insert chunks, since it describes whole text rather than a change: [{insert: "ab",
// attributes: {bold: true}}, {insert: "c"}] gives two inserts, the second without attributes,
// while {retain: 3} is refused. The first bad chunk ends the conversion and the deltas built so
// far are dropped. An empty list gives an empty result.
Result<std::vector<TextDelta>> text_delta_from_richtext_value(const std::vector<KelpValue>& value) {
  std::vector<TextDelta> out;
  out.reserve(value.size());
  for (const KelpValue& item : value) {
    // Captures `item` by reference to quote it in the error, so the debug text is built only on
    // refusal.
    auto refused = [&] { return KelpError::ArgErr("not a rich-text chunk: " + item.debug_string()); };
    if (!item.is_map()) return refused();
    const KelpValueMap& m = item.as_map();
    auto text = m.find("insert");
    if (text == m.end() || !text->second.is_string()) return refused();
    // Stays none when the key is missing; an empty attributes map gives a present but empty set
    // instead. Keys other than these two are ignored.
    std::optional<TextAttributes> attrs;
    if (auto a = m.find("attributes"); a != m.end()) {
      if (!a->second.is_map()) return refused();
      attrs = TextAttributes(a->second.as_map().begin(), a->second.as_map().end());
    }
    out.push_back(TextDelta::insert(text->second.as_string(), std::move(attrs)));
  }
  return out;
}

}  // namespace kelp
