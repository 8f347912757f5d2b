// TextHandler: the handle of a rich-text container: text with styles laid
// over ranges of it. Positions and lengths come in a TextUnit; every
// position is turned into an event position (Unicode scalars) on its way,
// and the ops carry entity positions (characters plus style anchors).
//
// Attached, it edits through the document's open transaction: an insert is
// one text-insert op, a delete one delete op per run of consecutive ids
// (last run first), a style a StyleStart op and a StyleEnd op; each op goes
// with its event hint. Reads take the state lock on the container's text
// state, building its kept form first where they need the content.
// Detached, it owns a rich-text state (DetachedTextState) that it edits in
// place; inserting it into an attached map or list copies its text and
// styles into the new container (attach).
//
// Errors a caller can cause are KelpErrors: OutOfBound {pos, len, info}
// (info "Position: " and the failing check's place), UTF8InUnicodeCodePoint
// and UTF16InUnicodeCodePoint for a position inside a character,
// EndIndexLessThanStartIndex, ArgErr, StyleConfigMissing, and those of the
// transaction.
#ifndef KELP_INTERNAL_HANDLER_TEXT_HANDLER_H_
#define KELP_INTERNAL_HANDLER_TEXT_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/side.h"
#include "kelp/common/text_delta.h"
#include "kelp/common/text_unit.h"
#include "kelp/common/text_update.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/richtext/style_op.h"
#include "kelp/internal/diff/sequence_diff.h"
#include "kelp/internal/diff/text_delta_rope.h"
#include "kelp/internal/handler/handler_core.h"

namespace kelp {

class RichtextState;
struct DetachedTextState;

// (key, value) pairs a styled insert must set over its new text: the keys
// the place gives it that differ from the attributes asked for (Null for
// those the attributes lack), then the attributes the place lacks.
using StyleOverrides = std::vector<std::pair<InternalString, KelpValue>>;

class TextHandler : public HandlerCore<TextHandler, DetachedTextState> {
 public:
  static constexpr ContainerType::Kind kKind = ContainerType::Text;
  static constexpr std::string_view kName = "TextHandler";
  using HandlerCore::HandlerCore;

  // ---- Reads ----
  uint64_t len_utf8() const { return len_in_unit(TextUnit::Bytes); }
  uint64_t len_unicode() const { return len_in_unit(TextUnit::Unicode); }
  uint64_t len_utf16() const { return len_in_unit(TextUnit::Utf16); }
  uint64_t len_event() const { return len_unicode(); }
  // Entity counts style anchors too.
  uint64_t len_in_unit(TextUnit unit) const;
  // No character and no anchor; a kept form is not built for the answer.
  bool is_empty() const;
  std::string to_string() const;
  // A list of {"insert": text, "attributes": {...}} maps, one per stretch
  // of equal styles.
  KelpValue get_richtext_value() const;
  // The character at `pos`: OutOfBound at or past the end.
  Result<char32_t> char_at(uint64_t pos, TextUnit unit) const;
  // The text of [start, end): EndIndexLessThanStartIndex, OutOfBound past
  // the end; start = end gives "" at once.
  Result<std::string> slice(uint64_t start, uint64_t end, TextUnit unit) const;
  Result<std::string> slice_utf16(uint64_t start, uint64_t end) const { return slice(start, end, TextUnit::Utf16); }
  // `index` in `from` as a position in `to`: itself for equal units, none
  // with Entity on one side, past the end, or inside a character.
  std::optional<uint64_t> convert_pos(uint64_t index, TextUnit from, TextUnit to) const;
  // How many diffs and local ops the text state has taken; none detached.
  std::optional<uint64_t> version_id() const;
  // The event position of an entity position (anchors take no room).
  uint64_t entity_to_event_index(uint64_t entity) const;
  // A cursor at `pos` in `unit`: none detached or on an anchor; on an
  // empty text no id, Middle taken for Left; at or past the end no id,
  // Right, the length.
  std::optional<Cursor> get_cursor_with_unit(uint64_t pos, Side side, TextUnit unit) const;
  std::optional<Cursor> get_cursor(uint64_t pos, Side side) const {
    return get_cursor_with_unit(pos, side, TextUnit::Event);
  }
  // Prints "rope_nodes: {}, style_nodes: {}, text_len: {}" on standard
  // output; nothing for an attached text still in its kept form.
  void diagnose() const;
  // Takes and releases the lock the reads take.
  void check_state() const;
  // "TextHandler(Unattached)" or "TextHandler(<the id's debug form>)".
  std::string debug_string() const;

