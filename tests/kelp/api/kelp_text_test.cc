// The public text handle: the units of its forwarding operations, texts in
// maps and as containers, its deltas and events, the default style, cursors
// and editors, and texts that travel by snapshot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"

namespace kelp {
namespace {

using K = KelpError::Kind;

KelpDoc doc_of(PeerID peer) {
  KelpDoc doc = KelpDoc::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

KelpValue yes() { return KelpValue::from_bool(true); }

// "aé😀b": 1, 2 and 4 bytes, the last two UTF-16 units.
const std::string kText =
    "a\xC3\xA9\xF0\x9F\x98\x80"
    "b";

// The parameter chooses between a text held by the document and a free-standing one, so the same
// steps have to hold for both.
class KelpTextUnitsTest : public ::testing::TestWithParam<bool> {
 protected:
  KelpTextUnitsTest() : doc_(doc_of(1)), text_(GetParam() ? doc_.get_text("t") : KelpText::create()) {}
  // Must stay above text_: members are initialised in declaration order, and the attached text is
  // obtained from doc_.
  KelpDoc doc_;
  KelpText text_;
};

TEST_P(KelpTextUnitsTest, EachOperationCountsInItsUnit) {
  struct Case {
    const char* name;
    std::function<Result<void>(const KelpText&)> edit;
    // A want equal to kText marks an edit that must be refused.
    std::string want;
  };
  // Where each character of kText starts: in Unicode 0, 1, 2, 3; in bytes 0, 1, 3, 7; in UTF-16 0,
  // 1, 2, 4. So the place after é is 2 in characters but 3 in bytes, and UTF-16 position 3 falls
  // between the two halves of 😀.
  const Case cases[] = {
      {"insert after é", [](const KelpText& t) { return t.insert(2, "X"); },
       "a\xC3\xA9X\xF0\x9F\x98\x80"
       "b"},
      {"insert_utf8 after é", [](const KelpText& t) { return t.insert_utf8(3, "X"); },
       "a\xC3\xA9X\xF0\x9F\x98\x80"
       "b"},
      {"insert_utf16 after 😀", [](const KelpText& t) { return t.insert_utf16(4, "X"); }, "a\xC3\xA9\xF0\x9F\x98\x80Xb"},
      {"delete é", [](const KelpText& t) { return t.delete_(1, 1); },
       "a\xF0\x9F\x98\x80"
       "b"},
      {"delete_utf8 😀", [](const KelpText& t) { return t.delete_utf8(3, 4); },
       "a\xC3\xA9"
       "b"},
      {"delete_utf16 😀", [](const KelpText& t) { return t.delete_utf16(2, 2); },
       "a\xC3\xA9"
       "b"},
      {"splice_utf16 over 😀", [](const KelpText& t) { return t.splice_utf16(2, 2, "Y"); }, "a\xC3\xA9Yb"},
      {"push_str", [](const KelpText& t) { return t.push_str("!"); }, kText + "!"},
      {"inside 😀 in UTF-16", [](const KelpText& t) { return t.insert_utf16(3, "X"); }, kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one text, so each begins by emptying it and putting kText back.
    ASSERT_TRUE(text_.delete_(0, text_.len_unicode()).ok());
    ASSERT_TRUE(text_.insert(0, kText).ok());
    Result<void> r = c.edit(text_);
    // An edit succeeds exactly when its case wants a changed text. The comparison after it also
    // shows that a refused edit leaves the text as it was.
    EXPECT_EQ(r.ok(), c.want != kText);
    EXPECT_EQ(text_.to_string(), c.want);
  }
  ASSERT_TRUE(text_.delete_(0, text_.len_unicode()).ok());
  ASSERT_TRUE(text_.insert(0, kText).ok());
  // Four characters; 1+2+4+1 = 8 bytes; 1+1+2+1 = 5 UTF-16 units.
  EXPECT_EQ(text_.len_unicode(), 4u);
  EXPECT_EQ(text_.len_utf8(), 8u);
  EXPECT_EQ(text_.len_utf16(), 5u);
  // The end is exclusive: characters 1 and 2 are é and 😀. In the UTF-16 slice below, units 2 and 3
  // are the two halves of 😀.
  EXPECT_EQ(text_.slice(1, 3).value(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text_.slice_utf16(2, 4).value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text_.char_at(2).value(), char32_t{0x1F600});
  // Three characters come before b, taking 1+1+2 = 4 UTF-16 units.
  EXPECT_EQ(text_.convert_pos(3, TextUnit::Unicode, TextUnit::Utf16), 4u);
  // splice returns what it removed, here the two characters from position 1, and leaves "-" in
  // their place.
  EXPECT_EQ(text_.splice(1, 2, "-").value(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text_.to_string(), "a-b");
  // The text is now the ASCII "a-b", so Unicode and UTF-16 positions coincide. Bold covers a,
  // italic covers "-b", and the unmark takes italic off b again, which leaves three runs with b
  // bare.
  ASSERT_TRUE(text_.mark_utf16(0, 1, "bold", yes()).ok());
  ASSERT_TRUE(text_.mark(1, 3, "italic", yes()).ok());
  ASSERT_TRUE(text_.unmark_utf16(2, 3, "italic").ok());
  std::vector<TextDelta> want = {TextDelta::insert("a", TextAttributes{{"bold", yes()}}),
                                 TextDelta::insert("-", TextAttributes{{"italic", yes()}}), TextDelta::insert("b")};
  EXPECT_EQ(text_.to_delta(), want);
  // Positions 0 to 2 end on a run boundary, so the slice is the first two runs whole.
  EXPECT_EQ(text_.slice_delta(0, 2, TextUnit::Unicode).value(), (std::vector<TextDelta>{want[0], want[1]}));
  // Both updates take the wanted final text and not a position; the result tells whether the diff
  // behind them finished.
  EXPECT_EQ(text_.update("a-c").value(), SequenceDiffResult::Ok);
  EXPECT_EQ(text_.update_by_line("x\ny").value(), SequenceDiffResult::Ok);
  EXPECT_EQ(text_.to_string(), "x\ny");
  EXPECT_FALSE(text_.is_empty());
}

// Bool() yields false and true, and the lambda gives each run a readable suffix in place of an
// index.
INSTANTIATE_TEST_SUITE_P(AttachedAndDetached, KelpTextUnitsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Attached" : "Detached"; });

TEST(KelpTextTest, TextsInMapsAndAsContainers) {
  KelpDoc doc = doc_of(7);
  KelpMap root = doc.get_map("root");
  KelpText detached = KelpText::create();
  // The same placeholder id that other detached containers have: counter 0 at the largest peer
  // number.
  EXPECT_EQ(detached.id(), ContainerID::new_normal(ID{UINT64_MAX, 0}, ContainerType::Text));
  ASSERT_TRUE(detached.insert(0, "hi").ok());
  ASSERT_TRUE(detached.mark(0, 1, "bold", yes()).ok());
  std::optional<KelpContainer> fresh = KelpContainer::new_detached(ContainerType(ContainerType::Text));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->kind(), KelpContainer::Kind::Text);
  // Converting to a handle of another kind gives an empty optional.
  EXPECT_FALSE(KelpMap::try_from_container(detached.to_container()).has_value());

  Result<KelpContainer> inserted = root.insert_container("note", detached.to_container());
  ASSERT_TRUE(inserted.ok());
  std::optional<KelpValueOrContainer> got = root.get("note");
  ASSERT_TRUE(got.has_value() && got->is_container());
  std::optional<KelpText> text = KelpText::try_from_container(got->container());
  ASSERT_TRUE(text.has_value());
  // The text and the bold mark made before the insertion are both present in the attached child.
  EXPECT_EQ(text->to_delta(), detached.to_delta());
  // The deep value of a text is its plain string; the bold mark does not show in it.
  EXPECT_EQ(got->get_deep_value().value(), KelpValue::from_text("hi"));
  EXPECT_EQ(doc.get_deep_value().value().as_map().at("root"),
            KelpValue::from_map(KelpValueMap{{"note", KelpValue::from_text("hi")}}));
  // get_text takes a container id as well as a root name, which is how a text nested in a map is
  // reached from the document.
  EXPECT_EQ(doc.get_text(text->id()).to_string(), "hi");
  EXPECT_EQ(got->container().debug_string(), "Text(" + text->debug_string() + ")");
}

TEST(KelpTextTest, ToDeltaOfTheRichtextValue) {
  KelpText t = KelpText::create();
  EXPECT_EQ(t.to_delta(), std::vector<TextDelta>{});
  struct Case {
    const char* name;
    std::vector<KelpValue> value;
    std::optional<std::vector<TextDelta>> want;  // none: refused
  };
  // Builds one chunk as a map with "insert" and, when attributes are given, "attributes", the
  // shape that text_delta_from_richtext_value reads.
  auto chunk = [](const char* text, std::optional<KelpValueMap> attrs) {
    KelpValueMap m{{"insert", KelpValue::from_text(text)}};
    if (attrs) m.emplace("attributes", KelpValue::from_map(KelpValueMap(*attrs)));
    return KelpValue::from_map(std::move(m));
  };
  // A chunk has to be a map and must have "insert"; "attributes" may be left out, but if present
  // it must be a map too. Breaking any of these refuses the whole value.
  const Case cases[] = {
      {"empty", {}, std::vector<TextDelta>{}},
      {"two chunks, the second styled",
       {chunk("a", std::nullopt), chunk("b", KelpValueMap{{"bold", yes()}})},
       std::vector<TextDelta>{TextDelta::insert("a"), TextDelta::insert("b", TextAttributes{{"bold", yes()}})}},
      {"not a map", {KelpValue::from_i64(1)}, std::nullopt},
      {"no insert", {KelpValue::from_map(KelpValueMap{})}, std::nullopt},
      {"attributes not a map",
       {KelpValue::from_map(KelpValueMap{{"insert", KelpValue::from_text("a")}, {"attributes", yes()}})},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::vector<TextDelta>> r = text_delta_from_richtext_value(c.value);
    // An ASSERT, since the branch below dereferences want whenever the conversion succeeded.
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), K::ArgErr) << c.name;
    }
  }
}

TEST(KelpTextTest, DefaultStyleCoversUnnamedKeys) {
  KelpDoc doc = doc_of(1);
  KelpText t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "abc").ok());
  // No style is configured for "color" and no default is set, so the mark is refused.
  EXPECT_EQ(t.mark(0, 1, "color", KelpValue::from_text("red")).error().kind(), K::StyleConfigMissing);
  doc.set_default_text_style(StyleConfig{ExpandType::After});
  ASSERT_TRUE(t.mark(0, 1, "color", KelpValue::from_text("red")).ok());
  // Setting nullopt takes the default away, and a key without its own style is refused again.
  doc.set_default_text_style(std::nullopt);
  EXPECT_EQ(t.mark(1, 2, "size", KelpValue::from_i64(3)).error().kind(), K::StyleConfigMissing);
}

TEST(KelpTextTest, EventsCarryTheTextChange) {
  KelpDoc doc = doc_of(1);
  KelpText t = doc.get_text("t");
  std::vector<EventDiff> seen;
  KelpSubscription sub = doc.subscribe_root([&](const DiffEvent& e) {
    // The diff is copied into the vector, so the checks after the callback do not depend on the
    // event still being there.
    for (const ContainerDiff& d : e.events) seen.push_back(d.diff);
  });
  ASSERT_TRUE(t.insert(0, "abc").ok());
  doc.commit();
  // The mark and the deletion share a commit and so reach the subscriber as one diff. Over "abc"
  // it removes a, then keeps b and c and adds bold to them.
  ASSERT_TRUE(t.mark(1, 3, "bold", yes()).ok());
  ASSERT_TRUE(t.delete_(0, 1).ok());
  doc.commit();
  ASSERT_EQ(seen.size(), 2u);
  // as_text gives a pointer that is dereferenced next, so a null one must stop the test here.
  ASSERT_NE(seen[0].as_text(), nullptr);
  EXPECT_EQ(*seen[0].as_text(), std::vector<TextDelta>{TextDelta::insert("abc")});
  EXPECT_EQ(*seen[1].as_text(),
            (std::vector<TextDelta>{TextDelta::del(1), TextDelta::retain(2, TextAttributes{{"bold", yes()}})}));
  EXPECT_EQ(seen[0].kind(), EventDiff::Kind::Text);
  EXPECT_EQ(seen[0].debug_string(), "Text([Insert { insert: \"abc\", attributes: None }])");
}

TEST(KelpTextTest, CursorsAndEditors) {
  KelpDoc a = doc_of(1);
  KelpText t = a.get_text("t");
  ASSERT_TRUE(t.insert(0, "ab").ok());
  // Changing the peer midway lets one document write as two: "ab" belongs to peer 1 and X to peer
  // 2, giving "aXb".
  ASSERT_TRUE(a.set_peer_id(2).ok());
  ASSERT_TRUE(t.insert(1, "X").ok());
  EXPECT_EQ(t.get_editor_at_unicode_pos(0), PeerID{1});
  EXPECT_EQ(t.get_editor_at_unicode_pos(1), PeerID{2});
  // Position 3 equals the length, so there is no character and no editor. A detached text, checked
  // below, reports none either.
  EXPECT_EQ(t.get_editor_at_unicode_pos(3), std::nullopt);
  EXPECT_EQ(KelpText::create().get_editor_at_unicode_pos(0), std::nullopt);

  // In "aXb" position 2 is b, so the cursor is tied to that character and not to the number 2.
  // After "__" goes in front, b is found at 4.
  std::optional<Cursor> on_b = t.get_cursor(2, Side::Left);
  ASSERT_TRUE(on_b.has_value());
  ASSERT_TRUE(t.insert(0, "__").ok());
  auto r = a.query_cursor_pos(*on_b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{4, Side::Left}));
  // Removes X and b from "__aXb". With its character gone, the cursor resolves to the place where
  // b was, position 3 at the end of "__a", and the query also offers an updated cursor that
  // resolves to the same place.
  ASSERT_TRUE(t.delete_(3, 2).ok());
  r = a.query_cursor_pos(*on_b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current, (AbsolutePosition{3, Side::Left}));
  ASSERT_TRUE(r->update.has_value());
  EXPECT_EQ(a.query_cursor_pos(*r->update)->current.pos, 3u);
  // Counter 0 of peer 1 is the first insert into the text, not an operation on the map "m", so the
  // lookup finds no such id there.
  Cursor elsewhere{ID{1, 0}, ContainerID::new_root("m", ContainerType::Map), Side::Middle, 0};
  EXPECT_EQ(a.query_cursor_pos(elsewhere).error(), CursorPositionError::IdNotFound);
}

TEST(KelpTextTest, DeletingARootTextEmptiesIt) {
  KelpDoc doc = doc_of(1);
  KelpText t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "abc").ok());
  ASSERT_TRUE(t.mark(0, 2, "bold", yes()).ok());
  // Commits the insert and the mark first, so that the pending length below counts nothing but the
  // deletes.
  doc.commit();
  doc.delete_root_container(t.id());
  EXPECT_EQ(t.to_string(), "");
  EXPECT_EQ(doc.get_pending_txn_len(), 3u);  // one delete per character
  doc.commit();
  // Once emptied and committed, the root is left out of the deep value altogether instead of
  // appearing as an empty string.
  EXPECT_EQ(doc.get_deep_value().value().as_map().count("t"), 0u);
}

