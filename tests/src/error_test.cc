/*
 * Checks that each context() call puts its message in front of the chain, and pins the version
 * string.
 */
#include "src/error.h"

#include <gtest/gtest.h>

#include "src/cli/version.h"

TEST(AppErrorTest, ChainOrder) {
  ko::AppError e = ko::AppError("disk full").context("cannot write").context("failed to save");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.message(), "failed to save");
  EXPECT_EQ(e.chain()[2], "disk full");
  EXPECT_STREQ(ko::version(), "0.1.3");
}