  // ---- Edits ----
  // An attached empty text records nothing and checks nothing.
  Result<void> insert(uint64_t pos, std::string_view text, TextUnit unit) const;
  // Removes [pos, pos + len); len 0 does nothing. OutOfBound {the range's
  // end, the Unicode length} past the end; detached, such a range removes
  // nothing.
  Result<void> delete_(uint64_t pos, uint64_t len, TextUnit unit) const;
  // The attached bodies. `attrs`, when given, are the styles the new text
  // is to have: the overrides that take it there are returned (none
  // without `attrs`).
  Result<StyleOverrides> insert_with_txn(Transaction& txn, uint64_t pos, std::string_view text,
                                         const TextAttributes* attrs, TextUnit unit) const;
  // The same without styles to reach: nothing to return.
  Result<void> insert_in_txn(Transaction& txn, uint64_t pos, std::string_view text, TextUnit unit) const;
  // `held`: the op log and the state, when the caller holds them with the
  // slot.
  Result<void> delete_with_txn(Transaction& txn, uint64_t pos, uint64_t len, TextUnit unit,
                               const HeldLocks& held = {}) const;
  // Removes [pos, pos + len) and inserts `text` there; returns what it
  // removed. Steps that succeeded stay when a later one fails.
  Result<std::string> splice(uint64_t pos, uint64_t len, std::string_view text, TextUnit unit) const;
  Result<void> push_str(std::string_view text) const { return insert(len_utf8(), text, TextUnit::Bytes); }
  // Removes every character (the core's clear runs it when attached);
  // style anchors stay.
  Result<void> clear_with_txn(Transaction& txn) const;

  Result<void> insert_utf8(uint64_t pos, std::string_view t) const { return insert(pos, t, TextUnit::Bytes); }
  Result<void> insert_unicode(uint64_t pos, std::string_view t) const { return insert(pos, t, TextUnit::Unicode); }
  Result<void> insert_utf16(uint64_t pos, std::string_view t) const { return insert(pos, t, TextUnit::Utf16); }
  Result<void> delete_utf8(uint64_t pos, uint64_t n) const { return delete_(pos, n, TextUnit::Bytes); }
  Result<void> delete_unicode(uint64_t pos, uint64_t n) const { return delete_(pos, n, TextUnit::Unicode); }
  Result<void> delete_utf16(uint64_t pos, uint64_t n) const { return delete_(pos, n, TextUnit::Utf16); }
  // Delete then insert at `pos`; nothing returned.
  Result<void> splice_utf8(uint64_t pos, uint64_t len, std::string_view text) const;
  Result<void> splice_utf16(uint64_t pos, uint64_t len, std::string_view text) const;
  Result<void> insert_utf8_in_txn(Transaction& txn, uint64_t pos, std::string_view text) const {
    return insert_in_txn(txn, pos, text, TextUnit::Bytes);
  }
  Result<void> delete_in_txn(Transaction& txn, uint64_t pos, uint64_t len, TextUnit unit) const {
    return delete_with_txn(txn, pos, len, unit);
  }

