/*
 * Exercises RichtextState, a rope of text chunks and style anchors, through a small Typist that
 * hands out op ids and keeps its text in one append-only buffer. An edit first turns a position in
 * characters, bytes or UTF-16 units into an entity index, where an anchor counts as one entity,
 * and then changes the rope there, so an index taken before an edit can be stale after it. Short
 * texts pin down queries, anchor placement and style ranges; the last two tests run long random
 * sessions against a plain list of characters.
 */
#include "kelp/internal/container/richtext/richtext_state.h"

#include <random>

#include <gtest/gtest.h>

#include "kelp/internal/container/richtext/pos_query.h"

namespace kelp {
namespace {

// A text typed by one peer into one shared buffer.
struct Typist {
  AppendOnlyBytes buf;
  PeerID peer = 1;
  Counter counter = 0;
  Lamport lamport = 0;
  RichtextState s;

  // Returns the first of n consecutive ids. Counter and lamport advance together, one per
  // character, so after "abcde" has taken 0 to 4 a mark gets 5.
  IdFull next_id(uint64_t n) {
    IdFull id{peer, lamport, counter};
    counter += static_cast<Counter>(n);
    lamport += static_cast<Lamport>(n);
    return id;
  }
  void insert(uint64_t pos, const std::string& text, TextPosKind kind = TextPosKind::Unicode) {
    uint64_t entity = s.get_entity_index_for_text_insert(pos, kind).first;
    BytesSlice slice = buf.push_slice(text);
    uint64_t n = unicode_len_of(text);
    s.insert_text_at_entity(entity, slice, next_id(n));
  }
  StyleOpRef mark(uint64_t start, uint64_t end, const std::string& key, uint8_t info,
                  KelpValue value = KelpValue::from_bool(true)) {
    auto [a, b, styles] = s.mark_range_to_entity_range(start, end, TextPosKind::Unicode);
    IdFull id = next_id(1);
    auto op = std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, InternalString(key), std::move(value), TextStyleInfoFlag{info}});
    // Both anchors come from this one op and its single id. The entity range has to be the one
    // computed before either anchor is in the rope.
    s.mark_with_entity_index(a, b, op);
    return op;
  }
  void del(uint64_t pos, uint64_t len) {
    auto r = s.get_text_entity_ranges(pos, len, TextPosKind::Unicode);
    // Runs are drained from the back, because removing one shifts the entity indexes behind it.
    // The runs hold text alone, so event_len is also their entity length; the anchors between them
    // survive.
    for (auto it = r.rbegin(); it != r.rend(); ++it) s.drain_by_entity_index(it->entity_start, it->event_len);
  }
};

// The rope as text with anchors drawn: "<bold" starts, "bold>" ends.
std::string picture(const RichtextState& s) {
  std::string out;
  s.for_each_elem([&](const RichtextElem& e) {
    if (const TextChunk* t = e.text()) {
      out += t->as_str();
    } else {
      const StyleAnchor* a = e.anchor();
      out += a->anchor_type == AnchorType::Start ? "<" + a->style->key.to_string() : a->style->key.to_string() + ">";
    }
  });
  return out;
}

// Keys in force on each character, "." for none.
std::string styles_of(const RichtextState& s, const std::string& key) {
  std::string out;
  // The iterator walks in step with the rope, so it is handed the anchors too, and gives no span
  // for them. A style with a null value counts as removed and is drawn as ".".
  ChunkStyleIter it = s.iter_chunks();
  s.for_each_elem([&](const RichtextElem& e) {
    std::optional<RichtextSpan> span = it.next_styled_span(e);
    if (!span) return;
    const StyleMetaItem* m = span->attributes.find(key);
    out += std::string(e.text()->unicode_len(), m && !m->value.is_null() ? key[0] : '.');
  });
  return out;
}

