// KelpText: the public handle of a rich-text container; every operation
// forwards to its TextHandler (kelp/internal/handler) and returns that result
// unchanged.
//
//   kelp::KelpText text = doc.get_text("notes");
//   text.insert(0, "hello world");
//   text.mark(0, 5, "bold", kelp::KelpValue::from_bool(true));
//   std::vector<kelp::TextDelta> content = text.to_delta();
//
// Positions and lengths count Unicode scalar values, unless the name says
// UTF-8 bytes (_utf8) or UTF-16 code units (_utf16). A text made by create()
// is detached: it holds its content itself until it is inserted into an
// attached map or list, which copies it, styles included, into the
// document. Copying a KelpText copies the handle, never the content. Its id,
// document and attachment are the wrapper's (kelp_wrapper.h).
#ifndef KELP_API_KELP_TEXT_H_
#define KELP_API_KELP_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_wrapper.h"
#include "kelp/base/result.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/text_delta.h"
#include "kelp/common/text_unit.h"
#include "kelp/common/text_update.h"
#include "kelp/common/value.h"

namespace kelp {

class TextHandler;

class KelpText : public KelpWrapper<KelpText, TextHandler> {
 public:
  static constexpr std::string_view kName = "KelpText";
  using KelpWrapper::KelpWrapper;

  // A new detached empty text.
  static KelpText create();

  // ---- Edits ----
  // OutOfBound past the end; a position inside a character is
  // UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint.
  Result<void> insert(uint64_t pos, std::string_view text) const;
  Result<void> insert_utf8(uint64_t pos, std::string_view text) const;
  Result<void> insert_utf16(uint64_t pos, std::string_view text) const;
  Result<void> delete_(uint64_t pos, uint64_t len) const;
  Result<void> delete_utf8(uint64_t pos, uint64_t len) const;
  Result<void> delete_utf16(uint64_t pos, uint64_t len) const;
  // Replaces [pos, pos + len) by `text`; returns what it removed.
  Result<std::string> splice(uint64_t pos, uint64_t len, std::string_view text) const;
  Result<void> splice_utf16(uint64_t pos, uint64_t len, std::string_view text) const;
  // Appends at the end.
  Result<void> push_str(std::string_view text) const;
  // Sets style `key` to `value` over [start, end); ArgErr for an empty
  // range, StyleConfigMissing for a key the document's configuration does
  // not cover.
  Result<void> mark(uint64_t start, uint64_t end, std::string_view key, KelpValue value) const;
  Result<void> mark_utf16(uint64_t start, uint64_t end, std::string_view key, KelpValue value) const;
  Result<void> unmark(uint64_t start, uint64_t end, std::string_view key) const;
  Result<void> unmark_utf16(uint64_t start, uint64_t end, std::string_view key) const;
  // Edits the text into `text` by a character (update) or line
  // (update_by_line) difference: Timeout when the options' limit passed.
  Result<SequenceDiffResult> update(std::string_view text, TextUpdateOptions options = {}) const;
  Result<SequenceDiffResult> update_by_line(std::string_view text, TextUpdateOptions options = {}) const;
  // Applies the items (Retain, Insert, Delete) from the start of the text;
  // a styled Retain sets its attributes over the text it passes. Detached:
  // NotImplemented.
  Result<void> apply_delta(const std::vector<TextDelta>& delta) const;

  // ---- Reads ----
  // EndIndexLessThanStartIndex, OutOfBound past the end.
  Result<std::string> slice(uint64_t start, uint64_t end) const;
  Result<std::string> slice_utf16(uint64_t start, uint64_t end) const;
  // [start, end) in `unit` as inserts with their styles.
  Result<std::vector<TextDelta>> slice_delta(uint64_t start, uint64_t end, TextUnit unit) const;
  Result<char32_t> char_at(uint64_t pos) const;
  // `index` in `from` as a position in `to`; none past the end, inside a
  // character, or with Entity on one side.
  std::optional<uint64_t> convert_pos(uint64_t index, TextUnit from, TextUnit to) const;
  uint64_t len_unicode() const;
  uint64_t len_utf8() const;
  uint64_t len_utf16() const;
  bool is_empty() const;
  std::string to_string() const;
  // A list of {"insert": text, "attributes": {...}} maps.
  KelpValue get_richtext_value() const;
  // The content as inserts, one per stretch of equal styles.
  std::vector<TextDelta> to_delta() const;
  // None when detached.
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const;
  // The peer that typed the character at `pos`; none at or past the end,
  // and when detached.
  std::optional<PeerID> get_editor_at_unicode_pos(uint64_t pos) const;
};

// The inserts of a rich-text value (what get_richtext_value gives): one per
// element, each a map of "insert" (a string) and, when present,
// "attributes" (a map). Error: ArgErr for an element of another shape.
Result<std::vector<TextDelta>> text_delta_from_richtext_value(const std::vector<KelpValue>& value);

}  // namespace kelp

#endif  // KELP_API_KELP_TEXT_H_
