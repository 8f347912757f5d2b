// The text handle, attached and detached: its edits and reads in every
// unit with their bounds, styles with their flags, cursors, and what the
// recorded ops and events say of each attached edit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/text_fixture.h"

namespace kelp {
namespace {

using K = KelpError::Kind;

// One byte, two, three, four (two UTF-16 units), one.
const std::string kMixed =
    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
    "b";  // a é € 😀 b
// Runs one set of edits and reads on attached and detached text handles, then looks at what only
// attached ones have: recorded ops, events, history and refusals. The parameterized fixture hands
// out either kind of handle, and where the two differ the test branches on its parameter. After
// attached edits the document is often moved to the empty version and back, so that the text
// rebuilt from the history is compared with the one the edits left. Tests that inspect ops read
// them from the open transaction, so setup edits are committed first wherever they would be
// counted too.
const char* const kBold = "bold";

KelpValue yes() { return KelpValue::from_bool(true); }

// The info bytes of the StyleStart ops in the open transaction.
std::vector<uint8_t> style_flags(KelpDocImpl& doc) {
  std::vector<uint8_t> out;
  (void)doc.with_txn([&](Transaction& t) -> Result<void> {
    for (const Op& op : t.local_ops()) {
      const StoredListOp* l = op.content.as_list();
      // Ops on maps have no list part, so the pointer is tested before the style is asked for. The
      // end of a style is another op and adds no byte, which gives one byte per mark or unmark.
      if (const auto* s = l ? l->get<StoredListOp::StyleStart>() : nullptr) out.push_back(s->info);
    }
    return {};
  });
  return out;
}

KelpValue span(const std::string& text, std::optional<KelpValueMap> attrs = std::nullopt) {
  KelpValueMap m{{"insert", KelpValue::from_text(text)}};
  // The key is left out altogether for a plain span; an empty map passed in would still add
  // "attributes" and not compare equal to one.
  if (attrs) m.emplace("attributes", KelpValue::from_map(std::move(*attrs)));
  return KelpValue::from_map(std::move(m));
}

KelpValue spans(std::vector<KelpValue> items) { return KelpValue::from_list(std::move(items)); }

// Each case runs on a fresh handle of both kinds.
class TextHandlerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool attached() const { return GetParam(); }
  // An attached handle is the fixture's own root text, so two calls give the same text; a detached
  // one is new and empty on each call.
  TextHandler make() { return attached() ? f_.attached : TextHandler::new_detached(); }
  // A fresh fixture and handle holding `text`.
  TextHandler fresh(const std::string& text) {
    // Replaced before the handle is made, as the attached handle has to come from the new
    // document. Handles from an earlier call do not follow to it.
    f_ = TextFixture();
    TextHandler t = make();
    // A non-fatal check, since the fatal kind cannot be used in a function that returns a value.
    EXPECT_TRUE(t.insert(0, text, TextUnit::Unicode).ok());
    return t;
  }
  // After attached edits: a calculation from the history agrees with them.
  void check_history() {
    // A detached text has no history to rebuild from. For an attached one it is the root text "t"
    // that is looked at, whichever handle the test last used.
    if (attached()) expect_history_gives_the_text(f_.doc, f_.attached);
  }

