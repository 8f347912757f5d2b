// RichtextState: the content of one text container: a rope (B-tree) of
// RichtextElem, text chunks and style anchors, with PosCache summaries,
// plus the StyleRangeMap recording which styles cover which entities.
//
// Positions are entity indexes (every character and every anchor counts
// one) unless a TextPosKind comes with them. A style range is delimited by
// a Start and an End anchor holding the same shared StyleOp, Start first;
// the style map covers the range from the Start anchor through the End
// while both are there (a peer's op may delete one: the other then styles
// nothing).
//
// The LeafMemo remembers the leaf of the last insert and where it starts
// per kind, so that typing converts its position and inserts without
// descending the tree; deletions inside a text chunk find it there too and
// keep it. Every other change of the rope or styles clears it. Those
// in-place edits of the memo's chunk leave their lengths pending, added up
// the tree once before anything else reads or reshapes it.
//
// Editing operations take positions their callers have validated
// (check_pos, the lengths); a broken precondition is a fatal stop.
#ifndef KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_STATE_H_
#define KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_STATE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/btree/btree.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/container/richtext/richtext_elem.h"
#include "kelp/internal/container/richtext/style_range_map.h"
#include "kelp/internal/container/richtext/styles.h"

namespace kelp {

// A run of text inside a range: the id of its first character, its entity
// range and its length in event positions.
struct TextEntityRange {
  ID id_start;
  uint64_t entity_start = 0;
  uint64_t entity_end = 0;
  uint64_t event_len = 0;
  bool operator==(const TextEntityRange&) const = default;
};

// What a deletion did: the deleted range in event positions, and, when it
// removed one anchor of a style whose rest survives (the End anchor of one
// that begins before the range, the Start anchor of one that ends after
// it), that rest, which lost the style.
struct DrainSummary {
  struct Restyled {
    uint64_t entity_start = 0;
    uint64_t entity_end = 0;
    uint64_t event_start = 0;
    uint64_t event_end = 0;
  };
  std::optional<Restyled> restyled;
  uint64_t removed_event_start = 0;
  uint64_t removed_event_end = 0;
};

// A run of text with the styles in force on it, and the operations that
// hold them (none without styles; valid while the state is unchanged).
struct RichtextSpan {
  BytesSlice text;
  StyleMeta attributes;
  const Styles* styles = nullptr;
};

// An insert item of RichtextState::slice_delta.
struct TextSliceItem {
  std::string insert;
  StyleMeta attributes;
};

// A piece of an element inside an entity range with the styles covering it.
struct StyledPiece {
  RichtextElem elem;  // the piece (text cut to the range; an anchor whole)
  uint64_t entity_start = 0;
  uint64_t entity_end = 0;
  StyleMeta styles;
};

// A stretch of the style map that record_style_pieces covered, with its
// styles once the new style is in.
struct RecordedPiece {
  uint64_t entity_start = 0;
  uint64_t entity_end = 0;
  StyleMeta styles;
};

// The leaf of the last insert and, lazily per kind, the index at which it
// starts.
struct LeafMemo {
  std::optional<LeafIndex> leaf;
  std::array<std::optional<uint64_t>, 5> starts;

  void clear() {
    leaf.reset();
    starts = {};
  }
  void set_leaf(LeafIndex l) {
    if (leaf && *leaf == l) return;
    leaf = l;
    starts = {};
  }
};

class RichtextState;

// The styled walk over the rope: hands out each text chunk with the styles
// in force on it, consuming the style map's runs in step.
class ChunkStyleIter {
 public:
  explicit ChunkStyleIter(const RichtextState& state);
  // The span of a text element, none for an anchor; elements must come in
  // rope order.
  std::optional<RichtextSpan> next_styled_span(const RichtextElem& elem);

 private:
  std::vector<StyledRange> runs_;
  size_t next_run_ = 0;
  std::optional<StyledRange> current_;
  StyleMeta current_meta_;
  uint64_t pos_ = 0;
};

class RichtextState;

// Converts increasing entity indexes to event indexes, reusing the last
// leaf while the indexes stay in it. Valid while the state is unchanged.
class EntityToEventConverter {
 public:
  explicit EntityToEventConverter(const RichtextState& state) : state_(&state) {}
  // `entity` must not be smaller than the last one converted (a fatal stop).
  uint64_t event_index(uint64_t entity);

