// What every tree state holds, checked from its public answers: each node
// listed once under its parent, siblings in NodePosition order, every node
// reached from Root or Deleted (so no cycle), the live ones from Root.
#ifndef TESTS_KELP_INTERNAL_STATE_TREE_CHECK_H_
#define TESTS_KELP_INTERNAL_STATE_TREE_CHECK_H_

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "kelp/internal/state/tree_state.h"

namespace kelp::testing {

inline void check_tree_consistent(const TreeState& s) {
  std::set<TreeID> listed;
  auto check_group = [&](const TreeParentId& p) {
    const ChildrenList* c = s.children_of(p);
    if (!c) return;
    std::optional<NodePosition> prev;
    uint64_t index = 0;
    c->for_each([&](const ChildEntry& e) {
      ASSERT_TRUE(listed.insert(e.id).second) << e.id.to_string() << " listed twice";
      // Children of Deleted have no index.
      if (p.kind != TreeParentId::Deleted) ASSERT_EQ(s.get_index_by_tree_id(e.id), index) << e.id.to_string();
      ++index;
      ASSERT_TRUE(s.is_parent(e.id, p)) << e.id.to_string() << " listed under another parent";
      if (prev) ASSERT_LT(*prev, e.pos) << "siblings out of order under " << p.debug_string();
      prev = e.pos;
    });
  };
  check_group(TreeParentId::root());
  check_group(TreeParentId::deleted());
  for (TreeID t : s.nodes()) check_group(TreeParentId::node_of(t));
  ASSERT_EQ(listed.size(), s.node_count());
  size_t reached = s.alive_node_records().size() + s.deleted_node_records().size();
  ASSERT_EQ(reached, s.node_count()) << "a node is off every path from Root and Deleted";
  for (const TreeNodeRecord& r : s.alive_node_records()) ASSERT_FALSE(*s.is_node_deleted(r.id));
  for (const TreeNodeRecord& r : s.deleted_node_records()) ASSERT_TRUE(*s.is_node_deleted(r.id));
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_STATE_TREE_CHECK_H_