  // Exists for detached runs too, where no edit reaches its document.
  TextFixture f_;
};

struct EditCase {
  const char* name;
  enum Op { Insert, Delete, Splice } op;
  TextUnit unit;
  // Counted in the case's unit, as is the length; the expected text and the removed part are not
  // tied to a unit.
  uint64_t pos;
  uint64_t len;  // delete and splice
  std::string text;
  std::optional<std::string> want;  // none: the error below
  K error = K::OutOfBound;
  // A detached delete past the end changes nothing and succeeds.
  bool detached_no_effect = false;
  std::string removed = "";  // splice
};

TEST_P(TextHandlerTest, EditsInEveryUnit) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  // Where each character of the sample starts: in bytes 0, 1, 3, 6 and 10 with the end at 11; in
  // UTF-16 units 0, 1, 2, 3 and 5 with the end at 6; in characters 0 to 4 with the end at 5. There
  // are no styles, so entities count like characters. Position 1 plus the largest length wraps
  // round to 0, and must still count as past the end. A deletion of length 0 succeeds even at 100,
  // because there is nothing to look up.
  const EditCase cases[] = {
      {"bytes front", EditCase::Insert, TextUnit::Bytes, 0, 0, "X", "Xa" + e_acute + euro + grin + "b"},
      {"bytes after a", EditCase::Insert, TextUnit::Bytes, 1, 0, "X", "aX" + e_acute + euro + grin + "b"},
      {"bytes inside é", EditCase::Insert, TextUnit::Bytes, 2, 0, "X", std::nullopt, K::UTF8InUnicodeCodePoint},
      {"bytes before 😀", EditCase::Insert, TextUnit::Bytes, 6, 0, "X", "a" + e_acute + euro + "X" + grin + "b"},
      {"bytes inside 😀", EditCase::Insert, TextUnit::Bytes, 8, 0, "X", std::nullopt, K::UTF8InUnicodeCodePoint},
      {"bytes end", EditCase::Insert, TextUnit::Bytes, 11, 0, "X", kMixed + "X"},
      {"bytes past the end", EditCase::Insert, TextUnit::Bytes, 12, 0, "X", std::nullopt},
      {"utf16 before 😀", EditCase::Insert, TextUnit::Utf16, 3, 0, "X", "a" + e_acute + euro + "X" + grin + "b"},
      {"utf16 between the halves", EditCase::Insert, TextUnit::Utf16, 4, 0, "X", std::nullopt,
       K::UTF16InUnicodeCodePoint},
      {"utf16 after 😀", EditCase::Insert, TextUnit::Utf16, 5, 0, "X", "a" + e_acute + euro + grin + "Xb"},
      {"utf16 past the end", EditCase::Insert, TextUnit::Utf16, 7, 0, "X", std::nullopt},
      {"unicode after 😀", EditCase::Insert, TextUnit::Unicode, 4, 0, "Y" + e_acute,
       "a" + e_acute + euro + grin + "Y" + e_acute + "b"},
      {"unicode past the end", EditCase::Insert, TextUnit::Unicode, 6, 0, "X", std::nullopt},
      {"event after é", EditCase::Insert, TextUnit::Event, 2, 0, "X", "a" + e_acute + "X" + euro + grin + "b"},
      {"entity end", EditCase::Insert, TextUnit::Entity, 5, 0, "X", kMixed + "X"},
      {"entity past the end", EditCase::Insert, TextUnit::Entity, 6, 0, "X", std::nullopt},
      {"invalid UTF-8", EditCase::Insert, TextUnit::Unicode, 0, 0, "\xC3", std::nullopt, K::ArgErr},

      {"bytes é and €", EditCase::Delete, TextUnit::Bytes, 1, 5, "", "a" + grin + "b"},
      {"bytes ending inside é", EditCase::Delete, TextUnit::Bytes, 1, 1, "", std::nullopt, K::UTF8InUnicodeCodePoint},
      {"bytes 😀", EditCase::Delete, TextUnit::Bytes, 6, 4, "", "a" + e_acute + euro + "b"},
      {"bytes past the end", EditCase::Delete, TextUnit::Bytes, 10, 2, "", std::nullopt, K::OutOfBound, true},
      {"utf16 😀", EditCase::Delete, TextUnit::Utf16, 3, 2, "", "a" + e_acute + euro + "b"},
      {"utf16 half of 😀", EditCase::Delete, TextUnit::Utf16, 3, 1, "", std::nullopt, K::UTF16InUnicodeCodePoint},
      {"utf16 wrapping length", EditCase::Delete, TextUnit::Utf16, 1, UINT64_MAX, "", std::nullopt, K::OutOfBound,
       true},
      {"unicode all", EditCase::Delete, TextUnit::Unicode, 0, 5, "", ""},
      {"nothing, far away", EditCase::Delete, TextUnit::Unicode, 100, 0, "", kMixed},
      {"entity middle", EditCase::Delete, TextUnit::Entity, 1, 3, "", "ab"},
      {"entity past the end", EditCase::Delete, TextUnit::Entity, 4, 2, "", std::nullopt, K::OutOfBound, true},

      {"splice unicode", EditCase::Splice, TextUnit::Unicode, 1, 2, "ZZ", "aZZ" + grin + "b", K::OutOfBound, false,
       e_acute + euro},
      {"splice bytes to nothing", EditCase::Splice, TextUnit::Bytes, 1, 2, "", "a" + euro + grin + "b", K::OutOfBound,
       false, e_acute},
      {"splice past the end", EditCase::Splice, TextUnit::Unicode, 4, 2, "Z", std::nullopt},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh text per case, since the positions in the table hold only for the unedited sample.
    TextHandler t = fresh(kMixed);
    Result<void> r;
    std::string removed;
    if (c.op == EditCase::Insert) {
      r = t.insert(c.pos, c.text, c.unit);
    } else if (c.op == EditCase::Delete) {
      r = t.delete_(c.pos, c.len, c.unit);
    } else {
      Result<std::string> s = t.splice(c.pos, c.len, c.text, c.unit);
      if (s.ok()) removed = *s;
      // Brings the splice to the same result type as the other edits; the text it removed has been
      // kept apart.
      r = s.ok() ? Result<void>() : Result<void>(s.error());
    }
    std::optional<std::string> want = c.want;
    // The one difference between the kinds in this table: where an attached deletion past the end
    // fails, the detached one reports success and leaves the sample as it was. A splice past the
    // end fails for both.
    if (!attached() && c.detached_no_effect) want = kMixed;
    if (!want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.error) << r.error().to_string();
      // A refused edit must leave nothing behind, and a splice in particular must not delete
      // before it finds its range too long.
      EXPECT_EQ(t.to_string(), kMixed);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(t.to_string(), *want);
    // Inserts and deletes leave this empty, like the default in their cases, so the one comparison
    // serves all three kinds.
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(t.len_unicode(), text_chars(*want).size());
    check_history();
  }
}