TEST(RichtextStateTest, QueriesSettleByTheirRules) {
  // abc, an anchor, de.
  Typist t;
  // Entities after the mark: abc at 0 to 2, the start anchor at 3, de at 4 and 5, the end anchor
  // at 6. Character position 3 therefore settles behind the anchor, at entity 4, while entity
  // position 3 is the anchor itself.
  t.insert(0, "abcde");
  t.mark(3, 5, "link", 0x80);  // <link before d, link> at the end
  ASSERT_EQ(picture(t.s), "abc<linkdelink>");
  const BTree<RichtextElems>& rope = t.s.rope();
  auto [r1, q1] = rope.query<QueryByUnicodeWithEntity>(3);
  EXPECT_TRUE(r1->found);
  EXPECT_EQ(q1.sum, 4u);
  EXPECT_EQ(rope.get_elem(r1->cursor.leaf)->text()->as_str(), "de");
  auto [r2, q2] = rope.query<QueryByEntity>(3);
  EXPECT_TRUE(r2->found);
  EXPECT_EQ(r2->cursor.offset, 0u);
  EXPECT_NE(rope.get_elem(r2->cursor.leaf)->anchor(), nullptr);
  // At the end: the trailing anchor after it, not found.
  auto [r3, q3] = rope.query<QueryByUnicodeWithEntity>(5);
  EXPECT_FALSE(r3->found);
  EXPECT_NE(rope.get_elem(r3->cursor.leaf)->anchor(), nullptr);
  EXPECT_EQ(r3->cursor.offset, 1u);
  EXPECT_EQ(q3.sum, 7u);
  // Past the end the offset is clamped to the element.
  auto [r4, q4] = rope.query<QueryByEntity>(40);
  EXPECT_FALSE(r4->found);
  EXPECT_EQ(r4->cursor.offset, 1u);
  auto [r5, q5] = rope.query<QueryByBytes>(40);
  EXPECT_FALSE(r5->found);
  EXPECT_LE(r5->cursor.offset, rope.get_elem(r5->cursor.leaf)->entity_len());
}

TEST(RichtextStateTest, ByteAndUtf16ConfirmSteps) {
  Typist t;
  t.insert(0,
           "a\xC3\xA9"
           "b");
  struct Case {
    TextPosKind kind;
    uint64_t pos;
    size_t offset;
  };
  // Offsets come back in characters. Byte 2 lies inside the two-byte character, which spans bytes
  // 1 to 3, and settles at its start, offset 1; byte 9 is past the end and settles at 3.
  const Case cases[] = {{TextPosKind::Bytes, 2, 1},
                        {TextPosKind::Bytes, 3, 2},
                        {TextPosKind::Bytes, 9, 3},
                        {TextPosKind::Bytes, 0, 0},
                        {TextPosKind::Utf16, 2, 2}};
  for (const Case& k : cases) {
    auto r = k.kind == TextPosKind::Bytes ? t.s.rope().query<QueryByBytes>(k.pos).first
                                          : t.s.rope().query<QueryByUtf16>(k.pos).first;
    EXPECT_EQ(r->cursor.offset, k.offset) << k.pos;
  }
  Typist u;
  u.insert(0, "\xF0\x9F\x98\x80");
  // The character takes two UTF-16 units, so unit 1 falls inside it and settles at its start.
  EXPECT_EQ(u.s.rope().query<QueryByUtf16>(1).first->cursor.offset, 0u);
  EXPECT_EQ(u.s.rope().query<QueryByUtf16>(2).first->cursor.offset, 1u);
}

TEST(RichtextStateTest, LengthsAndPositionChecksInEveryUnit) {
  Typist t;
  t.insert(0, "a\xC3\xA9 b\xF0\x9F\x98\x80");
  EXPECT_EQ(t.s.len_unicode(), 5u);
  EXPECT_EQ(t.s.len_utf8(), 9u);
  EXPECT_EQ(t.s.len_utf16(), 6u);
  EXPECT_EQ(t.s.len_entity(), 5u);
  struct Case {
    TextPosKind kind;
    uint64_t pos;
    bool ok;
    uint64_t event;
  };
  // The characters take 1, 2, 1, 1 and 4 bytes, and the last one two UTF-16 units. Byte 3 is thus
  // the boundary after two characters, while bytes 2 and 6 and unit 5 fall inside a character and
  // get the same OutOfBound error as a position past the end.
  const Case cases[] = {
      {TextPosKind::Bytes, 3, true, 2},    {TextPosKind::Bytes, 2, false, 0},  {TextPosKind::Bytes, 6, false, 0},
      {TextPosKind::Bytes, 9, true, 5},    {TextPosKind::Bytes, 10, false, 0}, {TextPosKind::Utf16, 4, true, 4},
      {TextPosKind::Utf16, 5, false, 0},   {TextPosKind::Utf16, 6, true, 5},   {TextPosKind::Unicode, 5, true, 5},
      {TextPosKind::Unicode, 6, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.kind)) + "@" + std::to_string(k.pos));
    Result<void> r = t.s.check_pos(k.pos, k.kind);
    EXPECT_EQ(r.ok(), k.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::OutOfBound);
    }
    if (k.ok) {
      EXPECT_EQ(t.s.pos_to_event_index(k.pos, k.kind), k.event);
    }
  }
  // Inserting by bytes and by UTF-16 units lands between the same characters.
  Typist b;
  b.insert(0, "a\xC3\xA9 b\xF0\x9F\x98\x80");
  b.insert(3, "X", TextPosKind::Bytes);
  // The X typed just before already counts: units 0 to 4 are now a, é, X, the space and b, so unit
  // 5 is right behind b.
  b.insert(5, "Y", TextPosKind::Utf16);
  EXPECT_EQ(b.s.to_string(), "a\xC3\xA9X bY\xF0\x9F\x98\x80");
}

