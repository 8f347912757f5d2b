/*
 * Edits a rope, text kept in gap buffers that are the leaves of a tree, and compares it with the
 * string the same edits should give. The text alone cannot show how it is divided, so some tests
 * also compare the leaf lengths, and check() is called to examine the tree itself. Positions and
 * counts are in bytes, and a position past the end is fatal.
 */
#include "kelp/btree/rope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelp {
namespace {

std::vector<size_t> leaf_lengths(const Rope& r) {
  std::vector<size_t> out;
  for (const GapBuffer& b : r.tree().iter()) out.push_back(b.len());
  return out;
}

// The letters repeat every 26 bytes, so text displaced by fewer than 26 does not match. Starting
// as late as 'Z' still ends at 's', within plain ASCII.
std::string text_of(size_t n, char from = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i % 26));
  return s;
}

TEST(RopeTest, EmptyRope) {
  Rope r;
  EXPECT_EQ(r.to_string(), "");
  EXPECT_EQ(r.len(), 0u);
  // Inserting nothing into an empty rope must not create an empty leaf.
  r.insert(0, "");
  EXPECT_TRUE(r.tree().is_empty());
  r.check();
  EXPECT_DEATH(r.insert(1, "x"), "index 1 out of range len=0");
}

TEST(RopeTest, LongTextEntersAsFullLeaves) {
  Rope r;
  std::string text = text_of(300);
  r.insert(0, text);
  r.check();
  // 300 = 128 + 128 + 44: each leaf is filled before the next one begins.
  EXPECT_EQ(leaf_lengths(r), (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(r.len(), 300u);
  EXPECT_EQ(r.to_string(), text);
  r.insert(300, "end");  // at the length: appended
  EXPECT_EQ(r.to_string(), text + "end");
}

TEST(RopeTest, CutsAFullLeafToInsertInside) {
  Rope r;
  std::string text = text_of(128);
  r.insert(0, text);
  // The only leaf is full, and 128 + 5 = 133 bytes need at least two.
  r.insert(60, "12345");
  r.check();
  EXPECT_EQ(r.to_string(), text.substr(0, 60) + "12345" + text.substr(60));
  EXPECT_EQ(r.len(), 133u);
  EXPECT_GE(leaf_lengths(r).size(), 2u);
}

TEST(RopeTest, TextAsLongAsTheGapCutsTheRememberedLeaf) {
  Rope r;
  r.insert(0, text_of(100));
  r.insert(50, "x");  // remembers the leaf
  std::vector<size_t> before = leaf_lengths(r);
  ASSERT_EQ(before, (std::vector<size_t>{101}));
  // 101 + 27 = 128 would just fill the leaf, yet two leaves are expected below: on this path, text
  // as long as the gap counts as not fitting.
  std::string fill(27, '#');  // exactly the gap
  r.insert(51, fill);
  r.check();
  EXPECT_EQ(r.to_string(), text_of(100).substr(0, 50) + "x" + fill + text_of(100).substr(50));
  EXPECT_EQ(leaf_lengths(r).size(), 2u);  // cut at the offset first
}

TEST(RopeTest, TypingAndBackspacing) {
  Rope r;
  std::string model;
  for (int i = 0; i < 5000; ++i) {
    size_t pos = model.size() / 2 + (i % 7);
    // While the text is short, the offset can overshoot. At i = 2 the length is 2, and 1 + 2 = 3
    // is brought back to 2.
    if (pos > model.size()) pos = model.size();
    std::string c(1, static_cast<char>('a' + i % 26));
    r.insert(pos, c);
    model.insert(pos, c);
    // Every fifth step deletes the character just typed, so insertions and removals meet at the
    // same place and 4000 characters remain.
    if (i % 5 == 4) {
      r.remove(pos, 1);
      model.erase(pos, 1);
    }
  }
  r.check();
  EXPECT_EQ(r.to_string(), model);
}

TEST(RopeTest, MatchesAStringUnderRandomEdits) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    Rope r;
    std::string model;
    for (int step = 0; step < 1500; ++step) {
      int op = static_cast<int>(rng() % 10);
      // An empty model always takes the insert branch, because the other one divides by its size.
      if (op < 6 || model.empty()) {
        size_t pos = rng() % (model.size() + 1);
        // About one insertion in eight may be up to 399 bytes long, enough to span several leaves.
        // The rest are 0 to 5 bytes.
        size_t n = rng() % 8 == 0 ? rng() % 400 : rng() % 6;
        std::string text = text_of(n, static_cast<char>('A' + rng() % 26));
        r.insert(pos, text);
        model.insert(pos, text);
      } else {
        size_t pos = rng() % model.size();
        // The count is cut to what lies behind pos, since removing past the end is fatal.
        size_t n = std::min<size_t>(model.size() - pos, rng() % 4 == 0 ? rng() % 300 : 1 + rng() % 3);
        r.remove(pos, n);
        model.erase(pos, n);
      }
      ASSERT_EQ(r.len(), model.size()) << seed << " step " << step;
      if (step % 50 == 0) {
        r.check();
        ASSERT_EQ(r.to_string(), model) << seed << " step " << step;
      }
    }
    r.check();
    EXPECT_EQ(r.to_string(), model);
  }
}

TEST(RopeTest, RemoveRange) {
  Rope r;
  r.insert(0, text_of(500));
  // 500 bytes lie in leaves of 128, 128, 128 and 116. Bytes 100 to 399 take the end of the first,
  // all of the next two and the start of the fourth.
  r.remove(100, 300);
  r.check();
  EXPECT_EQ(r.to_string(), text_of(500).substr(0, 100) + text_of(500).substr(400));
  r.remove(0, r.len());
  EXPECT_EQ(r.to_string(), "");
  EXPECT_TRUE(r.tree().is_empty());
  r.insert(0, "again");
  EXPECT_EQ(r.to_string(), "again");
  // The message names the end of the range, 3 + 3 = 6, and not its start.
  EXPECT_DEATH(r.remove(3, 3), "index 6 out of range len=5");
}

}  // namespace
}  // namespace kelp