TEST_P(TextHandlerTest, OutOfBoundReportsTheRangeEndAndTheUnicodeLength) {
  TextHandler t = fresh(kMixed);
  Result<void> r = t.delete_(10, 2, TextUnit::Bytes);
  if (!attached()) {
    EXPECT_TRUE(r.ok());
    return;
  }
  ASSERT_FALSE(r.ok());
  // The position reported is the end of the range, 10 + 2 = 12, in the unit asked for. The length
  // is 5 characters and not the 11 bytes of the text.
  EXPECT_EQ(r.error().pos(), 12u);
  EXPECT_EQ(r.error().len(), 5u);
  // Searching backwards from offset 0 can match only at the very start, so this tests a prefix;
  // what follows "Position: " is left open.
  EXPECT_EQ(r.error().to_string().rfind("Index out of bound. The given pos is 12, but the length is 5. Position: ", 0),
            0u);
}

TEST_P(TextHandlerTest, EmptyInserts) {
  TextHandler t = fresh("ab");
  uint32_t before = f_.pending();
  // Attached, nothing is checked; detached, the position is.
  Result<void> r = t.insert(100, "", TextUnit::Unicode);
  // Position 100 lies far outside "ab", so the two kinds answer differently: success when
  // attached, an error when detached.
  EXPECT_EQ(r.ok(), attached());
  EXPECT_TRUE(t.insert(1, "", TextUnit::Unicode).ok());
  EXPECT_EQ(t.to_string(), "ab");
  // Even the successful empty inserts add no op to the transaction.
  EXPECT_EQ(f_.pending(), before);
}

struct ReadCase {
  const char* name;
  // Turns whatever it reads into text, so that lengths, slices, characters and error kinds fit in
  // one table.
  std::function<std::string(const TextHandler&)> read;
  std::string want;
};

// A read's answer or its error kind, as text.
template <typename T>
std::string shown(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  // Callers have to name T, because it cannot be deduced from a lambda passed as a std::function.
  return r.ok() ? show(*r) : std::string("error ") + std::to_string(static_cast<int>(r.error().kind()));
}

// Has to spell an error exactly as the helper above does, since the two are compared as strings.
std::string err(K k) { return "error " + std::to_string(static_cast<int>(k)); }

TEST_P(TextHandlerTest, ReadsInEveryUnit) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  auto slice = [](uint64_t a, uint64_t b, TextUnit u) {
    // Captures by value, because the returned reader runs long after the call that made it has
    // ended.
    return [=](const TextHandler& t) {
      return shown<std::string>(t.slice(a, b, u), [](const std::string& s) { return s; });
    };
  };
  auto char_at = [](uint64_t p, TextUnit u) {
    return [=](const TextHandler& t) {
      return shown<char32_t>(t.char_at(p, u), [](const char32_t& c) { return std::to_string(c); });
    };
  };
  auto convert = [](uint64_t i, TextUnit from, TextUnit to) {
    return [=](const TextHandler& t) {
      std::optional<uint64_t> p = t.convert_pos(i, from, to);
      return p ? std::to_string(*p) : std::string("none");
    };
  };
  // The bounds are not applied evenly, and the table pins that down. A slice of equal ends is
  // empty even at 9, past the end, while a character at the length is an error. Converting a
  // position to its own unit gives it back unchecked, so 100 stays 100, but a conversion to
  // another unit gives none past the end or inside a character. Between entities and another unit
  // there is no conversion at all, not even for 0.
  const ReadCase cases[] = {
      {"lengths",
       [](const TextHandler& t) {
         return std::to_string(t.len_utf8()) + " " + std::to_string(t.len_unicode()) + " " +
                std::to_string(t.len_utf16()) + " " + std::to_string(t.len_event()) + " " +
                std::to_string(t.len_in_unit(TextUnit::Entity));
       },
       "11 5 6 5 5"},
      {"slice unicode", slice(1, 3, TextUnit::Unicode), e_acute + euro},
      {"slice bytes", slice(1, 6, TextUnit::Bytes), e_acute + euro},
      {"slice utf16", slice(3, 5, TextUnit::Utf16), grin},
      {"slice of nothing", slice(2, 2, TextUnit::Unicode), ""},
      {"slice of nothing past the end", slice(9, 9, TextUnit::Unicode), ""},
      {"slice backwards", slice(3, 2, TextUnit::Unicode), err(K::EndIndexLessThanStartIndex)},
      {"slice past the end", slice(0, 6, TextUnit::Unicode), err(K::OutOfBound)},
      {"slice into é", slice(1, 2, TextUnit::Bytes), err(K::UTF8InUnicodeCodePoint)},
      {"char 😀", char_at(3, TextUnit::Unicode), std::to_string(0x1F600)},
      {"char after 😀 in utf16", char_at(5, TextUnit::Utf16), std::to_string('b')},
      {"char é in bytes", char_at(1, TextUnit::Bytes), std::to_string(0xE9)},
      {"char at the length", char_at(5, TextUnit::Unicode), err(K::OutOfBound)},
      {"char inside é", char_at(2, TextUnit::Bytes), err(K::UTF8InUnicodeCodePoint)},
      {"unicode to bytes", convert(3, TextUnit::Unicode, TextUnit::Bytes), "6"},
      {"unicode to utf16", convert(4, TextUnit::Unicode, TextUnit::Utf16), "5"},
      {"end to bytes", convert(5, TextUnit::Unicode, TextUnit::Bytes), "11"},
      {"bytes to unicode", convert(6, TextUnit::Bytes, TextUnit::Unicode), "3"},
      {"utf16 to bytes", convert(5, TextUnit::Utf16, TextUnit::Bytes), "10"},
      {"event to utf16", convert(4, TextUnit::Event, TextUnit::Utf16), "5"},
      {"inside é", convert(2, TextUnit::Bytes, TextUnit::Unicode), "none"},
      {"inside 😀", convert(4, TextUnit::Utf16, TextUnit::Unicode), "none"},
      {"past the end", convert(6, TextUnit::Unicode, TextUnit::Bytes), "none"},
      {"same unit past the end", convert(100, TextUnit::Utf16, TextUnit::Utf16), "100"},
      {"entity to entity", convert(100, TextUnit::Entity, TextUnit::Entity), "100"},
      {"from entity", convert(0, TextUnit::Entity, TextUnit::Unicode), "none"},
      {"to entity", convert(0, TextUnit::Unicode, TextUnit::Entity), "none"},
  };
  TextHandler t = fresh(kMixed);
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(t), c.want) << c.name;
  // A space, then b: index 3 in Unicode is byte 4.
  TextHandler u = fresh("a\xC3\xA9 b");
  EXPECT_EQ(u.convert_pos(3, TextUnit::Unicode, TextUnit::Bytes), 4u);
  // The same holds for an empty text: equal ends beyond it give an empty slice and no error.
  EXPECT_EQ(TextHandler::new_detached().slice(2, 2, TextUnit::Unicode).value(), "");
}