// One character position can stand for several entity positions. With anchors around "ab",
// position 2 is both entity 3, before the end anchor, and entity 4, after it. A style that expands
// takes the first, so X joins it; one that does not takes the second.
TEST(RichtextStateTest, TypedTextPlacementAmongAnchors) {
  struct Case {
    const char* name;
    const char* key;
    uint8_t info;
    uint64_t mark_start, mark_end, insert_at;
    const char* picture;
  };
  const Case cases[] = {
      {"after a style that expands after", "bold", 0x84, 0, 2, 2, "<boldabXbold>"},
      {"after a style that does not", "link", 0x80, 0, 2, 2, "<linkablink>X"},
      {"at 0 before a start, expand_before or not", "bold", 0x86, 0, 2, 0, "X<boldabbold>"},
      {"at 0 before a start without expand", "link", 0x80, 0, 2, 0, "X<linkablink>"},
      {"inside", "bold", 0x84, 0, 2, 1, "<boldaXbbold>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Typist t;
    t.insert(0, "ab");
    t.mark(k.mark_start, k.mark_end, k.key, k.info);
    t.insert(k.insert_at, "X");
    EXPECT_EQ(picture(t.s), k.picture);
  }
  // Between the end of a style that does not expand after and the start of
  // another: after the end, before the start.
  Typist t;
  t.insert(0, "abcd");
  t.mark(0, 2, "link", 0x80);
  t.mark(2, 4, "code", 0x80);
  EXPECT_EQ(picture(t.s), "<linkablink><codecdcode>");
  t.insert(2, "X");
  EXPECT_EQ(picture(t.s), "<linkablink>X<codecdcode>");
  // An entity position 0 stays before every anchor.
  EXPECT_EQ(t.s.get_entity_index_for_text_insert(0, TextPosKind::Entity).first, 0u);
}

// The range comes back in indexes without the new anchors. Once the start anchor sits at 2, the
// end anchor lands at 6 rather than 5, and 11 characters plus two anchors make 13 entities.
TEST(RichtextStateTest, MarkingPlacesBothAnchors) {
  Typist t;
  t.insert(0, "hello world");
  auto [a, b, styles] = t.s.mark_range_to_entity_range(2, 5, TextPosKind::Unicode);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 5u);
  auto op = std::make_shared<const StyleOp>(StyleOp{50, 1, 50, "bold", KelpValue::from_bool(true), {0x84}});
  t.s.mark_with_entity_index(a, b, op);
  EXPECT_EQ(t.s.len_entity(), 13u);
  EXPECT_EQ(picture(t.s), "he<boldllobold> world");
  EXPECT_NE(t.s.rope().get_elem(t.s.rope().query<QueryByEntity>(6).first->cursor.leaf)->anchor(), nullptr);
  EXPECT_EQ(styles_of(t.s, "bold"), "..bbb......");
  EXPECT_TRUE(t.s.style_key_in_range(2, 7, "bold"));
  EXPECT_FALSE(t.s.style_key_in_range(7, 13, "bold"));
  RichtextState empty;
  EXPECT_DEATH(empty.mark_with_entity_index(0, 0, op), "Cannot mark an empty tree");
}