 private:
  struct Last {
    BTreeCursor cursor;
    uint64_t entity = 0;
    uint64_t event = 0;
    uint64_t elem_len = 0;
  };
  const RichtextState* state_;
  std::optional<Last> last_;
};

class RichtextState {
 public:
  // Called with each element a deletion removes.
  using DrainCallback = std::function<void(const RichtextElem&)>;

  RichtextState() = default;
  // A move takes the pending lengths along: the source is left settled.
  RichtextState(RichtextState&& o) noexcept
      : tree_(std::move(o.tree_)),
        pending_leaf_(std::exchange(o.pending_leaf_, std::nullopt)),
        pending_diff_(std::exchange(o.pending_diff_, PosCache{})),
        style_map_(std::move(o.style_map_)),
        memo_(o.memo_) {}
  RichtextState& operator=(RichtextState&& o) noexcept {
    tree_ = std::move(o.tree_);
    pending_leaf_ = std::exchange(o.pending_leaf_, std::nullopt);
    pending_diff_ = std::exchange(o.pending_diff_, PosCache{});
    style_map_ = std::move(o.style_map_);
    memo_ = o.memo_;
    return *this;
  }
  // A copy sharing the text buffers and style operations, memo empty.
  RichtextState clone() const;
  // The rope of `elems` built in one pass, and the styles of `styles`
  // (entity ranges) recorded.
  static RichtextState from_elements(std::vector<RichtextElem> elems,
                                     const std::vector<std::tuple<StyleOpRef, uint64_t, uint64_t>>& styles);

  bool is_empty() const { return tree_.is_empty(); }
  uint64_t len(TextPosKind kind) const {
    return static_cast<uint64_t>(tree_.root_cache().get(kind) + pending_diff_.get(kind));
  }
  uint64_t len_entity() const { return len(TextPosKind::Entity); }
  uint64_t len_unicode() const { return len(TextPosKind::Unicode); }
  uint64_t len_utf8() const { return len(TextPosKind::Bytes); }
  uint64_t len_utf16() const { return len(TextPosKind::Utf16); }
  const BTree<RichtextElems>& rope() const { return tree(); }
  const StyleRangeMap* style_map() const { return style_map_.get(); }

  // OutOfBound when pos is past the length of its kind or falls inside a
  // character (a byte inside a UTF-8 sequence, a unit between the halves of
  // a surrogate pair).
  Result<void> check_pos(uint64_t pos, TextPosKind kind) const;
  // Whether a Bytes or Utf16 position at most the length falls inside a
  // character; other kinds never do.
  bool splits_char(uint64_t pos, TextPosKind kind) const;

  // ---- Editing. ----