TEST_P(TextHandlerTest, StylesSetAndRemoved) {
  TextHandler t = fresh("abcd");
  // Runs one edit and checks how many ops it added. The count is compared only for the attached
  // kind; a detached edit just has to succeed.
  auto pending_after = [&](const std::function<Result<void>()>& edit, uint32_t ops) {
    uint32_t before = f_.pending();
    Result<void> r = edit();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (attached()) EXPECT_EQ(f_.pending(), before + ops);
  };
  // A style is recorded as two ops, its start and its end.
  pending_after([&] { return t.mark(1, 3, kBold, yes(), TextUnit::Unicode); }, 2);
  EXPECT_EQ(t.get_richtext_value(), spans({span("a"), span("bc", KelpValueMap{{"bold", yes()}}), span("d")}));
  // The same value again, and removing a key no style covers, record nothing.
  pending_after([&] { return t.mark(1, 3, kBold, yes(), TextUnit::Unicode); }, 0);
  pending_after([&] { return t.unmark(0, 4, "italic", TextUnit::Unicode); }, 0);
  // Removing is recorded like marking, as a style of its own over the range. It adds to the
  // earlier bold and does not shorten it.
  pending_after([&] { return t.unmark(1, 2, kBold, TextUnit::Unicode); }, 2);
  // "b" is still under the old bold, but with the removal on top it has no attributes to show, so
  // it joins "a" in one plain span.
  EXPECT_EQ(t.get_richtext_value(), spans({span("ab"), span("c", KelpValueMap{{"bold", yes()}}), span("d")}));
  EXPECT_EQ(t.to_string(), "abcd");
  // Four characters and four anchors: one pair for the bold and one for its removal. The two edits
  // that recorded nothing added no anchors.
  EXPECT_EQ(t.len_in_unit(TextUnit::Entity), 8u);

  struct Refusal {
    const char* name;
    uint64_t start, end;
    const char* key;
    K kind;
  };
  // Each refusal fails for one reason only; the last has a good range, so that the missing
  // configuration is what it meets.
  const Refusal refusals[] = {
      {"empty range", 2, 2, kBold, K::ArgErr},
      {"backwards", 3, 1, kBold, K::ArgErr},
      {"past the end", 3, 5, kBold, K::OutOfBound},
      {"no configuration", 0, 1, "color", K::StyleConfigMissing},
  };
  for (const Refusal& r : refusals) {
    Result<void> m = t.mark(r.start, r.end, r.key, yes(), TextUnit::Unicode);
    ASSERT_FALSE(m.ok()) << r.name;
    EXPECT_EQ(m.error().kind(), r.kind) << r.name;
  }
  // The range comes first, even on an empty text.
  TextHandler empty = make();
  // The fixture's text already holds "abcd", so the attached kind takes another root of the same
  // document to have an empty one.
  if (attached()) empty = TextHandler::new_attached(ContainerID::new_root("e", ContainerType::Text), f_.doc);
  // Two different errors from one empty text: equal ends are refused as an argument before the
  // length is looked at, and only a proper range gets as far as the bounds.
  EXPECT_EQ(empty.mark(1, 1, kBold, yes(), TextUnit::Unicode).error().kind(), K::ArgErr);
  EXPECT_EQ(empty.mark(0, 1, kBold, yes(), TextUnit::Unicode).error().kind(), K::OutOfBound);
  check_history();
}