TEST(RichtextStateTest, DeletionsReportWhatLostAStyle) {
  struct Case {
    const char* name;
    uint64_t pos, len;  // entity range
    bool restyled;
    uint64_t rs, re;
    const char* picture;
    const char* bold;
  };
  // "ab<boldcdebold>fg": Start at 2, End at 6. A style whose Start anchor
  // goes styles nothing, and its End keeps its place as a lone anchor ("<").
  const Case cases[] = {
      {"the end anchor only", 5, 3, true, 2, 5, "ab<boldcdg", "....."},
      {"both anchors", 1, 7, false, 0, 0, "ag", ".."},
      {"text inside", 3, 1, false, 0, 0, "ab<bolddebold>fg", "..bb.."},
      {"the start anchor only", 2, 1, true, 2, 6, "abcde<fg", "......."},
      {"the start anchor and text after it", 2, 2, true, 2, 5, "abde<fg", "......"},
      {"text before and the start anchor", 1, 2, true, 1, 5, "acde<fg", "......"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Typist t;
    t.insert(0, "abcdefg");
    t.mark(2, 5, "bold", 0x84);
    ASSERT_EQ(picture(t.s), "ab<boldcdebold>fg");
    DrainSummary d = t.s.drain_by_entity_index(k.pos, k.len);
    EXPECT_EQ(d.restyled.has_value(), k.restyled);
    if (d.restyled) {
      EXPECT_EQ(d.restyled->entity_start, k.rs);
      EXPECT_EQ(d.restyled->entity_end, k.re);
    }
    EXPECT_EQ(picture(t.s), k.picture);
    EXPECT_EQ(styles_of(t.s, "bold"), k.bold);
  }
  {
    // The Start anchor brought back (as a checkout does) makes the lone
    // anchor its End again: the style is back.
    Typist t;
    t.insert(0, "abcdefg");
    StyleOpRef op = t.mark(2, 5, "bold", 0x84);
    t.s.drain_by_entity_index(2, 1);
    t.s.put_elem_at_entity(2, RichtextElem(StyleAnchor{op, AnchorType::Start}));
    // Returns the entity index of the end anchor and the number of characters before it: 6 and 5
    // for "ab", the start anchor, "cde". The style range is half-open, hence the + 1 below to take
    // in the end anchor.
    auto end = t.s.pair_end_anchor(op, 2);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::make_pair(uint64_t{6}, uint64_t{5}));
    t.s.record_style(2, end->first + 1, op);
    EXPECT_EQ(picture(t.s), "ab<boldcdebold>fg");
    EXPECT_EQ(styles_of(t.s, "bold"), "..bbb..");
  }
  // One character out of the middle of a chunk: two chunks, the second's id
  // past the deleted one.
  Typist t;
  t.insert(0, "abcde");
  DrainSummary d = t.s.drain_by_entity_index(2, 1);
  EXPECT_EQ(d.removed_event_start, 2u);
  EXPECT_EQ(d.removed_event_end, 3u);
  EXPECT_EQ(t.s.to_string(), "abde");
  // Character 2 is now d, which keeps counter 3 from when it was typed.
  EXPECT_EQ(t.s.char_id_at(2, TextPosKind::Unicode), (ID{1, 3}));
  EXPECT_DEATH(t.s.drain_by_entity_index(3, 2), "pos: 3, len: 2, self.len\\(\\): 4");
}

TEST(RichtextStateTest, TextEntityRanges) {
  Typist t;
  t.insert(0, "abcd");
  t.mark(1, 2, "link", 0x80);
  // a <link b link> c d: the runs skip the anchors.
  std::vector<TextEntityRange> r = t.s.get_text_entity_ranges(0, 4, TextPosKind::Unicode);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (TextEntityRange{ID{1, 0}, 0, 1, 1}));
  EXPECT_EQ(r[1], (TextEntityRange{ID{1, 1}, 2, 3, 1}));
  EXPECT_EQ(r[2], (TextEntityRange{ID{1, 2}, 4, 6, 2}));
  // A range past the end, here 3 + 2 over 4 characters, gives an empty list rather than an error
  // or a shortened run.
  EXPECT_TRUE(t.s.get_text_entity_ranges(3, 2, TextPosKind::Unicode).empty());
  EXPECT_TRUE(t.s.get_text_entity_ranges(1, 0, TextPosKind::Unicode).empty());
  EXPECT_EQ(t.s.char_id_at(4, TextPosKind::Unicode), std::nullopt);
}

