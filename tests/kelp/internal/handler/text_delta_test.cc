// Text deltas through the handle: applying items as edits (with the
// padding and zero-length rules), the content as inserts and back, the
// items of an event rope, and texts copied into maps and lists with their
// styles and flags.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/text_fixture.h"

namespace kelp {
namespace {

using K = KelpError::Kind;

// Drives text handles with deltas and compares three things: the text left behind, the ops
// recorded in the open transaction, and the delta read back. Ops are turned into short strings so
// that a table can list them; a test that looks at them commits its setup first, because only what
// follows the last commit is still in the transaction. The later tests put a text into a map or a
// list and check that the copy has the same spans, records the same style flags and is a container
// apart from its source.
KelpValue yes() { return KelpValue::from_bool(true); }
TextAttributes attrs(const char* key, KelpValue v = yes()) { return TextAttributes{{key, std::move(v)}}; }

// Each op of the open transaction, briefly: "ins 3 abc", "del 2 1",
// "style 0 3 bold 132", "end".
std::vector<std::string> ops_in_txn(KelpDocImpl& doc) {
  // Needs to run before the next commit, which would close the transaction and take its ops out of
  // reach. The callback only reads, so asking twice gives the same strings.
  std::vector<std::string> out;
  (void)doc.with_txn([&](Transaction& t) -> Result<void> {
    for (const Op& op : t.local_ops()) {
      // A null list op is how an op on a map shows itself here, so it has to be told apart before
      // the kinds of list op are tried.
      const StoredListOp* l = op.content.as_list();
      if (l == nullptr) {
        out.push_back("map");
      } else if (const auto* i = l->get<StoredListOp::InsertText>()) {
        out.push_back("ins " + std::to_string(i->pos) + " " + std::string(i->slice.as_str()));
      } else if (const auto* d = l->get<StoredListOp::Delete>()) {
        // The length is printed with its sign, so a deletion recorded backwards would show a
        // negative number and not match a forward one.
        out.push_back("del " + std::to_string(d->span.pos) + " " + std::to_string(d->span.signed_len));
      } else if (const auto* s = l->get<StoredListOp::StyleStart>()) {
        out.push_back("style " + std::to_string(s->start) + " " + std::to_string(s->end) + " " + s->key.to_string() +
                      " " + std::to_string(s->info));
      } else if (l->get<StoredListOp::StyleEnd>()) {
        out.push_back("end");
      } else {
        out.push_back("list");
      }
    }
    return {};
  });
  return out;
}

// The ops without the styles' entity positions.
std::vector<std::string> without_positions(std::vector<std::string> ops) {
  for (std::string& op : ops) {
    if (op.rfind("style ", 0) != 0) continue;
    // Offset 6 is just past "style ". For "style 0 4 bold 132" the first search stops at 7 and the
    // second at 9, so the part kept is " bold 132" and the result "style bold 132".
    size_t a = op.find(' ', 6);
    size_t b = op.find(' ', a + 1);
    op = "style" + op.substr(b);
  }
  return ops;
}

struct DeltaCase {
  const char* name;
  std::string before;
  std::vector<TextDelta> delta;
  // Compared for failing cases too: it is then the text that the items before the failure left.
  std::string after;
  std::vector<std::string> ops;  // recorded by the delta
  std::optional<K> error = std::nullopt;
};

TEST(TextDeltaTest, ApplyDelta) {
  // Positions in the expected ops count from the start of the whole text. In the styled retain
  // that starts inside, the cursor is at 2 and the entry ends at 5, but "abc" ends at 3, so two
  // newlines go in at 3 first and the style then covers 2 to 5. The unstyled retain of 3 before
  // the other padded entries ends exactly at the text's end and needs no padding itself.
  const DeltaCase cases[] = {
      {"an insert without attributes on an empty text", "", {TextDelta::insert("ab")}, "ab", {"ins 0 ab"}},
      {"retain 2 then delete 1", "abc", {TextDelta::retain(2), TextDelta::del(1)}, "ab", {"del 2 1"}},
      {"delete past the end keeps what came before",
       "abc",
       {TextDelta::insert("X"), TextDelta::retain(2), TextDelta::del(5)},
       "Xabc",
       {"ins 0 X"},
       K::OutOfBound},
      {"a styled retain over the text",
       "abc",
       {TextDelta::retain(3, attrs("bold"))},
       "abc",
       {"style 0 3 bold 132", "end"}},
      {"a styled retain of one past the end",
       "abc",
       {TextDelta::retain(3), TextDelta::retain(1, attrs("bold"))},
       "abc\n",
       {"ins 3 \n", "style 3 4 bold 132", "end"}},
      // Padded to the entry's end, not only to its start.
      {"a styled retain of two past the end",
       "abc",
       {TextDelta::retain(3), TextDelta::retain(2, attrs("bold"))},
       "abc\n\n",
       {"ins 3 \n\n", "style 3 5 bold 132", "end"}},
      {"a styled retain that starts inside and ends past the end",
       "abc",
       {TextDelta::retain(2), TextDelta::retain(3, attrs("bold"))},
       "abc\n\n",
       {"ins 3 \n\n", "style 2 5 bold 132", "end"}},
      {"a styled retain of nothing is skipped", "abc", {TextDelta::retain(0, attrs("bold"))}, "abc", {}},
      {"empty attributes style nothing", "abc", {TextDelta::retain(3, TextAttributes{})}, "abc", {}},
      {"an unconfigured key", "abc", {TextDelta::retain(1, attrs("color"))}, "abc", {}, K::StyleConfigMissing},
      {"an empty insert is skipped", "ab", {TextDelta::insert(""), TextDelta::retain(1)}, "ab", {}},
      {"styled insert",
       "ab",
       {TextDelta::retain(1), TextDelta::insert("X", attrs("link", KelpValue::from_text("u")))},
       "aXb",
       {"ins 1 X", "style 1 2 link 128", "end"}},
  };
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    ASSERT_TRUE(f.attached.insert(0, c.before, TextUnit::Unicode).ok());
    // Closes the transaction holding the starting text, so that the ops listed below are the
    // delta's alone.
    f.doc.commit();
    Result<void> r = f.attached.apply_delta(c.delta);
    EXPECT_EQ(r.ok(), !c.error.has_value()) << (r.ok() ? "" : r.error().to_string());
    // The kind is compared only when both sides failed; a mismatch between success and failure has
    // been reported by the line above.
    if (!r.ok() && c.error) EXPECT_EQ(r.error().kind(), *c.error);
    EXPECT_EQ(f.attached.to_string(), c.after);
    // A delta is not undone as a whole when it fails: for the delete past the end, "ins 0 X" is
    // still expected in the transaction.
    EXPECT_EQ(ops_in_txn(f.doc), c.ops);
  }
}

TEST(TextDeltaTest, InsertsTakeExactlyTheirAttributes) {
  TextFixture f;
  TextHandler& t = f.attached;
  ASSERT_TRUE(t.insert(0, "abc", TextUnit::Unicode).ok());
  ASSERT_TRUE(t.mark(0, 2, "bold", yes(), TextUnit::Unicode).ok());
  f.doc.commit();
  // Typed inside the bold, the insert would be bold: without attributes it
  // is not, with others it gets those alone.
  ASSERT_TRUE(t.apply_delta({TextDelta::retain(1), TextDelta::insert("X")}).ok());
  // The op's position counts style anchors as well: the bold's start anchor is 0, "a" is 1, so X
  // lands at 2 although it is the second character. The bold style over 2 to 3 covers X alone and
  // takes the bold off it, as the delta read back below shows.
  EXPECT_EQ(ops_in_txn(f.doc), (std::vector<std::string>{"ins 2 X", "style 2 3 bold 132", "end"}));
  f.doc.commit();
  ASSERT_TRUE(t.apply_delta({TextDelta::retain(1), TextDelta::insert("Y", attrs("italic"))}).ok());
  // Y went in at 1, between "a" and X, giving "aYXbc". The bold that surrounds both inserts shows
  // on "a" and "b" only.
  std::vector<TextDelta> want = {TextDelta::insert("a", attrs("bold")), TextDelta::insert("Y", attrs("italic")),
                                 TextDelta::insert("X"), TextDelta::insert("b", attrs("bold")), TextDelta::insert("c")};
  EXPECT_EQ(t.get_delta(), want);
  expect_history_gives_the_text(f.doc, t);
}

// A random styled text built through the handle, both kinds.
void random_styled(const TextHandler& t, std::mt19937& rng) {
  static const char* const kKeys[] = {"bold", "italic", "link", "comment:1"};
  for (int i = 0; i < 12; ++i) {
    uint64_t n = t.len_unicode();
    int what = static_cast<int>(rng() % 4);
    // With fewer than two characters every draw becomes an insert, because the ranges below would
    // otherwise take a remainder by zero. Those inserts use the euro sign and newline unless the
    // draw was 0.
    if (what < 2 || n < 2) {
      ASSERT_TRUE(t.insert(rng() % (n + 1), what == 0 ? "ab" : "\xE2\x82\xAC\n", TextUnit::Unicode).ok());
    } else if (what == 2) {
      uint64_t a = rng() % (n - 1);
      // Keeps the range non-empty and inside the text. With n = 5, a is 0 to 3; for a = 3 the
      // remainder is by 1, so b is 4. In general b is at most n - 1, so the last character is
      // never marked.
      uint64_t b = a + 1 + rng() % (n - a - 1);
      // One time in four the value is null, which removes the key; the three small numbers
      // otherwise make equal and differing neighbours both likely.
      KelpValue v = rng() % 4 == 0 ? KelpValue::null() : KelpValue::from_i64(static_cast<int64_t>(rng() % 3));
      ASSERT_TRUE(t.mark(a, b, kKeys[rng() % std::size(kKeys)], v, TextUnit::Unicode).ok());
    } else {
      ASSERT_TRUE(t.delete_(rng() % n, 1, TextUnit::Unicode).ok());
    }
  }
}

TEST(TextDeltaTest, ContentAsInsertsAndBack) {
  // A fixed seed makes each run build the same texts, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    TextFixture f;
    TextHandler source = round % 2 == 0 ? f.attached : TextHandler::new_detached();
    random_styled(source, rng);
    std::vector<TextDelta> delta = source.get_delta();
    // The JSON form carries the same items.
    Result<std::vector<TextDelta>> back = text_deltas_from_json(text_deltas_to_json(delta).dump());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, delta);
    // The copy is attached even when the source is not, since a detached text does not implement
    // applying a delta.
    TextHandler copy = TextHandler::new_attached(ContainerID::new_root("copy", ContainerType::Text), f.doc);
    ASSERT_TRUE(copy.apply_delta(delta).ok());
    EXPECT_EQ(copy.get_delta(), delta);
    EXPECT_EQ(copy.get_richtext_value(), source.get_richtext_value());
    // A slice of the whole is the whole.
    EXPECT_EQ(source.slice_delta(0, source.len_unicode(), TextUnit::Unicode).value(), delta);
  }
}