TEST_P(TextHandlerTest, TypedTextTakesTheStylesThatExpandOverIt) {
  TextHandler t = fresh("abc");
  ASSERT_TRUE(t.mark(1, 2, kBold, yes(), TextUnit::Unicode).ok());                       // expands after
  ASSERT_TRUE(t.mark(1, 2, "link", KelpValue::from_text("u"), TextUnit::Unicode).ok());  // expands neither way
  // Goes in right behind "b", where the bold spreads to it and the link does not. It comes before
  // the insert at 1, which would have moved that place to 3.
  ASSERT_TRUE(t.insert(2, "X", TextUnit::Unicode).ok());
  // Goes in right in front of "b", where neither style reaches back, so Y joins the plain "a".
  ASSERT_TRUE(t.insert(1, "Y", TextUnit::Unicode).ok());
  KelpValueMap both{{"bold", yes()}, {"link", KelpValue::from_text("u")}};
  EXPECT_EQ(t.get_richtext_value(),
            spans({span("aY"), span("b", both), span("X", KelpValueMap{{"bold", yes()}}), span("c")}));
  check_history();
}

TEST_P(TextHandlerTest, ClearKeepsTheAnchors) {
  TextHandler t = fresh("abc");
  ASSERT_TRUE(t.mark(0, 2, kBold, yes(), TextUnit::Unicode).ok());
  ASSERT_TRUE(t.clear().ok());
  EXPECT_EQ(t.to_string(), "");
  EXPECT_EQ(t.len_unicode(), 0u);
  // Two anchors are left: not empty.
  EXPECT_EQ(t.len_in_unit(TextUnit::Entity), 2u);
  // Emptiness is judged by entities, so a text can have length 0 in characters and still not be
  // empty.
  EXPECT_FALSE(t.is_empty());
  // Anchors with no characters between them give no span at all, not an empty one.
  EXPECT_EQ(t.get_richtext_value(), spans({}));
  check_history();
}

TEST_P(TextHandlerTest, Cursors) {
  TextHandler t = make();
  std::optional<Cursor> c = t.get_cursor(0, Side::Middle);
  if (!attached()) {
    EXPECT_FALSE(c.has_value());
    return;
  }
  ASSERT_TRUE(c.has_value());
  // With no character to hold on to, the cursor has no id. A Middle side asked for at 0 comes back
  // as Left, while Right is kept, as the next line shows.
  EXPECT_EQ(*c, (Cursor{std::nullopt, t.id(), Side::Left, 0}));
  EXPECT_EQ(t.get_cursor(0, Side::Right)->side, Side::Right);
  ASSERT_TRUE(t.insert(0, kMixed, TextUnit::Unicode).ok());
  // At the end there is again no character to name, and the side becomes Right whatever was asked.
  EXPECT_EQ(t.get_cursor(5, Side::Left), (Cursor{std::nullopt, t.id(), Side::Right, 5}));
  // A position past the end is drawn back to it: 9 becomes 5.
  EXPECT_EQ(t.get_cursor(9, Side::Middle), (Cursor{std::nullopt, t.id(), Side::Right, 5}));
  // The character's own id: peer 7, counter of its place in the insert.
  EXPECT_EQ(t.get_cursor(3, Side::Left), (Cursor{ID{7, 3}, t.id(), Side::Left, 3}));
  // The id and the position are in different measures. UTF-16 index 5 is "b", the fifth character,
  // with counter 4, while the cursor keeps the 5 it was asked with. In the line below byte 6 is
  // the emoji, counter 3, and the 6 is kept.
  EXPECT_EQ(t.get_cursor_with_unit(5, Side::Middle, TextUnit::Utf16), (Cursor{ID{7, 4}, t.id(), Side::Middle, 5}));
  EXPECT_EQ(t.get_cursor_with_unit(6, Side::Middle, TextUnit::Bytes), (Cursor{ID{7, 3}, t.id(), Side::Middle, 6}));
}