TEST(RichtextStateTest, ReadingAndSlicing) {
  Typist t;
  t.insert(0, "hello");
  t.mark(0, 2, "bold", 0x84);
  KelpValue v = t.s.get_richtext_value();
  ASSERT_TRUE(v.is_list());
  ASSERT_EQ(v.as_list().size(), 2u);
  const KelpValueMap& first = v.as_list()[0].as_map();
  EXPECT_EQ(first.at("insert").as_string(), "he");
  EXPECT_EQ(first.at("attributes").as_map().at("bold"), KelpValue::from_bool(true));
  EXPECT_EQ(v.as_list()[1].as_map().count("attributes"), 0u);
  EXPECT_EQ(v.as_list()[1].as_map().at("insert").as_string(), "llo");

  // Start and end are positions, and the result breaks where the style does: "e" is bold, "ll" is
  // not.
  auto items = t.s.slice_delta(1, 4, TextPosKind::Unicode);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].insert, "e");
  EXPECT_NE((*items)[0].attributes.find("bold"), nullptr);
  EXPECT_EQ((*items)[1].insert, "ll");
  EXPECT_EQ(t.s.slice_delta(3, 1, TextPosKind::Unicode).error().kind(), KelpError::Kind::EndIndexLessThanStartIndex);
  EXPECT_TRUE(t.s.slice_delta(2, 2, TextPosKind::Unicode)->empty());
  EXPECT_EQ(t.s.slice_delta(0, 9, TextPosKind::Unicode).error().text(), "Slice delta out of bound");
  // In bytes an end past the text is cut back to it, while the same in characters is an error
  // above.
  auto bytes = t.s.slice_delta(3, 90, TextPosKind::Bytes);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->back().insert, "lo");
  RichtextState empty;
  EXPECT_EQ(empty.slice_delta(0, 1, TextPosKind::Unicode).error().kind(), KelpError::Kind::OutOfBound);

  // The second argument is a length here, unlike in slice_delta. Length 0 gives an empty string
  // even past the end; otherwise the error reports the end asked for, 3 + 3 = 6, and the text
  // length 5.
  EXPECT_EQ(*t.s.slice_by_unicode(1, 3), "ell");
  EXPECT_EQ(*t.s.slice_by_unicode(9, 0), "");
  Result<std::string> past = t.s.slice_by_unicode(3, 3);
  EXPECT_EQ(past.error().pos(), 6u);
  EXPECT_EQ(past.error().len(), 5u);
  EXPECT_EQ(t.s.char_at(4), "o");
  EXPECT_EQ(t.s.char_at(1), "e");

  std::vector<StyledPiece> pieces = t.s.pieces_with_styles(0, t.s.len_entity());
  ASSERT_EQ(pieces.size(), 4u);  // <bold, he, bold>, llo
  EXPECT_NE(pieces[1].styles.find("bold"), nullptr);
  EXPECT_EQ(pieces[3].styles.find("bold"), nullptr);
  EXPECT_EQ(t.s.fmt_stats().substr(t.s.fmt_stats().find("text_len")), "text_len: 5\n");
}

TEST(RichtextStateTest, RemovedStylesDoNotShowAndMerge) {
  Typist t;
  t.insert(0, "abcd");
  t.mark(0, 2, "bold", 0x84);
  // The second mark has the later lamport, so its null overrides the first. Without visible
  // attributes both halves then read as one segment, although the anchors still separate them in
  // the rope.
  t.mark(0, 2, "bold", 0x84, KelpValue::null());
  KelpValue v = t.s.get_richtext_value();
  ASSERT_EQ(v.as_list().size(), 1u);
  EXPECT_EQ(v.as_list()[0].as_map().at("insert").as_string(), "abcd");
}

TEST(RichtextStateTest, EntityToEventConverter) {
  Typist t;
  t.insert(0, "abcdef");
  t.mark(1, 3, "bold", 0x84);  // a <bold b c bold> d e f
  EntityToEventConverter c(t.s);
  // Event indexes skip anchors: entity 5 is d, with a, b and c before it, so it maps to 3. Queries
  // may repeat an index, as 3 does, but must not go back.
  const std::pair<uint64_t, uint64_t> rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {3, 2}, {5, 3}, {7, 5}, {8, 6}};
  for (const auto& [entity, event] : rows) EXPECT_EQ(c.event_index(entity), event) << entity;
  EXPECT_DEATH(c.event_index(2), "assertion failed: entity_index > last.entity_index");
}

// Random edits in every unit against a plain model.
// The text as one character per entry, edited beside a Typist and
// compared with it.
struct CharModel {
  std::vector<std::string> chars;

