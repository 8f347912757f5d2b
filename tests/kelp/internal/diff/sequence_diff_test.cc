/*
 * Records the edit script that sequence_diff reports through its hook, then compares it as text or
 * replays it onto the old sequence. Fixed cases pin the exact scripts of the plain and the refined
 * search. Random pairs must replay into the new sequence, and the plain search must also match the
 * shortest length, worked out separately by lcs_len. The last tests cover the time limit and the
 * size bound. A ScriptRecorder only appends, so each run needs a fresh one.
 */
#include "kelp/internal/diff/sequence_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kelp {
namespace {

// Records the script as text ("del(1,1) ins(2,1,1)") and replays it onto
// the old sequence.
class ScriptRecorder : public SequenceDiffHook {
 public:
  // A delete has no place in the new sequence, so its new_index is a 0 that nothing reads.
  void del(size_t old_index, size_t old_len) override { ops_.push_back({false, old_index, 0, old_len}); }
  void insert(size_t old_index, size_t new_index, size_t new_len) override {
    ops_.push_back({true, old_index, new_index, new_len});
  }

  std::string text() const {
    std::string out;
    for (const Op& op : ops_) {
      if (!out.empty()) out += ' ';
      out += op.insert ? "ins(" + std::to_string(op.old_index) + "," + std::to_string(op.new_index) + "," +
                             std::to_string(op.len) + ")"
                       : "del(" + std::to_string(op.old_index) + "," + std::to_string(op.len) + ")";
    }
    return out;
  }

  // The old sequence with the script applied; false when the script runs
  // backwards or out of either sequence.
  bool apply(const std::vector<uint32_t>& old_seq, const std::vector<uint32_t>& new_seq,
             std::vector<uint32_t>& out) const {
    // pos counts the old elements already copied or deleted. For abc to axc, del(1,1) copies a and
    // moves pos to 2, ins(2,1,1) adds x, and the tail adds c.
    size_t pos = 0;
    for (const Op& op : ops_) {
      if (op.old_index < pos || op.old_index > old_seq.size()) return false;
      out.insert(out.end(), old_seq.begin() + static_cast<ptrdiff_t>(pos),
                 old_seq.begin() + static_cast<ptrdiff_t>(op.old_index));
      pos = op.old_index;
      if (op.insert) {
        if (op.new_index + op.len > new_seq.size()) return false;
        out.insert(out.end(), new_seq.begin() + static_cast<ptrdiff_t>(op.new_index),
                   new_seq.begin() + static_cast<ptrdiff_t>(op.new_index + op.len));
      } else {
        if (op.old_index + op.len > old_seq.size()) return false;
        // Only a delete uses up old elements, so an insert may be followed by another op at the
        // same old index.
        pos += op.len;
      }
    }
    out.insert(out.end(), old_seq.begin() + static_cast<ptrdiff_t>(pos), old_seq.end());
    return true;
  }

  size_t edited() const {
    size_t n = 0;
    for (const Op& op : ops_) n += op.len;
    return n;
  }

