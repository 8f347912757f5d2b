#include "kelp/internal/undo/stack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelp {
namespace {

struct Item {
  int id;
};
struct Batch {
  std::map<std::string, int> cid_to_events;
  std::vector<std::string> order;
};
using Stack = UndoStack<Item, Batch>;

TEST(UndoStackTest, NewStackHasOneEmptyGroup) {
  Stack s = Stack::new_stack();
  ASSERT_EQ(s.stack.size(), 1u);
  EXPECT_TRUE(s.stack[0].items.empty());
  EXPECT_EQ(s.size, 0u);
  ASSERT_TRUE(s.stack[0].diff);
  EXPECT_EQ(s.stack[0].diff.use_count(), 1);
  EXPECT_TRUE(s.stack[0].diff->value.cid_to_events.empty());
  EXPECT_TRUE(s.stack[0].diff->value.order.empty());
  EXPECT_TRUE(s.stack[0].diff->mu.try_lock());
  s.stack[0].diff->mu.unlock();
}

TEST(UndoStackTest, TwoStacksShareNothing) {
  Stack undo = Stack::new_stack();
  Stack redo = Stack::new_stack();
  undo.stack[0].diff->value.order.push_back("cid:root-tasks:Map");
  EXPECT_TRUE(redo.stack[0].diff->value.order.empty());
  EXPECT_NE(undo.stack[0].diff, redo.stack[0].diff);
}

TEST(UndoStackTest, ClearGivesAFreshBatch) {
  Stack s = Stack::new_stack();
  auto old = s.stack[0].diff;
  s.stack[0].items.push_back({1});
  s.stack.push_back(Stack::fresh_group());
  s.size = 1;
  s.clear();
  ASSERT_EQ(s.stack.size(), 1u);
  EXPECT_TRUE(s.stack[0].items.empty());
  EXPECT_EQ(s.size, 0u);
  EXPECT_NE(s.stack[0].diff, old);
}

}  // namespace
}  // namespace kelp