  // Length of the first n characters in the given unit. A character of 4 UTF-8 bytes takes two
  // UTF-16 units and the others one, so é followed by 😀 measures 6 bytes, 3 units or 2 characters.
  uint64_t offset_in(size_t n, TextPosKind kind) const {
    uint64_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      out += kind == TextPosKind::Bytes ? chars[i].size() : kind == TextPosKind::Utf16 && chars[i].size() == 4 ? 2 : 1;
    }
    return out;
  }
  void insert(Typist& t, size_t at, const std::vector<std::string>& typed, TextPosKind kind) {
    std::string text;
    for (const std::string& c : typed) text += c;
    // The offset is measured on the list as it stands before the insert, so chars has to change
    // afterwards.
    t.insert(offset_in(at, kind), text, kind);
    chars.insert(chars.begin() + static_cast<ptrdiff_t>(at), typed.begin(), typed.end());
  }
  // Both arguments count characters, and at + n must not exceed the size, since vector::erase does
  // not check it.
  void erase(Typist& t, size_t at, size_t n) {
    t.del(at, n);
    chars.erase(chars.begin() + static_cast<ptrdiff_t>(at), chars.begin() + static_cast<ptrdiff_t>(at + n));
  }
  // A failed ASSERT leaves this function but not the test, so later steps still run; the step
  // number shows where the two first parted.
  void expect_same(const Typist& t, int step) const {
    std::string want;
    for (const std::string& c : chars) want += c;
    ASSERT_EQ(t.s.to_string(), want) << step;
    ASSERT_EQ(t.s.len_unicode(), chars.size()) << step;
    ASSERT_EQ(t.s.len_utf8(), want.size()) << step;
    ASSERT_EQ(t.s.len_utf16(), offset_in(chars.size(), TextPosKind::Utf16)) << step;
  }
};

// Characters of 1, 2 and 4 bytes make the three units disagree, so a mix-up of units shows.
const std::string kAlphabet[] = {"a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", " "};

TEST(RichtextStateTest, RandomEditsMatchAModel) {
  std::mt19937 rng(7);
  Typist t;
  CharModel model;
  for (int step = 0; step < 3000; ++step) {
    TextPosKind kind = std::array{TextPosKind::Unicode, TextPosKind::Bytes, TextPosKind::Utf16}[rng() % 3];
    // An empty text has to take this branch: the other one computes a remainder by the size.
    if (model.chars.empty() || rng() % 3 != 0) {
      size_t at = rng() % (model.chars.size() + 1);
      std::vector<std::string> typed;
      for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) typed.push_back(kAlphabet[rng() % 5]);
      model.insert(t, at, typed, kind);
    } else {
      size_t at = rng() % model.chars.size();
      model.erase(t, at, std::min<size_t>(1 + rng() % 4, model.chars.size() - at));
    }
    if (step % 97 == 0) {
      uint64_t a = rng() % (model.chars.size() + 1);
      uint64_t b = a + rng() % (model.chars.size() + 1 - a);
      // Marks add anchors and no text, so the model is left alone. An empty range is skipped.
      if (b > a) t.mark(a, b, rng() % 2 ? "bold" : "link", rng() % 2 ? 0x84 : 0x80);
    }
    model.expect_same(t, step);
  }
  t.s.rope().check();
}

// An editor's session: typing at a cursor that seldom jumps, with
// backspaces and forward deletes around it, so that edits keep meeting the
// chunk the last one touched (its edges, its middle, all of it).
TEST(RichtextStateTest, TypingWithBackspacesMatchesAModel) {
  std::mt19937 rng(11);
  Typist t;
  CharModel model;
  size_t cursor = 0;
  for (int step = 0; step < 4000; ++step) {
    size_t n = model.chars.size();
    unsigned roll = rng() % 20;
    // A roll whose condition fails falls through: backspace at position 0 becomes a forward
    // delete, and at the end of the text a forward delete becomes typing. An empty text thus ends
    // up in the last branch, unless the roll is a jump.
    if (roll == 0 || cursor > n) {
      cursor = rng() % (n + 1);
    } else if (roll < 5 && cursor > 0) {
      size_t k = std::min<size_t>(cursor, 1 + rng() % 3);
      model.erase(t, cursor - k, k);
      // Backspace pulls the cursor back with the text; a forward delete leaves it in place.
      cursor -= k;
    } else if (roll < 7 && cursor < n) {
      model.erase(t, cursor, std::min<size_t>(n - cursor, 1 + rng() % 2));
    } else {
      TextPosKind kind = std::array{TextPosKind::Unicode, TextPosKind::Bytes, TextPosKind::Utf16}[rng() % 3];
      std::vector<std::string> typed{kAlphabet[rng() % 5]};
      model.insert(t, cursor, typed, kind);
      cursor += 1;
    }
    if (step % 211 == 0 && !model.chars.empty()) {
      uint64_t a = rng() % model.chars.size();
      t.mark(a, a + 1, "bold", 0x84);
    }
    model.expect_same(t, step);
  }
  t.s.rope().check();
}

}  // namespace
}  // namespace kelp
