// RichtextContainerState: the state of one Text container inside the
// document state. Its content is lazy: a text decoded from a snapshot stays
// a flat RichtextLoadBuffer until something reads or edits it, and is then
// built into the rope state (RichtextState) in one bulk pass; it never goes
// back.
//
// Snapshot body (after the record header; integers uleb128):
//
//   text        byte length, then the UTF-8 text (anchors add nothing);
//               this part alone is the text's value
//   peers       P, then P peer ids as u64 little-endian, in order of first
//               use walking the elements
//   rows        03 (three fields), then
//     spans     04 (four columns), each a uleb128 byte length and a
//               delta-RLE column, one row per element:
//                 column          text chunk       Start anchor   End anchor
//                 peer_index u64  its peer         op's peer      op's peer
//                 counter i32     first char's     op's cnt       op's cnt + 1
//                 lamport - counter i32 (wrapping; the End row's against
//                                 the op's cnt, not its own counter)
//                 run_len i32     unicode_len > 0  0              -1
//     keys      K, then per key its byte length and UTF-8 bytes, in order
//               of first use
//     marks     M, then per Start anchor in order: 03, key index, the
//               style value (compact KelpValue), the info byte
//
// "ab" typed by one peer with bold on "b" has four rows: text 1, Start,
// text 1, End, and one mark. Bodies come from files and peers: the reader
// checks every count and index and refuses inconsistent bodies with
// DecodeError (a missing mark, an End anchor whose Start was not read, text
// rows that do not add up to the text). The writer never makes the last: a
// state holds no End anchor without its Start (see lone_end_anchor), and
// one it met would be written as its lone anchor.
#ifndef KELP_INTERNAL_STATE_RICHTEXT_STATE_H_
#define KELP_INTERNAL_STATE_RICHTEXT_STATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/container/richtext/richtext_delta.h"
#include "kelp/internal/container/richtext/richtext_state.h"
#include "kelp/internal/container/richtext/style_config.h"
#include "kelp/internal/diff/text_delta_rope.h"

namespace kelp {

// The lazy form: the elements in order, and the styles whose two anchors
// have both been pushed, with their entity ranges (Start through End).
class RichtextLoadBuffer {
 public:
  // Appends an element; false (nothing pushed) for an End anchor whose
  // Start anchor was not pushed before.
  bool push(RichtextElem elem);

  const std::vector<RichtextElem>& elems() const { return elems_; }
  uint64_t entity_len() const { return entity_len_; }
  const std::vector<std::tuple<StyleOpRef, uint64_t, uint64_t>>& closed_styles() const { return closed_styles_; }

 private:
  friend class RichtextContainerState;