 private:
  struct Op {
    bool insert;
    size_t old_index;
    size_t new_index;
    size_t len;
  };
  std::vector<Op> ops_;
};

std::vector<uint32_t> chars(std::string_view s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// Length of the longest common subsequence, kept in a single row: row[j + 1] holds the length for
// the elements of a handled so far and the first j + 1 of b.
size_t lcs_len(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<size_t> row(b.size() + 1, 0);
  for (uint32_t x : a) {
    size_t diag = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // The old cell is saved before it is overwritten, as the next column needs it as its
      // diagonal.
      size_t up = row[j + 1];
      row[j + 1] = x == b[j] ? diag + 1 : std::max(row[j], up);
      diag = up;
    }
  }
  return row[b.size()];
}

TEST(SequenceDiffTest, ScriptTable) {
  struct Case {
    const char* name;
    std::string_view old_text, new_text;
    bool refined;
    std::string want;
  };
  // Equal ends are trimmed, which is why some positions start past them. The refined search isn't
  // bound to the shortest script: a1b2c to a3b4c edits 6 elements, though keeping b would need
  // only 4.
  const Case cases[] = {
      {"equal reports nothing", "abc", "abc", true, ""},
      {"empty old is one insert", "", "xyz", false, "ins(0,0,3)"},
      {"empty new is one delete", "xyz", "", true, "del(0,3)"},
      {"refined settles the delete first", "abc", "axc", true, "del(1,1) ins(2,1,1)"},
      {"myers splits at the backward snake", "abc", "axc", false, "ins(1,1,1) del(1,1)"},
      {"trimmed prefix and suffix", "aaXbb", "aabb", false, "del(2,1)"},
      {"refined groups edits into runs", "a1b2c", "a3b4c", true, "del(1,3) ins(4,1,3)"},
      {"refined replaces a disjoint middle", "xyz", "1234", true, "ins(0,0,4) del(0,3)"},
  };
  for (const Case& c : cases) {
    ScriptRecorder rec;
    EXPECT_EQ(sequence_diff(rec, {std::nullopt, c.refined}, chars(c.old_text), chars(c.new_text)),
              SequenceDiffResult::Ok)
        << c.name;
    EXPECT_EQ(rec.text(), c.want) << c.name;
  }
}

TEST(SequenceDiffTest, RandomPairsTurnIntoTheTarget) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = rng() % (round % 10 == 0 ? 300 : 24);
    const size_t m = rng() % (round % 7 == 0 ? 300 : 24);
    // A small alphabet makes repeats common; at 1 every element of the old sequence is 0.
    const uint32_t alphabet = 1 + rng() % 6;
    std::vector<uint32_t> old_seq(n), new_seq(m);
    for (uint32_t& v : old_seq) v = rng() % alphabet;
    // Half the rounds edit the old sequence, so long equal runs appear.
    if (round % 2 == 0 && n > 0) {
      new_seq = old_seq;
      for (size_t e = rng() % 5; e > 0; --e) {
        size_t at = rng() % (new_seq.size() + 1);
        if (rng() % 2 && at < new_seq.size()) {
          new_seq.erase(new_seq.begin() + static_cast<ptrdiff_t>(at));
        } else {
          // The range is one value wider than the old alphabet, so an edit can bring in an unseen
          // element.
          new_seq.insert(new_seq.begin() + static_cast<ptrdiff_t>(at), rng() % (alphabet + 1));
        }
      }
    } else {
      for (uint32_t& v : new_seq) v = rng() % alphabet;
    }
    for (bool refined : {false, true}) {
      ScriptRecorder rec;
      ASSERT_EQ(sequence_diff(rec, {std::nullopt, refined}, old_seq, new_seq), SequenceDiffResult::Ok);
      std::vector<uint32_t> got;
      ASSERT_TRUE(rec.apply(old_seq, new_seq, got)) << "round " << round << ": " << rec.text();
      ASSERT_EQ(got, new_seq) << "round " << round << " refined " << refined << ": " << rec.text();
      // Without the refined search the script is a shortest one.
      if (!refined) {
        // Everything outside the common subsequence is deleted or inserted: abc to axc gives 3 + 3
        // - 2 * 2 = 2.
        ASSERT_EQ(rec.edited(), old_seq.size() + new_seq.size() - 2 * lcs_len(old_seq, new_seq)) << "round " << round;
      }
    }
  }
}

TEST(SequenceDiffTest, TimeLimit) {
  std::mt19937 rng(3);
  // Full 32-bit random values leave almost nothing in common, so trimming can't settle the pair
  // and the limit of 0 comes into play.
  std::vector<uint32_t> old_seq(20000), new_seq(20000);
  for (uint32_t& v : old_seq) v = rng();
  for (uint32_t& v : new_seq) v = rng();
  ScriptRecorder slow;
  EXPECT_EQ(sequence_diff(slow, {0.0, false}, old_seq, new_seq), SequenceDiffResult::Timeout);
  // What trimming or the refined search settles never reads the clock.
  ScriptRecorder trimmed, small;
  EXPECT_EQ(sequence_diff(trimmed, {0.0, false}, old_seq, old_seq), SequenceDiffResult::Ok);
  EXPECT_EQ(sequence_diff(small, {0.0, true}, chars("abc"), chars("axc")), SequenceDiffResult::Ok);
  EXPECT_EQ(small.text(), "del(1,1) ins(2,1,1)");
}

TEST(SequenceDiffTest, ChangedMiddlePastTheBoundIsOneReplace) {
  // The caller sizes the input: a middle past the bound is replaced whole
  // rather than sizing the search arrays by it.
  const size_t half = kMaxSequenceDiffSearch / 2 + 1;
  std::vector<uint32_t> old_seq = {7, 7, 7}, new_seq = {7, 7, 7};
  old_seq.resize(3 + half, 1);
  new_seq.resize(3 + half, 2);
  // The shared 7s and 9s stay out of the script, so both ops start at 3 and span just the middle.
  for (auto* s : {&old_seq, &new_seq}) s->insert(s->end(), {9, 9});
  ScriptRecorder rec;
  EXPECT_EQ(sequence_diff(rec, {std::nullopt, true}, old_seq, new_seq), SequenceDiffResult::Ok);
  EXPECT_EQ(rec.text(), "del(3," + std::to_string(half) + ") ins(3,3," + std::to_string(half) + ")");
}

}  // namespace
}  // namespace kelp