  // Where text inserted at `pos` goes among the anchors there, by the
  // styles' expand flags: the entity index and the cursor (none when
  // empty). Sets the leaf memo.
  std::pair<uint64_t, std::optional<BTreeCursor>> get_entity_index_for_text_insert(uint64_t pos, TextPosKind kind);
  // Inserts the text of `bytes` (valid UTF-8) at entity index `pos`, its
  // first character with id `id`; returns where it begins.
  BTreeCursor insert_text_at_entity(uint64_t pos, const BytesSlice& bytes, IdFull id);
  // Typing in a text without anchors or styles: ASCII `bytes` at
  // character position `pos`, the end of the memo's chunk, that continue
  // its slice and ids (TextChunk::try_append_ascii) go into it in place,
  // as insert_text_at_entity(pos, bytes, id) would put them. False,
  // nothing changed, for any other insert.
  bool try_append_typed(uint64_t pos, const BytesSlice& bytes, IdFull id);
  // Inserts an element at entity index `pos`; returns the event index there
  // and the styles the style map gives the new stretch (valid until the
  // next change).
  std::pair<uint64_t, const Styles*> put_elem_at_entity(uint64_t pos, RichtextElem elem);
  // The entity indexes of a mark of [start, end), placed like typed text,
  // and the styles there when one stretch of the style map holds them all.
  std::tuple<uint64_t, uint64_t, const Styles*> mark_range_to_entity_range(uint64_t start, uint64_t end,
                                                                           TextPosKind kind);
  // Puts the End anchor at end and the Start anchor at start (start <=
  // end), and records the style over both and the text between.
  void mark_with_entity_index(uint64_t start, uint64_t end, const StyleOpRef& op);
  // Records a style whose anchors are in the rope already.
  void record_style(uint64_t start, uint64_t end, const StyleOpRef& op);
  // The same; returns the stretches covered with their new styles.
  std::vector<RecordedPiece> record_style_pieces(uint64_t start, uint64_t end, const StyleOpRef& op);
  StyleRangeMap& style_map_mut();
  // The first End anchor at or after entity `from` whose style has the id of
  // `op` (the StyleStart op's), or the lone anchor left of it, made the End
  // anchor holding `op` itself: its entity index and event index. None when
  // there is no such anchor.
  std::optional<std::pair<uint64_t, uint64_t>> pair_end_anchor(const StyleOpRef& op, uint64_t from);
  bool style_key_in_range(uint64_t start, uint64_t end, std::string_view key) const;
  // Removes the entities [pos, pos + len) (past the end: a fatal stop). A
  // style one of whose anchors goes styles nothing from then on.
  DrainSummary drain_by_entity_index(uint64_t pos, uint64_t len, const DrainCallback& removed = nullptr);
  // Typing's backspace or forward delete in a text without anchors: `len`
  // characters at character position `pos` (Unicode or Event) at an edge of
  // the memo's chunk, and not all of it, are removed as
  // drain_by_entity_index removes them; returns their run, as
  // single_text_run gives it. None, nothing changed, for any other
  // deletion.
  std::optional<TextEntityRange> try_drain_typed_run(uint64_t pos, uint64_t len, TextPosKind kind);

  // ---- Positions. ----

  // The text runs of [pos, pos + len) in `kind`, anchors skipped; empty
  // when the range is empty or reaches past the end.
  std::vector<TextEntityRange> get_text_entity_ranges(uint64_t pos, uint64_t len, TextPosKind kind) const;
  // The run of [pos, pos + len) when it lies inside one text chunk (a
  // deletion while typing), without a walk; none otherwise.
  std::optional<TextEntityRange> single_text_run(uint64_t pos, uint64_t len, TextPosKind kind) const;
  std::optional<ID> char_id_at(uint64_t pos, TextPosKind kind) const;
  uint64_t pos_to_event_index(uint64_t pos, TextPosKind kind) const;
  // The length in `kind` of the text's first `chars` characters (at most
  // the Unicode length).
  uint64_t char_prefix_len(uint64_t chars, TextPosKind kind) const;
  uint64_t event_index_of_entity(uint64_t entity) const;
  // The entity index of a position of `kind` (entities before it).
  uint64_t index_to_entity_index(uint64_t pos, TextPosKind kind) const;
  uint64_t cursor_index(BTreeCursor cursor, TextPosKind kind) const;
  uint64_t cursor_event_index(BTreeCursor cursor) const { return cursor_index(cursor, TextPosKind::Event); }
  std::optional<BTreeCursor> cursor_from_memo(uint64_t pos, TextPosKind kind) const;
  // The cursor of an entity index and its event index (the state must not
  // be empty).
  std::pair<BTreeCursor, uint64_t> entity_cursor(uint64_t entity) const { return query_entity_with_unicode(entity); }

  // ---- Reading. ----

  ChunkStyleIter iter_chunks() const { return ChunkStyleIter(*this); }
  // Every element in order.
  template <typename F>
  void for_each_elem(F&& f) const {
    auto it = tree().iter();
    while (auto item = it.next()) f(*item->elem);
  }
  // A list of {"insert": text, "attributes": {...}} maps, one per stretch
  // of equal styles (null-valued styles left out).
  KelpValue get_richtext_value() const;
  // The whole text.
  std::string to_string() const;
  Result<std::vector<TextSliceItem>> slice_delta(uint64_t start, uint64_t end, TextPosKind kind) const;
  Result<std::string> slice_by_unicode(uint64_t pos, uint64_t len) const;
  // The character at an event index below the length, as UTF-8; none at
  // the end of a chunk.
  std::optional<std::string> char_at(uint64_t event_index) const;
  std::vector<StyledPiece> pieces_with_styles(uint64_t start, uint64_t end) const;
  StyleMeta inherited_styles_at(uint64_t entity) const;
  // "rope_nodes: {}, style_nodes: {}, text_len: {}\n"
  std::string fmt_stats() const;