TEST(KelpTextTest, DiffsRevertsAndUndoOfTexts) {
  KelpDoc doc = doc_of(1);
  KelpText t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "hello world").ok());
  ASSERT_TRUE(t.mark(0, 5, "bold", yes()).ok());
  doc.commit();
  // Version v1 is "hello world" with "hello" bold. The edits after it cut " world" and put é in
  // front, giving "éhello".
  Frontiers v1 = doc.oplog_frontiers();
  ASSERT_TRUE(t.delete_(5, 6).ok());
  ASSERT_TRUE(t.insert(0, "\xC3\xA9").ok());
  doc.commit();
  // The difference from nothing, applied elsewhere, gives the text with its
  // styles; its public items go in and out unchanged.
  auto batch = doc.diff(Frontiers(), doc.oplog_frontiers());
  ASSERT_TRUE(batch.ok());
  KelpDoc other = doc_of(2);
  ASSERT_TRUE(other.apply_diff(*std::move(batch)).ok());
  EXPECT_EQ(other.get_text("t").to_delta(), t.to_delta());
  // The revert has to bring back the removed " world", drop the é and keep bold on "hello" alone.
  ASSERT_TRUE(doc.revert_to(v1).ok());
  EXPECT_EQ(t.to_string(), "hello world");
  EXPECT_EQ(t.to_delta(), (std::vector<TextDelta>{TextDelta::insert("hello", TextAttributes{{"bold", yes()}}),
                                                  TextDelta::insert(" world")}));
  doc.commit();

  // Created after the earlier edits are committed, so the first step to undo is the "!" below,
  // inserted at 11, the length of "hello world".
  KelpUndoManager undo(doc);
  ASSERT_TRUE(t.insert(11, "!").ok());
  doc.commit();
  // The dereference reads the bool inside the Result, so both a failed call and an undo that did
  // nothing would be caught.
  ASSERT_TRUE(*undo.undo());
  EXPECT_EQ(t.to_string(), "hello world");
  ASSERT_TRUE(*undo.redo());
  EXPECT_EQ(t.to_string(), "hello world!");
}

