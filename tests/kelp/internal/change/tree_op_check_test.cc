// The tree ops a peer's change may hold: none of the reserved peer, none
// that moves the hidden parent of deleted nodes.
#include "kelp/internal/change/tree_op_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kelp/common/tree_diff.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {
namespace {

TEST(TreeOpCheckTest, RefusesTheReservedPeerAndTheHiddenParent) {
  SharedArena arena;
  ContainerIdx tree = arena.register_container(ContainerID::new_root("t", ContainerType::Tree));
  ContainerIdx map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // Each op sits at counter 0 and uses the default position, so the cases differ just in kind,
  // target, parent and authoring peer.
  auto tree_op = [&](TreeOp::Kind kind, TreeID target, std::optional<TreeID> parent) {
    return Op(0, tree,
              OpContent(TreeOpContent{
                  std::make_shared<const TreeOp>(TreeOp{kind, target, parent, FractionalIndex::default_()})}));
  };
  // A map op under the reserved peer must pass here, which shows that the tree check looks at tree
  // ops alone.
  auto map_op = [&] { return Op(0, map, OpContent(MapOpContent{InternalString("k"), KelpValue::from_i64(1)})); };
  struct Case {
    const char* name;
    PeerID peer;
    Op op;
    bool ok;
  };
  // The hidden parent is fine as a destination, since moving a node there deletes it, but not as a
  // target. The move by the reserved peer targets a node of peer 1, so the refusal has to come
  // from the change's author and not from the target.
  const Case cases[] = {
      {"a create", 1, tree_op(TreeOp::Create, TreeID{1, 0}, std::nullopt), true},
      {"a move into the deleted nodes", 1, tree_op(TreeOp::Move, TreeID{1, 0}, kDeletedTreeRoot), true},
      {"a create by the reserved peer", kMaxPeer, tree_op(TreeOp::Create, TreeID{kMaxPeer, 0}, std::nullopt), false},
      {"a move by the reserved peer", kMaxPeer, tree_op(TreeOp::Move, TreeID{1, 0}, std::nullopt), false},
      {"a move of the hidden parent", 1, tree_op(TreeOp::Move, kDeletedTreeRoot, std::nullopt), false},
      {"a delete of the hidden parent", 1, tree_op(TreeOp::Delete, kDeletedTreeRoot, std::nullopt), false},
      {"a map op of the reserved peer is another check's", kMaxPeer, map_op(), true},
  };
  for (const Case& c : cases) {
    Change change;
    // The id carries the author the check looks at, and its counter 0 matches the counter of the
    // op pushed next.
    change.id = ID{c.peer, 0};
    change.push_op(c.op);
    Result<void> r = check_tree_ops(change);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeDataCorruptionError) << c.name;
  }
}

}  // namespace
}  // namespace kelp
