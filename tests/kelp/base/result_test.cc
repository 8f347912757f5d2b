#include "kelp/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kelp/base/fatal.h"

namespace {

struct Err {
  int code;
};

kelp::Result<int, Err> half(int x) {
  if (x % 2) return Err{x};
  return x / 2;
}

kelp::Result<void, Err> chain(int x) {
  KELP_TRY(half(x));
  return {};
}

// Halves twice through a declaration and once into a variable that exists.
kelp::Result<int, Err> quarter_plus_eighth(int x) {
  KELP_ASSIGN_OR_RETURN(int h, half(x));
  KELP_ASSIGN_OR_RETURN(int q, half(h));
  int e = 0;
  KELP_ASSIGN_OR_RETURN(e, half(q));
  return q + e;
}

// A value that can only move.
kelp::Result<std::unique_ptr<std::string>, Err> boxed(int x) {
  if (x < 0) return Err{x};
  return std::make_unique<std::string>(std::to_string(x));
}

kelp::Result<std::string, Err> unboxed(int x) {
  KELP_ASSIGN_OR_RETURN(std::unique_ptr<std::string> s, boxed(x));
  return *s;
}

// Counts the moves made of it.
struct Moved {
  int moves = 0;
  Moved() = default;
  Moved(Moved&& o) noexcept : moves(o.moves + 1) {}
};

kelp::Result<Moved, Err> made() { return Moved(); }

// The moves made of the value after the Result holds it: one into a
// declared value, none through `auto&&`.
kelp::Result<std::pair<int, int>, Err> moves_after_taking() {
  int held = 0;
  {
    kelp::Result<Moved, Err> r = made();
    held = r->moves;
  }
  KELP_ASSIGN_OR_RETURN(Moved by_value, made());
  KELP_ASSIGN_OR_RETURN(auto&& by_ref, made());
  return std::make_pair(by_value.moves - held, by_ref.moves - held);
}

// Another error type, turned into Err: its text's length plus 100.
struct TextErr {
  std::string text;
};
Err from_text(TextErr e) { return Err{100 + static_cast<int>(e.text.size())}; }

kelp::Result<int, TextErr> parse_digit(char c) {
  if (c < '0' || c > '9') return TextErr{std::string(1, c) + " is no digit"};
  return c - '0';
}

// Two digits through a declaration and a variable that exists, then a check
// whose error gains a fixed code by a lambda.
kelp::Result<int, Err> two_digits(const char* s) {
  KELP_ASSIGN_OR_RETURN_MAP(int tens, parse_digit(s[0]), from_text);
  int ones = 0;
  KELP_ASSIGN_OR_RETURN_MAP(ones, parse_digit(s[1]), from_text);
  KELP_TRY_MAP(half(ones), [](Err e) { return Err{-e.code}; });
  return 10 * tens + ones;
}

TEST(ResultTest, ValueAndError) {
  EXPECT_EQ(*half(4), 2);
  EXPECT_FALSE(half(3).ok());
  EXPECT_EQ(half(3).error().code, 3);
  EXPECT_TRUE(chain(2).ok());
  EXPECT_EQ(chain(5).error().code, 5);
}

TEST(ResultTest, AssignOrReturn) {
  const struct {
    int in;
    bool ok;
    int want;  // the value, or the failing step's error code
  } cases[] = {
      {16, true, 6},   // 8, 4, then 2 into the existing variable
      {6, false, 3},   // the first step passes, the second fails
      {5, false, 5},   // the first step fails
      {12, false, 3},  // the third step fails, into an existing variable
  };
  for (const auto& c : cases) {
    kelp::Result<int, Err> r = quarter_plus_eighth(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().code, c.want) << c.in;
  }
  EXPECT_EQ(*unboxed(42), "42");
  EXPECT_EQ(unboxed(-1).error().code, -1);
  EXPECT_EQ(*moves_after_taking(), std::make_pair(1, 0));
}

TEST(ResultTest, MappedError) {
  const struct {
    const char* in;
    bool ok;
    int want;  // the value, or the mapped error code
  } cases[] = {
      {"42", true, 42},
      {"x2", false, 113},  // "x is no digit", 13 characters
      {"4y", false, 113},  // into the existing variable
      {"43", false, -3},   // the check's error, mapped by the lambda
  };
  for (const auto& c : cases) {
    kelp::Result<int, Err> r = two_digits(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().code, c.want) << c.in;
  }
}

TEST(FatalDeathTest, SaysWhereItStopped) {
  EXPECT_DEATH(kelp::fatal("broken invariant"), "broken invariant\n  at .*result_test\\.cc:[0-9]+ in .*TestBody");
}

}  // namespace