// The parameter true selects the attached handle; the names make clear in a failure which kind it
// was.
INSTANTIATE_TEST_SUITE_P(AttachedAndDetached, TextHandlerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Attached" : "Detached"; });

// ---- Attached only: what the ops and events carry. ----

TEST(AttachedTextTest, StyleFlagsFollowTheConfiguration) {
  struct Case {
    const char* key;
    bool removal;
    uint8_t flag;
  };
  // A removal spreads the other way from its style: a key that expands on neither side (0x80) is
  // removed with both (0x86), and one that expands on both is removed with neither. Expanding
  // after only (0x84) stays the same. "comment:1" keeps 0x80 although the default is Both, so the
  // default does not override the key's own configuration.
  const Case cases[] = {
      {"bold", false, 0x84},      {"bold", true, 0x84},      {"link", false, 0x80},   {"link", true, 0x86},
      {"comment:1", false, 0x80}, {"comment:1", true, 0x86}, {"strike", false, 0x86},  // the default below: Both
      {"strike", true, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.removal ? " removed" : ""));
    TextFixture f;
    f.doc.set_default_text_style(StyleConfig{ExpandType::Both});
    ASSERT_TRUE(f.attached.insert(0, "abc", TextUnit::Unicode).ok());
    if (c.removal) {
      // A removal needs a style to remove, as one over uncovered text records nothing. The commit
      // then takes the mark's own flag out of the transaction, leaving only the removal's.
      ASSERT_TRUE(f.attached.mark(0, 3, c.key, yes(), TextUnit::Unicode).ok());
      f.doc.commit();
      ASSERT_TRUE(f.attached.unmark(1, 2, c.key, TextUnit::Unicode).ok());
    } else {
      ASSERT_TRUE(f.attached.mark(1, 2, c.key, yes(), TextUnit::Unicode).ok());
    }
    EXPECT_EQ(style_flags(f.doc), std::vector<uint8_t>{c.flag});
  }
}

TEST(AttachedTextTest, EventsDescribeEveryEdit) {
  TextFixture f;
  // Made before the first edit, because it replays onto an empty string: an event missed at the
  // start would shift the rest.
  TextEventMirror mirror(f.doc);
  TextHandler& t = f.attached;
  // The order matters, as each position is meant for the text the edits before it left. The insert
  // at byte 6 gives "aé€XY😀b"; deleting four UTF-16 units from 1 takes é, €, X and Y and leaves
  // "a😀b"; the insert at entity 0 puts another emoji in front.
  const std::function<Result<void>()> edits[] = {
      [&] { return t.insert(0, kMixed, TextUnit::Unicode); },
      [&] { return t.mark(1, 4, kBold, yes(), TextUnit::Unicode); },
      [&] { return t.insert(6, "XY", TextUnit::Bytes); },  // inside the bold, after €
      [&] { return t.delete_(1, 4, TextUnit::Utf16); },    // across the anchors
      [&] { return t.insert(0, "\xF0\x9F\x98\x80", TextUnit::Entity); },
      [&] { return t.delete_(2, 2, TextUnit::Entity); },
      [&] { return t.clear(); },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    SCOPED_TRACE(i);
    Result<void> r = edits[i]();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The mirror follows events of commits, so the edit has to be committed before the two texts
    // are compared.
    f.doc.commit();
    EXPECT_EQ(mirror.text(), t.to_string());
  }
  expect_history_gives_the_text(f.doc, t);
}

TEST(AttachedTextTest, DeletesAcrossRunsOfTwoPeersGoLastRunFirst) {
  TextFixture f;
  TextHandler& t = f.attached;
  ASSERT_TRUE(t.insert(0, "abcd", TextUnit::Unicode).ok());
  f.doc.commit();
  // Switched between two commits, so "abcd" has ids of peer 7 and "XY" ids of peer 8. The text is
  // then "abXYcd", and a range across the seam meets ids that do not run on from each other.
  ASSERT_TRUE(f.doc.set_peer_id(8).ok());
  ASSERT_TRUE(t.insert(2, "XY", TextUnit::Unicode).ok());
  f.doc.commit();
  ASSERT_TRUE(t.delete_(1, 4, TextUnit::Unicode).ok());  // b, X, Y, c: three runs
  std::vector<std::pair<int64_t, int64_t>> spans;
  (void)f.doc.with_txn([&](Transaction& txn) -> Result<void> {
    for (const Op& op : txn.local_ops()) {
      // The list part is used without a test because this transaction holds edits of the text
      // alone.
      const auto* d = op.content.as_list()->get<StoredListOp::Delete>();
      if (d) spans.emplace_back(d->span.pos, d->span.signed_len);
    }
    return {};
  });
  // c (peer 7) at 4, then XY (peer 8) at 2, then b at 1; the runs may fold.
  int64_t total = 0;
  // A span deleted backwards has a negative length, so the sizes are added without their sign; the
  // sum is 4 however the runs are joined.
  for (auto [pos, len] : spans) total += len < 0 ? -len : len;
  EXPECT_EQ(total, 4);
  EXPECT_EQ(t.to_string(), "ad");
  expect_history_gives_the_text(f.doc, t);
}