  std::vector<RichtextElem> elems_;
  std::unordered_map<ID, uint64_t, IdHash> open_starts_;  // Start anchors not closed yet: entity index
  uint64_t entity_len_ = 0;
  std::vector<std::tuple<StyleOpRef, uint64_t, uint64_t>> closed_styles_;
};

class RichtextContainerState {
 public:
  // A new, empty text (lazy, edit count 0).
  RichtextContainerState(ContainerIdx idx, StyleConfigRef config);
  RichtextContainerState(RichtextContainerState&&) noexcept = default;
  RichtextContainerState& operator=(RichtextContainerState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  const StyleConfigRef& config() const { return config_; }
  uint64_t edit_count() const { return edit_count_; }
  bool is_loaded() const { return std::holds_alternative<RichtextState>(content_); }
  // The lazy form while not loaded.
  const RichtextLoadBuffer* load_buffer() const { return std::get_if<RichtextLoadBuffer>(&content_); }

  // The rope state, built from the load buffer on first use.
  RichtextState& loaded() {
    if (RichtextState* s = std::get_if<RichtextState>(&content_)) return *s;
    return load();
  }

  // Applies a calculated diff in entity indexes (Retain / Replace of
  // elements).
  void apply_diff(const RichtextRaw& diff);
  // The same, returning the change in event positions: the text edits
  // (retains, deletes, inserts with the styles the new text inherits), then
  // composed over them the style changes: stretches that gained a style
  // through a new End anchor with their full new styles, stretches that lost
  // one through a deleted End anchor with their remaining styles and null
  // for the lost keys.
  TextDeltaRope apply_diff_and_convert(const RichtextRaw& diff);
  // What apply_diff_and_convert returns for `diff` on a text that holds no
  // style anchor, made without the text: its positions are then its event
  // positions and no inserted text gains a style. None when the diff itself
  // brings an anchor.
  static std::optional<TextDeltaRope> convert_anchorless(const RichtextRaw& diff);
  // Whether this state may ever have held a style anchor: false only for one
  // made empty, or decoded without marks, that no anchor has entered since
  // (a forked one carries a history it cannot tell).
  bool may_have_held_anchors() const { return may_have_held_anchors_; }
  // The whole text as inserts with their styles.
  TextDeltaRope to_diff();
  // One local op of a transaction whose first atom has `id`: InsertText,
  // Delete, StyleStart (StyleEnd and Set change nothing); list inserts and
  // moves are a fatal stop.
  void apply_local_op(const StoredListOp& op, IdFull id);
  // Its InsertText and Delete arms, for an edit that applies its op in the
  // hold that records it (DocState::note_applied_ahead).
  void apply_local_insert(uint64_t entity, const BytesSlice& text, IdFull id) {
    ++edit_count_;
    loaded().insert_text_at_entity(entity, text, id);
  }
  // apply_local_insert of typing's ASCII text at character position `pos`
  // (RichtextState::try_append_typed); false, nothing changed, for any
  // other insert.
  bool try_append_typed_local(uint64_t pos, const BytesSlice& bytes, IdFull id) {
    if (!loaded().try_append_typed(pos, bytes, id)) return false;
    ++edit_count_;
    return true;
  }
  void apply_local_delete(const DeleteSpan& span);
  // apply_local_delete of typing's backspace or forward delete
  // (RichtextState::try_drain_typed_run): the run removed; none, nothing
  // changed, for any other deletion.
  std::optional<TextEntityRange> try_drain_typed_local(uint64_t pos, uint64_t len, TextPosKind kind) {
    std::optional<TextEntityRange> run = loaded().try_drain_typed_run(pos, len, kind);
    if (run) ++edit_count_;
    return run;
  }

  // Either form, without loading.
  bool is_state_empty() const;
  // The whole text as a String value.
  KelpValue get_value();
  // The text as styled spans ({"insert", "attributes"} maps).
  KelpValue get_richtext_value();
  // A copy for another document: a lazy state stays lazy (its text and
  // style operations shared), a loaded one is copied whole; edit count 0.
  RichtextContainerState fork(StyleConfigRef config) const;

  // Either form, without loading: every element in text order.
  template <typename F>
  void for_each_elem(F&& f) const {
    if (const RichtextLoadBuffer* b = load_buffer()) {
      for (const RichtextElem& e : b->elems()) f(e);
    } else {
      std::get<RichtextState>(content_).for_each_elem(f);
    }
  }
  // The entity index (text and anchors count) / the Unicode index (text
  // only) of the element with id (peer, counter); none when no element
  // holds it. Either form.
  std::optional<uint64_t> get_entity_index_of_id(ID id) const;
  std::optional<uint64_t> get_text_index_of_id(ID id) const;
  // Nothing while lazy; else RichtextState::fmt_stats.
  std::string fmt_stats() const;

  // Appends the body drawn at the top (loads the content).
  void encode_snapshot(std::vector<uint8_t>& out);
  // The text part as a String value and the bytes after it; DecodeError
  // "Decode list value failed".
  static Result<std::pair<KelpValue, std::span<const uint8_t>>> read_text_value(std::span<const uint8_t> body);
  // The lazy state of the text part's value and the rest of the body.
  static Result<RichtextContainerState> decode_snapshot(ContainerIdx idx, const KelpValue& value,
                                                        std::span<const uint8_t> rest, StyleConfigRef config);

 private:
  RichtextState& load();
  std::optional<uint64_t> index_of_id(ID id, bool count_anchors) const;
  // The entity index and event position of the first Start anchor holding
  // `op` in the loaded content.
  std::optional<std::pair<uint64_t, uint64_t>> find_style_start(const StyleOpRef& op);
  // The Start anchor of the End anchor of `op` that a diff puts at entity
  // `e`: the diff's own (taken out of `starts`), else the first in the
  // content, when it comes before e. V is an entity index, or an entity
  // index with its event position.
  template <typename V>
  std::optional<V> pair_start(std::unordered_map<StyleOpRef, V, StyleOpRefHash, StyleOpRefEq>& starts,
                              const StyleOpRef& op, uint64_t e);

  ContainerIdx idx_;
  StyleConfigRef config_;
  std::variant<RichtextLoadBuffer, RichtextState> content_;
  uint64_t edit_count_ = 0;
  bool may_have_held_anchors_ = false;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_RICHTEXT_STATE_H_