TEST(TextDeltaTest, SliceDelta) {
  TextHandler t = TextHandler::new_detached();
  // Four characters in five bytes: "a" is byte 0, the accented letter bytes 1 and 2, "b" byte 3
  // and "c" byte 4. The bold below covers the middle two characters.
  ASSERT_TRUE(t.insert(0,
                       "a\xC3\xA9"
                       "bc",
                       TextUnit::Unicode)
                  .ok());
  ASSERT_TRUE(t.mark(1, 3, "bold", yes(), TextUnit::Unicode).ok());
  EXPECT_EQ(t.slice_delta(0, 3, TextUnit::Unicode).value(),
            (std::vector<TextDelta>{TextDelta::insert("a"), TextDelta::insert("\xC3\xA9"
                                                                              "b",
                                                                              attrs("bold"))}));
  EXPECT_EQ(t.slice_delta(3, 4, TextUnit::Bytes).value(),
            (std::vector<TextDelta>{TextDelta::insert("b", attrs("bold"))}));
  EXPECT_EQ(t.slice_delta(2, 2, TextUnit::Unicode).value(), std::vector<TextDelta>{});
  EXPECT_EQ(t.slice_delta(0, 5, TextUnit::Unicode).error().kind(), K::OutOfBound);
  EXPECT_EQ(t.slice_delta(0, 6, TextUnit::Bytes).error().kind(), K::OutOfBound);
  // Byte 2 is the second half of the accented letter, so the start is refused though both ends are
  // within the text.
  EXPECT_EQ(t.slice_delta(2, 3, TextUnit::Bytes).error().kind(), K::UTF8InUnicodeCodePoint);
  EXPECT_EQ(t.slice_delta(3, 1, TextUnit::Unicode).error().kind(), K::EndIndexLessThanStartIndex);
}