TEST(AttachedTextTest, VersionIdCountsEditsAndMisuseIsRefused) {
  TextFixture f;
  EXPECT_EQ(f.attached.version_id(), 0u);
  ASSERT_TRUE(f.attached.insert(0, "ab", TextUnit::Unicode).ok());
  // One insert of two characters raises the version by one, not by two; a detached text has no
  // version.
  EXPECT_EQ(f.attached.version_id(), 1u);
  EXPECT_FALSE(TextHandler::new_detached().version_id().has_value());

  TextHandler d = TextHandler::new_detached();
  std::optional<Result<void>> misuse;
  (void)f.doc.with_txn([&](Transaction& txn) -> Result<void> {
    EXPECT_EQ(d.insert_with_txn(txn, 0, "x", nullptr, TextUnit::Unicode).error().kind(), K::MisuseDetachedContainer);
    // The range is checked before the kind of handle: on the empty text the deletion fails as out
    // of bound.
    EXPECT_EQ(d.delete_with_txn(txn, 0, 1, TextUnit::Unicode).error().kind(), K::OutOfBound);
    EXPECT_EQ(d.mark_with_txn(txn, 0, 1, kBold, yes(), TextUnit::Unicode).error().kind(), K::MisuseDetachedContainer);
    return {};
  });
  // Gives the deletion a valid range, so that the check behind the bounds, the one for a detached
  // handle, can show.
  ASSERT_TRUE(d.insert(0, "x", TextUnit::Unicode).ok());
  (void)f.doc.with_txn([&](Transaction& txn) -> Result<void> {
    EXPECT_EQ(d.delete_with_txn(txn, 0, 1, TextUnit::Unicode).error().kind(), K::MisuseDetachedContainer);
    return {};
  });
  // Refused even without any item, so the answer does not depend on what the delta holds.
  EXPECT_EQ(d.apply_delta({}).error().kind(), K::NotImplemented);
}

// Typed a character at a time, one commit each, so the characters have the
// counters 0, 1, ... of peer 7; a deletion's op names the first it removes.
TEST(AttachedTextTest, DeletesWhileTypingRecordTheIdOfTheFirstCharacterRemoved) {
  const std::vector<std::string> ascii{"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> mixed{"a", "\xC3\xA9", "b", "\xE2\x82\xAC", "c"};
  struct Case {
    const char* name;
    // A reference to one of the two lists above, which therefore have to outlive the table.
    const std::vector<std::string>& typed;
    uint64_t pos, len;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"backspace at the end", ascii, 5, 1, "abcde"},
      {"two at the end", ascii, 4, 2, "abcd"},
      {"forward delete at the start", ascii, 0, 1, "bcdef"},
      {"two at the start", ascii, 0, 2, "cdef"},
      {"inside", ascii, 2, 2, "abef"},
      {"all of it", ascii, 0, 6, ""},
      {"non-ASCII at the end", mixed, 3, 2,
       "a\xC3\xA9"
       "b"},
      {"non-ASCII inside", mixed, 1, 1,
       "ab\xE2\x82\xAC"
       "c"},
  };
  for (const Case& c : cases) {
    TextFixture f;
    TextHandler& t = f.attached;
    // Every entry is a single character, so its index is also the Unicode position to type it at,
    // however many bytes it has.
    for (size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(t.insert(i, c.typed[i], TextUnit::Unicode).ok()) << c.name;
      f.doc.commit();
    }
    ASSERT_TRUE(t.delete_(c.pos, c.len, TextUnit::Unicode).ok()) << c.name;
    std::vector<DeleteSpanWithId> dels;
    (void)f.doc.with_txn([&](Transaction& txn) -> Result<void> {
      for (const Op& op : txn.local_ops()) {
        if (const auto* d = op.content.as_list()->get<StoredListOp::Delete>()) dels.push_back(*d);
      }
      return {};
    });
    // Characters typed in separate commits are still removed by one op, since their ids follow on
    // from each other.
    ASSERT_EQ(dels.size(), 1u) << c.name;
    // Holds because each character's counter equals its place. For the case "inside", position 2
    // and length 2, the op names counter 2, starts at 2 and covers 2 characters. In the non-ASCII
    // text the numbers count characters too, so € is one and not three.
    EXPECT_EQ(dels[0].id_start, (ID{7, static_cast<Counter>(c.pos)})) << c.name;
    EXPECT_EQ(dels[0].span.start(), static_cast<int64_t>(c.pos)) << c.name;
    EXPECT_EQ(dels[0].span.atom_len(), c.len) << c.name;
    EXPECT_EQ(t.to_string(), c.want) << c.name;
    expect_history_gives_the_text(f.doc, t);
  }
}

