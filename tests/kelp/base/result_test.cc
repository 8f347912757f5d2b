#include <gtest/gtest.h>

#include "kelp/base/result.h"

namespace {
struct Err { int code; };
kelp::Result<int, Err> half(int x) {
  if (x % 2) return Err{x};
  return x / 2;
}
kelp::Result<void, Err> chain(int x) {
  KELP_TRY(half(x));
  return {};
}
}  // namespace

TEST(ResultTest, ValueAndError) {
  EXPECT_EQ(*half(4), 2);
  EXPECT_FALSE(half(3).ok());
  EXPECT_EQ(half(3).error().code, 3);
  EXPECT_TRUE(chain(2).ok());
  EXPECT_EQ(chain(5).error().code, 5);
}

#include "src/error.h"
#include "src/cli/version.h"

TEST(AppErrorTest, ChainOrder) {
  ko::AppError e = ko::AppError("disk full").context("cannot write").context("failed to save");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.message(), "failed to save");
  EXPECT_EQ(e.chain()[2], "disk full");
  EXPECT_STREQ(ko::version(), "0.1.3");
}