TEST(TextDeltaTest, TwoChunksOfOneStyleAreOneInsert) {
  TextHandler t = TextHandler::new_detached();
  ASSERT_TRUE(t.insert(0, "ab", TextUnit::Unicode).ok());
  ASSERT_TRUE(t.insert(2, "cd", TextUnit::Unicode).ok());  // a buffer of its own: a second chunk
  ASSERT_TRUE(t.mark(0, 4, "bold", yes(), TextUnit::Unicode).ok());
  EXPECT_EQ(t.get_delta(), (std::vector<TextDelta>{TextDelta::insert("abcd", attrs("bold"))}));
}

TEST(TextDeltaTest, EventRopeItems) {
  TextMeta bold;
  bold.map = attrs("bold");
  struct Case {
    const char* name;
    std::function<void(TextDeltaRope&)> build;
    std::vector<TextDelta> want;
  };
  const Case cases[] = {
      {"empty", [](TextDeltaRope&) {}, {}},
      {"insert then delete",
       [](TextDeltaRope& r) { r.push_insert(StringSlice(std::string("x")), TextMeta{}).push_delete(2); },
       {TextDelta::insert("x"), TextDelta::del(2)}},
      {"styled retain and insert",
       [&](TextDeltaRope& r) {
         r.push_retain(2, TextMeta{}).push_retain(3, bold).push_insert(StringSlice(std::string("yz")), bold);
       },
       {TextDelta::retain(2), TextDelta::retain(3, attrs("bold")), TextDelta::insert("yz", attrs("bold"))}},
      {"a deletion alone",
       [](TextDeltaRope& r) { r.push_retain(1, TextMeta{}).push_delete(4); },
       {TextDelta::retain(1), TextDelta::del(4)}},
  };
  for (const Case& c : cases) {
    TextDeltaRope rope;
    c.build(rope);
    EXPECT_EQ(richtext_collect_chunks(rope), c.want) << c.name;
  }
}

