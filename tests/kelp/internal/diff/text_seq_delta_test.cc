/*
 * Checks how a sequence delta normalises itself as items are pushed, and how it travels through
 * JSON. Each table case pushes its items one by one into a fresh delta and compares the stored
 * items with the wanted list, so merging and reordering have to happen inside push. The JSON test
 * then shows that parsing yields the same merged form and reports malformed input as an error.
 */
#include "kelp/internal/diff/text_seq_delta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelp/shared_bytes/append_only_bytes.h"

namespace kelp {
namespace {

using It = TextSeqDeltaItem;
TextAttributes seq_bold(bool on) { return TextAttributes{{"bold", KelpValue::from_bool(on)}}; }
// Going through a std::string gives the slice text of its own, in contrast to the views below,
// which point into a shared buffer.
StringSlice seq_owned(const char* s) { return StringSlice(std::string(s)); }

TEST(TextSeqDeltaTest, PushKeepsTheCanonicalForm) {
  AppendOnlyBytes buf;
  // All views are cut from this one slice, so view(0, 2) and view(2, 4) are neighbours in storage
  // and can join into view(0, 4). The separate "cd" has the same bytes as view(2, 4) but does not
  // continue view(0, 2), so it has to stay an item of its own.
  BytesSlice abcd = buf.push_slice("abcd");
  BytesSlice other = BytesSlice::from_bytes("cd");
  auto view = [&](uint32_t a, uint32_t b) { return StringSlice(abcd.slice(a, b)); };
  struct Case {
    const char* name;
    std::vector<It> pushed, want;
  };
  const Case cases[] = {
      {"deletes add up, the later one's styles dropped", {It::del(2), It::del(3, seq_bold(true))}, {It::del(5)}},
      {"an insert goes before a delete",
       {It::del(2), It::insert(seq_owned("a"))},
       {It::insert(seq_owned("a")), It::del(2)}},
      {"... behind what precedes it",
       {It::retain(1), It::del(2), It::insert(seq_owned("a"))},
       {It::retain(1), It::insert(seq_owned("a")), It::del(2)}},
      {"... joining the insert before the delete",
       {It::insert(view(0, 2)), It::del(1), It::insert(view(2, 4))},
       {It::insert(view(0, 4)), It::del(1)}},
      {"owned text takes any text",
       {It::insert(seq_owned("ab")), It::insert(view(2, 4))},
       {It::insert(seq_owned("abcd"))}},
      {"a view takes only its continuation",
       {It::insert(view(0, 2)), It::insert(StringSlice(other))},
       {It::insert(view(0, 2)), It::insert(StringSlice(other))}},
      {"a view with a gap",
       {It::insert(view(0, 1)), It::insert(view(2, 3))},
       {It::insert(view(0, 1)), It::insert(view(2, 3))}},
      {"retains with equal styles",
       {It::retain(2, seq_bold(true)), It::retain(3, seq_bold(true))},
       {It::retain(5, seq_bold(true))}},
      {"retains with different styles",
       {It::retain(2, seq_bold(true)), It::retain(3, seq_bold(false))},
       {It::retain(2, seq_bold(true)), It::retain(3, seq_bold(false))}},
      {"inserts with different styles",
       {It::insert(seq_owned("a"), seq_bold(true)), It::insert(seq_owned("b"))},
       {It::insert(seq_owned("a"), seq_bold(true)), It::insert(seq_owned("b"))}},
  };
  for (const Case& c : cases) {
    TextSeqDelta d;
    // Order matters here: after insert, delete, insert, the last insert moves in front of the
    // delete and then meets the first one, leaving two items out of three.
    for (const It& it : c.pushed) d.push(it);
    EXPECT_EQ(d.vec(), c.want) << c.name << ": " << d.debug_string();
  }
}

TEST(TextSeqDeltaTest, Json) {
  TextSeqDelta d;
  d.push(It::retain(5));
  d.push(It::insert(seq_owned("x"), seq_bold(true)));
  d.push(It::del(2));
  // The comparison is on exact text, and "attributes" stands before "insert" because
  // nlohmann::json sorts object keys by default.
  const std::string json = "[{\"retain\":5},{\"attributes\":{\"bold\":true},\"insert\":\"x\"},{\"delete\":2}]";
  EXPECT_EQ(d.to_json().dump(), json);
  Result<TextSeqDelta> back = TextSeqDelta::from_json(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), d);
  // Parsed items are merged too: two deletes of 1 become a single delete of 2.
  Result<TextSeqDelta> deletes = TextSeqDelta::from_json("[{\"delete\":1},{\"delete\":1}]");
  ASSERT_TRUE(deletes.ok());
  EXPECT_EQ(deletes.value().vec(), std::vector<It>{It::del(2)});
  Result<TextSeqDelta> none = TextSeqDelta::from_json("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  Result<TextSeqDelta> bad = TextSeqDelta::from_json("[{\"keep\":1}]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().find("Invalid delta item") != std::string::npos, true) << bad.error().to_string();
  // Nesting inside attributes is bounded: refused, never a stack overflow.
  const std::string deep =
      "[{\"retain\":1,\"attributes\":{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}}]";
  // The brackets balance, so the text is well formed and only its depth can be the reason for
  // refusal.
  EXPECT_FALSE(TextSeqDelta::from_json(deep).ok());
}

}  // namespace
}  // namespace kelp
