/*
 * Checks how commit options hold an origin, a message and a timestamp, and how each is set or
 * replaced. The with_ calls are chained on a temporary, or a variable is moved through them and
 * assigned the result. Copies of the options share one message string through a shared pointer.
 */
#include "kelp/internal/change/commit_options.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

TEST(CommitOptionsTest, OriginInlineOrInterned) {
  // These two lengths sit on either side of the inline limit: seven bytes are stored inline, eight
  // are not.
  CommitOptions seven = CommitOptions().with_origin("1234567");
  CommitOptions eight = CommitOptions().with_origin("12345678");
  ASSERT_TRUE(seven.origin && eight.origin);
  EXPECT_TRUE(seven.origin->is_inline());
  EXPECT_FALSE(eight.origin->is_inline());
  EXPECT_EQ(eight.origin->as_str(), "12345678");
}

TEST(CommitOptionsTest, MessageReplacedAndShared) {
  CommitOptions o = CommitOptions().with_message("first");
  // The weak pointer watches the first message without keeping it alive, so expired() tells when
  // the last options holding it let go.
  std::weak_ptr<const std::string> first = o.commit_msg;
  CommitOptions copy = o;  // shares the first message
  o = std::move(o).with_message("second");
  EXPECT_EQ(*o.commit_msg, "second");
  EXPECT_FALSE(first.expired());  // still held by the copy
  copy = std::move(copy).with_message("");
  EXPECT_TRUE(first.expired());
  ASSERT_TRUE(copy.commit_msg);
  EXPECT_EQ(*copy.commit_msg, "");  // present and empty
}

TEST(CommitOptionsTest, ReplaceOrigin) {
  CommitOptions o = CommitOptions().with_origin("sync");
  o.replace_origin("import");
  EXPECT_EQ(o.origin->as_str(), "import");
  o.replace_origin(std::nullopt);
  EXPECT_FALSE(o.origin.has_value());
}

TEST(CommitOptionsTest, FromFinishedTxn) {
  CommitOptions none = CommitOptions::from_finished_txn("", nullptr, std::nullopt);
  EXPECT_FALSE(none.origin.has_value());
  EXPECT_FALSE(none.commit_msg);
  EXPECT_FALSE(none.timestamp.has_value());
  EXPECT_TRUE(none.begin_next_txn);
  CommitOptions all = CommitOptions::from_finished_txn("undo", make_commit_message("m"), 42);
  EXPECT_EQ(all.origin->as_str(), "undo");
  EXPECT_EQ(*all.commit_msg, "m");
  EXPECT_EQ(all.timestamp, 42);
}

}  // namespace
}  // namespace kelp