TEST(KelpTextTest, TextsTravelBySnapshot) {
  KelpDoc a = doc_of(1);
  KelpText t = a.get_text("t");
  ASSERT_TRUE(t.insert(0, "hello world").ok());
  ASSERT_TRUE(t.mark(0, 5, "bold", yes()).ok());
  ASSERT_TRUE(t.delete_(5, 1).ok());
  // No commit comes before the export, yet the loaded copy shows all three edits: the snapshot
  // includes pending work.
  auto bytes = a.export_public(ExportMode::snapshot());
  ASSERT_TRUE(bytes.ok());
  Result<KelpDoc> b = KelpDoc::from_snapshot_public(*bytes);
  ASSERT_TRUE(b.ok());
  KelpText u = b->get_text("t");
  EXPECT_EQ(u.to_string(), "helloworld");
  EXPECT_EQ(u.to_delta(), t.to_delta());
  // The richtext value is compared as well as the delta, so both ways of reading styles must
  // survive the snapshot.
  EXPECT_EQ(u.get_richtext_value(), t.get_richtext_value());
  // It goes on being edited after the reload.
  ASSERT_TRUE(u.insert(5, " ").ok());
  EXPECT_EQ(u.to_string(), "hello world");
}

// Typing and deleting inside the chunk being typed, one commit per edit,
// while a peer that has the first edit types at the start: the ops name the
// characters they remove, so both peers end with the same text.
TEST(KelpTextTest, TypingEditsMergeWithAConcurrentPeer) {
  // One step of peer 1's typing. Positions and counts are in Unicode characters, since they go to
  // insert and delete_.
  struct Edit {
    uint64_t pos;
    uint64_t del;  // characters removed at pos first
    std::string insert;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;  // the first is shared before the peers part
    std::string want;         // a's text; both end with "Z" before it
  };
  // The longest case runs "hello", "hello!", "hllo!", "hallo!", "hao!". The non-ASCII one runs
  // "aébd", "aébdc", "abdc", "abc", so a position counted in bytes would go wrong after é. No edit
  // after the first inserts at 0, so none competes with the other peer's "Z" for that place.
  const std::vector<Case> cases = {
      {"backspace at the end", {{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}, {2, 1, ""}}, "ab"},
      {"backspace inside", {{0, 0, "abcdef"}, {3, 1, ""}, {2, 1, ""}}, "abef"},
      {"forward delete inside", {{0, 0, "abcdef"}, {1, 2, ""}, {1, 1, ""}}, "aef"},
      {"typing after a delete inside", {{0, 0, "hello"}, {5, 0, "!"}, {1, 1, ""}, {1, 0, "a"}, {2, 2, ""}}, "hao!"},
      {"delete at the chunk's start", {{0, 0, "xyz"}, {3, 0, "w"}, {0, 1, ""}, {0, 1, ""}}, "zw"},
      {"non-ASCII",
       {{0, 0,
         "a\xC3\xA9"
         "bd"},
        {4, 0, "c"},
        {1, 1, ""},
        {2, 1, ""}},
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDoc a = doc_of(1);
    KelpDoc b = doc_of(2);
    KelpText t = a.get_text("t");
    for (size_t i = 0; i < c.edits.size(); ++i) {
      const Edit& e = c.edits[i];
      // Deletion comes before insertion, so an edit that has both replaces the characters at pos.
      if (e.del > 0) ASSERT_TRUE(t.delete_(e.pos, e.del).ok());
      if (!e.insert.empty()) ASSERT_TRUE(t.insert(e.pos, e.insert).ok());
      a.commit();
      // After the first edit b receives the text and adds its "Z". It imports nothing more until
      // the loop ends, so the later edits of a are concurrent with that insert.
      if (i == 0) {
        ASSERT_TRUE(b.import_from_doc(a).ok());
        ASSERT_TRUE(b.get_text("t").insert(0, "Z").ok());
        b.commit();
      }
    }
    // Checked before the exchange, while a has not yet seen the "Z".
    EXPECT_EQ(t.to_string(), c.want);
    // b merges the later edits of a first, then a takes in b. The two documents meet the
    // concurrent operations in different orders and must still agree.
    ASSERT_TRUE(b.import_from_doc(a).ok());
    ASSERT_TRUE(a.import_from_doc(b).ok());
    EXPECT_EQ(b.get_text("t").to_string(), "Z" + c.want);
    EXPECT_EQ(t.to_string(), "Z" + c.want);
  }
}

}  // namespace
}  // namespace kelp