 private:
  template <typename Q>
  std::pair<std::optional<BTreeQueryResult>, Q> query(uint64_t pos) const {
    return tree().query<Q>(pos);
  }
  // A query by `kind` summing entities: (cursor, entity index).
  std::optional<std::pair<BTreeCursor, uint64_t>> query_with_entity(uint64_t pos, TextPosKind kind) const;
  std::optional<BTreeCursor> query_kind(uint64_t pos, TextPosKind kind) const;
  // Entity index and event index of an entity position.
  std::pair<BTreeCursor, uint64_t> query_entity_with_unicode(uint64_t pos) const;
  uint64_t memo_start(TextPosKind kind) const;
  // Where a run of text from `pos` begins: its cursor and entity index.
  std::pair<BTreeCursor, uint64_t> run_start(uint64_t pos, TextPosKind kind) const;
  // The run of `len` from `at` (entity index `entity`) when it ends inside
  // the same text chunk.
  std::optional<TextEntityRange> run_in_elem(BTreeCursor at, uint64_t entity, uint64_t len, TextPosKind kind) const;
  // The cursor of the entity at `pos` and its event index, from the memo
  // when `pos` lies in its leaf.
  std::pair<BTreeCursor, uint64_t> entity_cursor_via_memo(uint64_t pos) const;
  // The drain of a run at an edge of the memo's chunk (typing's backspace
  // or forward delete), without a cursor; none when it is not one.
  std::optional<DrainSummary> drain_at_memo_edge(uint64_t pos, uint64_t len, const DrainCallback& removed);
  // Cuts [off, off + len) from an edge of chunk `t` at `leaf`, entity `pos`,
  // in place: the leaf, the positions before it and the memo stay.
  void shrink_chunk_edge(LeafIndex leaf, TextChunk& t, uint64_t off, uint64_t pos, uint64_t len,
                         const DrainCallback& removed);
  DrainSummary drain_general(uint64_t pos, uint64_t len, const DrainCallback& removed);
  // Points the memo at the leaf of `c`, which begins at entity `entity`
  // and at event index `event` (cursor offsets of a text count both).
  void remember_leaf(BTreeCursor c, uint64_t entity, uint64_t event) const;
  // The anchor rule from the anchor at `start` (see the .cc).
  std::pair<uint64_t, BTreeCursor> walk_anchors(BTreeCursor start, uint64_t entity) const;
  BTreeCursor end_of(LeafIndex leaf) const;

  // The rope with every pending length added up the tree. Any use that
  // reads the tree's caches or changes its shape goes through here; element
  // reads and in-place chunk edits that defer their lengths may use tree_.
  BTree<RichtextElems>& tree() const {
    if (pending_leaf_) settle_pending_diff();
    return tree_;
  }
  // Typing grows one chunk keystroke after keystroke: its lengths wait here
  // and go up the tree once, when another leaf changes or anything reads
  // the tree. len() counts them.
  void defer_leaf_diff(LeafIndex leaf, const PosCache& diff) {
    if (pending_leaf_ && *pending_leaf_ != leaf) settle_pending_diff();
    pending_leaf_ = leaf;
    pending_diff_ += diff;
  }
  void settle_pending_diff() const;

  mutable BTree<RichtextElems> tree_;
  // The leaf whose change of lengths, pending_diff_, its ancestors and the
  // root's cache do not hold yet.
  mutable std::optional<LeafIndex> pending_leaf_;
  mutable PosCache pending_diff_;
  std::unique_ptr<StyleRangeMap> style_map_;
  // A cache of positions, filled by reads too (the state is read and
  // changed under one lock).
  mutable LeafMemo memo_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CONTAINER_RICHTEXT_RICHTEXT_STATE_H_