// ---- Copies into maps and lists. ----

TEST(TextAttachTest, DetachedTextIntoAMapAndAList) {
  TextFixture f;
  TextHandler d = TextHandler::new_detached();
  ASSERT_TRUE(d.insert(0, "ab", TextUnit::Unicode).ok());
  ASSERT_TRUE(d.insert(2, "cd", TextUnit::Unicode).ok());
  ASSERT_TRUE(d.mark(0, 4, "bold", yes(), TextUnit::Unicode).ok());
  ASSERT_TRUE(d.mark(1, 2, "link", KelpValue::from_text("u"), TextUnit::Unicode).ok());
  // Leaves four spans: "a" bold, "b" bold with a link, "c" bold, and "d" with its bold removed.
  // The copy writes styles span by span, which is why the ops below hold three bold pairs and one
  // link pair.
  ASSERT_TRUE(d.unmark(3, 4, "bold", TextUnit::Unicode).ok());
  f.doc.commit();

  Result<Handler> in_map = f.root.insert_container("k", d.to_handler());
  ASSERT_TRUE(in_map.ok());
  // The map set, the text (one insert per chunk, joined as they come), then
  // each span's styles with the flags they had; the removal on "d" has
  // nothing to remove in the copy.
  EXPECT_EQ(without_positions(ops_in_txn(f.doc)),
            (std::vector<std::string>{"map", "ins 0 abcd", "style bold 132", "end", "style bold 132", "end",
                                      "style link 128", "end", "style bold 132", "end"}));
  const TextHandler* copy = in_map->as_text();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->is_attached());
  EXPECT_EQ(copy->get_richtext_value(), d.get_richtext_value());
  EXPECT_EQ(copy->get_delta(), d.get_delta());
  // The detached handle remembers the copy made from it without becoming attached itself.
  EXPECT_TRUE(d.attached_handler()->same_handle(*copy));
  EXPECT_TRUE(d.is_detached());
  EXPECT_EQ(f.root.get_value().as_map().at("k").as_container(), copy->id());

  ListHandler list = ListHandler::new_attached(ContainerID::new_root("l", ContainerType::List), f.doc);
  Result<Handler> in_list = list.insert_container(0, d.to_handler());
  ASSERT_TRUE(in_list.ok());
  EXPECT_EQ(in_list->as_text()->get_richtext_value(), d.get_richtext_value());
  // A second insert makes a second copy, and the remembered handle moves on to that newest one.
  EXPECT_TRUE(d.attached_handler()->same_handle(*in_list->as_text()));
  // The copies are the document's: editing them leaves the detached text.
  ASSERT_TRUE(in_list->as_text()->insert(0, "Z", TextUnit::Unicode).ok());
  EXPECT_EQ(d.to_string(), "abcd");
  expect_history_gives_the_text(f.doc, *copy);
  EXPECT_EQ(list.get_deep_value().value(), KelpValue::from_list({KelpValue::from_text("Zabcd")}));
}

