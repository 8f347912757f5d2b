/*
 * Checks a string handle that is one word wide: text of up to seven bytes sits in the word itself,
 * and longer text is one counted entry shared through a common set. The tests read the raw word,
 * the reference count and the set's size to see which form is used and when an entry leaves the
 * set. Order, equality, hash and the compact byte form must depend on the text and not on the
 * form. The last test interns and drops the same texts from several threads.
 */
#include "kelp/common/internal_string.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelp {
namespace {

TEST(InternalStringForm, InlineAndShared) {
  EXPECT_EQ(InternalString().raw_word(), 1u);
  EXPECT_EQ(InternalString("").raw_word(), 1u);
  InternalString seven("1234567");
  EXPECT_TRUE(seven.is_inline());
  EXPECT_EQ(seven.as_str(), "1234567");
  InternalString copy = seven;  // an inline copy is a word copy
  EXPECT_EQ(copy.raw_word(), seven.raw_word());
  EXPECT_EQ(seven.debug_ref_count(), 0);

  // Eight bytes, counting the space, is the shortest text that no longer fits in the word.
  InternalString a("eight by");
  EXPECT_FALSE(a.is_inline());
  InternalString b(std::string("eight by"));
  EXPECT_EQ(a.raw_word(), b.raw_word());  // one entry for equal long text
  EXPECT_EQ(a.debug_ref_count(), 3);      // two handles and the set
}

TEST(InternalStringForm, ReleaseUnregistersLastHandle) {
  // Taken first and compared as a difference, so entries held elsewhere in the process do not
  // matter.
  size_t base = InternalString::debug_set_size();
  uint64_t first_word;
  {
    InternalString a("released-text");
    first_word = a.raw_word();
    {
      InternalString b = a;
      EXPECT_EQ(a.debug_ref_count(), 3);
    }
    EXPECT_EQ(a.debug_ref_count(), 2);  // still registered
    EXPECT_EQ(InternalString::debug_set_size(), base + 1);
  }
  // The set's own reference must not keep the entry alive once the last handle is gone.
  EXPECT_EQ(InternalString::debug_set_size(), base);
  InternalString again("released-text");
  EXPECT_EQ(again.debug_ref_count(), 2);
  (void)first_word;
}

TEST(InternalStringOrder, ByTextNotByWord) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a <=> b
  };
  // The "\xFF" row needs bytes compared as unsigned; as a signed char it would be -1 and sort
  // before "a". The last row compares an inline string with a shared one.
  const Case cases[] = {
      {"", "a", -1},
      {"ab", "abc", -1},
      {"abc", "b", -1},
      {"\xFF", "a", 1},
      {"long-text-1", "long-text-1", 0},
      {"short", "short-but-longer", -1},
  };
  for (const Case& c : cases) {
    InternalString a(c.a), b(c.b);
    auto cmp = a <=> b;
    int got = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.want == 0);
  }
  EXPECT_EQ(InternalString("abcdefghij"), std::string_view("abcdefghij"));
}

TEST(InternalStringForm, DisplayDebugAndHash) {
  InternalString q("say \"hi\" to everyone");
  EXPECT_EQ(q.to_string(), "say \"hi\" to everyone");
  EXPECT_EQ(q.debug_string(), "InternalString(\"say \\\"hi\\\" to everyone\")");
  EXPECT_EQ(InternalString("bold").debug_string(), "InternalString(\"bold\")");
  // Both forms hash as their text does: this string is shared, and the one below is inline.
  EXPECT_EQ(InternalStringHash()(q), TextHash()(std::string("say \"hi\" to everyone")));
  EXPECT_EQ(InternalStringHash()(InternalString("ab")), TextHash()("ab"));
}

TEST(InternalStringCompact, ReadAndWrite) {
  std::vector<uint8_t> out;
  write_internal_string("abc", out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x03, 'a', 'b', 'c'}));
  std::vector<uint8_t> two;
  write_internal_string("eightchr", two);
  write_internal_string("eightchr", two);
  CompactReader r(two);
  auto x = read_internal_string(r);
  auto y = read_internal_string(r);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(x->raw_word(), y->raw_word());  // shares the entry
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  std::vector<uint8_t> bad{0x02, 0xC3, 0x28};
  CompactReader rb(bad);
  EXPECT_EQ(read_internal_string(rb).error(), CompactError::BadUtf8);
}

TEST(InternalStringThreads, InternAndDropConcurrently) {
  const int kThreads = 6;
  const int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<InternalString> kept;
      for (int i = 0; i < kRounds; ++i) {
        // Seven texts are contended by all threads, while `own` cycles through 50 texts that
        // belong to one thread.
        std::string shared = "shared-string-" + std::to_string(i % 7);
        std::string own = "thread-" + std::to_string(t) + "-string-" + std::to_string(i % 50);
        InternalString a(shared);
        InternalString b(own);
        InternalString c = a;
        if (a.as_str() != shared || b.as_str() != own || c != a) std::abort();
        if (i % 3 == 0) kept.push_back(a);
        // Dropping the ten oldest of 21 handles makes releases happen long after the handles were
        // made, mixed with other threads' lookups.
        if (kept.size() > 20) kept.erase(kept.begin(), kept.begin() + 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  // By now the threads have dropped their handles, and a text they used must intern correctly
  // again.
  InternalString probe("shared-string-3");
  EXPECT_EQ(probe.as_str(), "shared-string-3");
}

}  // namespace
}  // namespace kelp