// Typing on at the end of a chunk joins it only when the new characters'
// ids and Lamport times follow on from it: a peer's edit merged in between
// (one that puts no text in the arena) moves the Lamport times on, and the
// state (its snapshot) must keep them as the history gives them.
TEST(AttachedTextTest, TypingOnAfterAMergeKeepsTheLamportTimesOfTheHistory) {
  struct Case {
    const char* name;
    std::function<Result<void>(KelpDocImpl&)> peer_edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a map write", [](KelpDocImpl& d) { return d.get_map("m").insert("k", KelpValue::from_i64(1)); }, "abc"},
      {"a deletion in the text", [](KelpDocImpl& d) { return d.get_text("t").delete_(0, 1, TextUnit::Unicode); }, "bc"},
  };
  for (const Case& c : cases) {
    TextFixture f;
    TextHandler& t = f.attached;
    ASSERT_TRUE(t.insert(0, "a", TextUnit::Unicode).ok());
    ASSERT_TRUE(t.insert(1, "b", TextUnit::Unicode).ok());
    f.doc.commit();
    KelpDocImpl other = KelpDocImpl::create();
    ASSERT_TRUE(other.set_peer_id(8).ok());
    // The peer starts from the whole history so far, so its edit comes after "a" and "b" in the
    // order of the ops, not beside them.
    ASSERT_TRUE(other.import(*f.doc.export_(ExportMode::snapshot())).ok());
    other.start_auto_commit();
    ASSERT_TRUE(c.peer_edit(other).ok()) << c.name;
    other.commit();
    // Only the ops this document lacks are asked for, by its own version vector.
    ASSERT_TRUE(f.doc.import(*other.export_(ExportMode::updates(f.doc.oplog_vv()))).ok()) << c.name;
    // The end is read anew, because the merge may have moved it: 2 after the map write, 1 after
    // the deletion. The new character's counter follows on from that of "b", but its Lamport time
    // comes after the peer's op, so the two may not be joined as one run.
    ASSERT_TRUE(t.insert(t.len_unicode(), "c", TextUnit::Unicode).ok()) << c.name;
    f.doc.commit();
    auto typed = f.doc.export_(ExportMode::snapshot());
    ASSERT_TRUE(typed.ok());
    // Going to the empty version and back makes the document work its state out from the history,
    // in place of the one typing built up.
    ASSERT_TRUE(f.doc.checkout(Frontiers()).ok());
    ASSERT_TRUE(f.doc.checkout_to_latest().ok());
    auto rebuilt = f.doc.export_(ExportMode::snapshot());
    ASSERT_TRUE(rebuilt.ok());
    // The exported bytes are compared, not just the texts: a wrong Lamport time would leave the
    // text as it should be and show only here.
    EXPECT_EQ(*typed, *rebuilt) << c.name;
    EXPECT_EQ(t.to_string(), c.want) << c.name;
  }
}

TEST(AttachedTextTest, DeletedTextRefusesEditsAndKeepsItsText) {
  TextFixture f;
  Result<Handler> h = f.root.insert_container("c", TextHandler::new_detached().to_handler());
  ASSERT_TRUE(h.ok());
  TextHandler child = *h->as_text();
  ASSERT_TRUE(child.insert(0, "abc", TextUnit::Unicode).ok());
  // The handle taken above outlives the entry in the map; the cases below go through it.
  ASSERT_TRUE(f.root.delete_("c").ok());
  // Counted after the deletion, which is itself an op of the open transaction.
  uint32_t before = f.pending();
  struct Case {
    const char* name;
    std::function<Result<void>()> edit;
  };
  // Appending, inserting inside, deleting a run and deleting by bytes are tried apart, so that no
  // one form of edit gets round the refusal.
  const std::vector<Case> cases = {
      {"insert typing on", [&] { return child.insert(3, "d", TextUnit::Unicode); }},
      {"insert inside", [&] { return child.insert(1, "xy", TextUnit::Unicode); }},
      {"delete in one run", [&] { return child.delete_(2, 1, TextUnit::Unicode); }},
      {"delete in bytes", [&] { return child.delete_(0, 1, TextUnit::Bytes); }},
  };
  for (const Case& c : cases) {
    Result<void> r = c.edit();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), K::ContainerDeleted) << c.name;
    EXPECT_EQ(child.to_string(), "abc") << c.name;
    // The refusal has to come before anything is recorded: an op left in the transaction would go
    // out with the next commit.
    EXPECT_EQ(f.pending(), before) << c.name;
  }
}

TEST(AttachedTextTest, ReadOnlyDocumentRefusesEditsButReads) {
  TextFixture f;
  make_read_only(f);
  // A fatal check inside the helper ends only the helper, so the test has to look for the failure
  // itself and stop.
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(f.attached.clear().error().kind(), K::AutoCommitNotStarted);
  EXPECT_EQ(f.attached.insert(0, "x", TextUnit::Unicode).error().kind(), K::AutoCommitNotStarted);
  // The text at the version checked out, without the "d" that was typed after it.
  EXPECT_EQ(f.attached.to_string(), "abc");
}

TEST(AttachedTextTest, DiagnoseAndDebugForms) {
  TextFixture f;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(f.attached.insert(0, "abc", TextUnit::Unicode).ok());
  f.attached.diagnose();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Only the line with the length is looked for, so the rest of the printed report may change
  // freely.
  EXPECT_NE(out.find("text_len: 3\n"), std::string::npos) << out;
  EXPECT_EQ(Handler(f.attached).debug_string(), "Text(TextHandler(" + f.attached.id().debug_string() + "))");
}

}  // namespace
}  // namespace kelp