TEST(TextAttachTest, AttachedTextIsCopiedWithTheFlagsOfItsStyles) {
  TextFixture f;
  TextHandler& t = f.attached;
  // A key that only the default covers, and then no longer: a style of such
  // a key (as a peer's would be) still copies, with its own flag.
  f.doc.set_default_text_style(StyleConfig{ExpandType::Both});
  ASSERT_TRUE(t.insert(0, "abc", TextUnit::Unicode).ok());
  ASSERT_TRUE(t.mark(0, 2, "color", KelpValue::from_text("red"), TextUnit::Unicode).ok());
  // From here "color" has no configuration, so marking with it anew would be refused. The copy
  // must therefore take the flag from the style itself: 134, as it was recorded under the default.
  f.doc.set_default_text_style(std::nullopt);
  f.doc.commit();
  KelpValue before = t.get_richtext_value();

  Result<Handler> copy = f.root.insert_container("k", t.to_handler());
  ASSERT_TRUE(copy.ok()) << copy.error().to_string();
  EXPECT_EQ(ops_in_txn(f.doc), (std::vector<std::string>{"map", "ins 0 abc", "style 0 2 color 134", "end"}));
  EXPECT_EQ(copy->as_text()->get_richtext_value(), before);
  EXPECT_EQ(t.get_richtext_value(), before);
  // An attached text is not moved or shared: the map gets a new container, and the source stays
  // where it was.
  EXPECT_FALSE(copy->same_handle(t.to_handler()));
}

TEST(TextAttachTest, ItsValuesAreTheText) {
  TextHandler d = TextHandler::new_detached();
  ASSERT_TRUE(d.insert(0, "hi", TextUnit::Unicode).ok());
  ASSERT_TRUE(d.mark(0, 1, "bold", yes(), TextUnit::Unicode).ok());
  EXPECT_EQ(d.get_value(), KelpValue::from_text("hi"));
  EXPECT_EQ(d.get_deep_value().value(), KelpValue::from_text("hi"));
  MapHandler m = MapHandler::new_detached();
  ASSERT_TRUE(m.insert_container("t", d.to_handler()).ok());
  EXPECT_EQ(m.get_deep_value().value(), KelpValue::from_map(KelpValueMap{{"t", KelpValue::from_text("hi")}}));
  // The shallow value names a child by container id, and a child of a detached map is shown by the
  // placeholder id of its type; only the deep value reaches the text.
  EXPECT_EQ(m.get_value().as_map().at("t").as_container(), detached_placeholder_id(ContainerType::Text));
}

}  // namespace
}  // namespace kelp
