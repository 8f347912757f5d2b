#include "kelp/internal/doc/configure.h"

#include <gtest/gtest.h>

#include <set>

namespace kelp {
namespace {

ContainerID root(const char* name) { return ContainerID::new_root(InternalString(name), ContainerType::Map); }

TEST(Configure, Defaults) {
  Configure c;
  EXPECT_FALSE(c.record_timestamp());
  EXPECT_EQ(c.merge_interval(), 1000);
  EXPECT_FALSE(c.editable_detached_mode());
  EXPECT_FALSE(c.hide_empty_root_containers());
  EXPECT_FALSE(c.is_deleted_root(root("tasks")));
}

// A copy shares every cell with its source; a fork shares none.
TEST(Configure, CopySharesForkSeparates) {
  Configure src;
  Configure copy = src;
  Configure fork = src.fork();
  src.set_record_timestamp(true);
  src.set_merge_interval(7);
  src.set_editable_detached_mode(true);
  src.set_hide_empty_root_containers(true);
  src.add_deleted_root(root("a"));
  for (const Configure* c : {&copy, &fork}) {
    bool shared = c == &copy;
    SCOPED_TRACE(shared ? "copy" : "fork");
    EXPECT_EQ(c->record_timestamp(), shared);
    EXPECT_EQ(c->merge_interval(), shared ? 7 : 1000);
    EXPECT_EQ(c->editable_detached_mode(), shared);
    EXPECT_EQ(c->hide_empty_root_containers(), shared);
    EXPECT_EQ(c->is_deleted_root(root("a")), shared);
  }
  // A fork takes the values current at the time, and later edits of the
  // fork stay in the fork.
  Configure fork2 = src.fork();
  EXPECT_TRUE(fork2.record_timestamp());
  EXPECT_TRUE(fork2.is_deleted_root(root("a")));
  fork2.set_merge_interval(1);
  fork2.add_deleted_root(root("b"));
  EXPECT_EQ(src.merge_interval(), 7);
  EXPECT_FALSE(src.is_deleted_root(root("b")));
  EXPECT_EQ(copy.merge_interval_cell(), src.merge_interval_cell());
}

TEST(DefaultRandom, DrawsDistinctPeers) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 16; i++) seen.insert(DefaultRandom::next_u64());
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace kelp