  // ---- Styles ----
  // Sets `key` to `value` over [start, end) (Null removes it): ArgErr for
  // start not below end, OutOfBound past the end, StyleConfigMissing for a
  // key the configuration does not cover. Nothing is recorded when the
  // range already has that value, or for a removal of a key it lacks.
  // Detached, the style takes its flag from a new document's configuration.
  Result<void> mark(uint64_t start, uint64_t end, std::string_view key, KelpValue value, TextUnit unit) const;
  Result<void> mark_with_txn(Transaction& txn, uint64_t start, uint64_t end, std::string_view key, KelpValue value,
                             TextUnit unit) const;
  // Removes `key` from [start, end).
  Result<void> unmark(uint64_t start, uint64_t end, std::string_view key, TextUnit unit) const;

  // ---- Whole-text updates (text_update.cc) ----
  // Edits the text into `text` by a character diff (update) or a line diff
  // (update_by_line). Timeout when the diff's limit passed (the edits made
  // before stay); an edit's own error stops the update the same way.
  Result<SequenceDiffResult> update(std::string_view text, TextUpdateOptions options) const;
  Result<SequenceDiffResult> update_by_line(std::string_view text, TextUpdateOptions options) const;

  // ---- Deltas ----
  // Applies the items in event positions: inserts, deletes, and styles over
  // retains. Detached: NotImplemented.
  Result<void> apply_delta(const std::vector<TextDelta>& delta) const;
  Result<void> apply_delta_with_txn(Transaction& txn, const std::vector<TextDelta>& delta) const;
  // The whole text as inserts, neighbours with equal styles joined.
  std::vector<TextDelta> get_delta() const;
  // [start, end) as inserts; the state's OutOfBound past the end.
  Result<std::vector<TextDelta>> slice_delta(uint64_t start, uint64_t end, TextUnit unit) const;

  // ---- Attachment ----
  // Copies the text and its styles (each style with its own flag) into the
  // new text container `new_id`, made by the caller's op on `parent`.
  Result<TextHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& new_id) const;

 private:
  // insert_with_txn's body; the overrides go to `overrides` when it is
  // given (with `attrs`).
  Result<void> record_insert(Transaction& txn, uint64_t pos, std::string_view text, const TextAttributes* attrs,
                             TextUnit unit, StyleOverrides* overrides, const HeldLocks& held = {}) const;
  friend class HandlerCore<TextHandler, DetachedTextState>;
  struct MarkEntry;

  KelpValue local_value() const;
  Result<KelpValue> local_deep_value() const { return local_value(); }
  // Runs f(RichtextState&) on the content: attached under the state lock
  // (an empty state for a container that has none readable), detached
  // under the record's lock.
  template <typename F>
  auto with_text(F&& f) const;
  // with_text for an edit in a transaction: attached, the container's
  // stored record is decoded first under the same lock, and an edit of one
  // that does not decode fails with that error. On the state `held` has,
  // when the caller holds it.
  template <typename F>
  auto with_text_for_edit(const HeldLocks& held, F&& f) const;
  // mark_with_txn with the flag given (attach copies styles with theirs) or
  // looked up in the configuration.
  Result<void> mark_flagged(Transaction& txn, uint64_t start, uint64_t end, std::string_view key, KelpValue value,
                            TextUnit unit, std::optional<TextStyleInfoFlag> info) const;
  Result<void> mark_detached(uint64_t start, uint64_t end, std::string_view key, KelpValue value, TextUnit unit) const;
  // The second phase of applying inserts and styled retains: every entry's
  // styles marked, in order, the text padded with newlines to an entry's
  // end first.
  Result<void> apply_marks(Transaction& txn, const std::vector<MarkEntry>& entries) const;
};

// The public items of a text delta rope: a Retain with its styles (absent
// when none), a Replace as an Insert of its text then a Delete.
std::vector<TextDelta> richtext_collect_chunks(const TextDeltaRope& rope);

}  // namespace kelp

#endif  // KELP_INTERNAL_HANDLER_TEXT_HANDLER_H_
