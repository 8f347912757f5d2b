// Updating a text to a new content by a character or a line diff: the
// edits each case takes, timeouts, and random pairs that must end at the
// target, attached and detached.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/internal/handler/text_handler.h"
#include "tests/kelp/internal/handler/text_fixture.h"

namespace kelp {
namespace {

// The ops recorded for one update: characters deleted and inserted.
struct Edits {
  uint64_t deleted = 0;
  uint64_t inserted = 0;
  bool operator==(const Edits&) const = default;
};

Edits edits_in_txn(KelpDocImpl& doc) {
  Edits e;
  (void)doc.with_txn([&](Transaction& t) -> Result<void> {
    for (const Op& op : t.local_ops()) {
      const StoredListOp& l = *op.content.as_list();
      if (const auto* d = l.get<StoredListOp::Delete>()) e.deleted += d->atom_len();
      if (const auto* i = l.get<StoredListOp::InsertText>()) e.inserted += i->unicode_len;
    }
    return {};
  });
  return e;
}

TEST(TextUpdateTest, EditsOfEachCase) {
  struct Case {
    const char* name;
    std::string from, to;
    bool by_line;
    bool refined;
    Edits edits;
  };
  const Case cases[] = {
      {"unchanged", "hello", "hello", false, false, {0, 0}},
      {"unchanged by line", "a\nb\n", "a\nb\n", true, false, {0, 0}},
      {"hello to help, refined", "hello", "help", false, true, {2, 1}},
      {"hello to help", "hello", "help", false, false, {2, 1}},
      {"one line changed", "a\nb\nc\n", "a\nx\nc\n", true, false, {2, 2}},
      {"a final line feed replaces the last line", "a\nb", "a\nb\n", true, false, {1, 2}},
      {"a carriage return is part of its line", "a\r\nb\n", "a\nb\n", true, false, {3, 2}},
      {"from empty", "", "new text", false, false, {0, 8}},
      {"to empty", "old text", "", false, false, {8, 0}},
      {"from empty by line", "", "x\ny", true, false, {0, 3}},
      {"to empty by line", "x\ny", "", true, false, {3, 0}},
      {"characters of all widths", "a\xC3\xA9\xE2\x82\xAC", "\xE2\x82\xAC\xF0\x9F\x98\x80", false, false, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    ASSERT_TRUE(f.attached.insert(0, c.from, TextUnit::Unicode).ok());
    f.doc.commit();
    TextUpdateOptions options{std::nullopt, c.refined};
    Result<SequenceDiffResult> r =
        c.by_line ? f.attached.update_by_line(c.to, options) : f.attached.update(c.to, options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, SequenceDiffResult::Ok);
    EXPECT_EQ(f.attached.to_string(), c.to);
    EXPECT_EQ(edits_in_txn(f.doc), c.edits);
  }
}

TEST(TextUpdateTest, TimeoutLeavesTheEditsMadeSoFar) {
  // Two long texts with nothing in common past a shared middle: the search
  // runs long enough for a limit of zero to pass.
  std::mt19937 rng(5);
  std::string from, to;
  for (int i = 0; i < 20000; ++i) from += static_cast<char>('a' + rng() % 26);
  for (int i = 0; i < 20000; ++i) to += static_cast<char>('a' + rng() % 26);
  TextHandler t = TextHandler::new_detached();
  ASSERT_TRUE(t.insert(0, from, TextUnit::Unicode).ok());
  Result<SequenceDiffResult> r = t.update(to, TextUpdateOptions{0.0, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SequenceDiffResult::Timeout);
  EXPECT_NE(t.to_string(), to);
}

TEST(TextUpdateTest, AnEditTheDocumentRefusesStopsTheUpdate) {
  TextFixture f;
  make_read_only(f);
  if (::testing::Test::HasFatalFailure()) return;
  Result<SequenceDiffResult> r = f.attached.update("xyz", TextUpdateOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::AutoCommitNotStarted);
  EXPECT_EQ(f.attached.update("\xFF", TextUpdateOptions{}).error().kind(), KelpError::Kind::ArgErr);
}

// Random texts over a few characters of every width and line feeds, so that
// lines repeat and both diffs find common runs.
std::string random_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "b", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "ab\n"};
  std::string s;
  for (int n = static_cast<int>(rng() % 24); n > 0; --n) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

TEST(TextUpdateTest, RandomPairsEndAtTheTarget) {
  std::mt19937 rng(36);
  for (int round = 0; round < 400; ++round) {
    std::string from = random_text(rng);
    std::string to = random_text(rng);
    bool by_line = round % 2 == 1;
    bool refined = round % 3 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << ": \"" << from << "\" -> \"" << to << "\"");
    TextFixture f;
    for (const TextHandler& t : {f.attached, TextHandler::new_detached()}) {
      ASSERT_TRUE(t.insert(0, from, TextUnit::Unicode).ok());
      TextUpdateOptions options{std::nullopt, refined};
      Result<SequenceDiffResult> r = by_line ? t.update_by_line(to, options) : t.update(to, options);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(t.to_string(), to);
    }
    if (round % 8 == 0) expect_history_gives_the_text(f.doc, f.attached);
  }
}

}  // namespace
}  // namespace kelp
