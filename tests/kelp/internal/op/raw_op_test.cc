/*
 * Checks the step from ops that carry their own values to ops that point into a shared arena, and
 * the walk that reports the child containers in an op's content. Conversion puts list values in
 * the arena and leaves only a range in the op, so the walk has to be given the same arena to look
 * them up.
 */
#include "kelp/internal/op/raw_op.h"

#include <gtest/gtest.h>

#include "kelp/internal/op/tree_op.h"

namespace kelp {
namespace {

TEST(RawOps, ConvertIntoArenas) {
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::new_normal(ID{1, 0}, ContainerType::List));
  ContainerIdx text = arena.register_container(ContainerID::new_normal(ID{1, 1}, ContainerType::Text));
  std::vector<KelpValue> values = {KelpValue::from_i64(1), KelpValue::from_i64(2)};
  Op a = convert_raw_op(arena, ListOp(ListOp::Insert{ListSlice::owned(values), 0}), 5, list);
  auto* ins = a.content.as_list()->get<StoredListOp::Insert>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->slice, (SliceRange{0, 2}));
  Op b = convert_raw_op(arena, ListOp(ListOp::Insert{ListSlice::raw_str("h\xC3\xA9"), 3}), 7, text);
  auto* t = b.content.as_list()->get<StoredListOp::InsertText>();
  ASSERT_NE(t, nullptr);
  // Text is counted in characters: é is two bytes, so three bytes give a length of 2. The start is
  // 0 although two list values are already stored, so text is numbered apart from values.
  EXPECT_EQ(t->unicode_start, 0u);
  EXPECT_EQ(t->unicode_len, 2u);
  EXPECT_EQ(t->pos, 3u);
  EXPECT_EQ(t->slice.as_bytes(), "h\xC3\xA9");
  // This form takes a container id that was not registered above and registers it itself, which
  // the lookup below relies on.
  Op c = convert_raw_op_for_id(arena, ContainerID::new_root("tasks", ContainerType::Map), 9,
                               MapOpContent{"k", KelpValue::from_i64(3)});
  EXPECT_EQ(c.container, arena.id_to_idx(ContainerID::new_root("tasks", ContainerType::Map)));
  EXPECT_EQ(arena.get_values(0, 2), values);
}

TEST(RawOps, VisitChildContainers) {
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::new_normal(ID{1, 0}, ContainerType::List));
  ContainerID child = ContainerID::new_normal(ID{1, 4}, ContainerType::Map);
  std::vector<KelpValue> values = {KelpValue::from_i64(1), KelpValue::from_container(child)};
  // Content, not container, decides what is reported: the map and tree ops sit on a list index and
  // still give their child. Creating tree node {9, 2} gives a Map container with that same id,
  // while a placeholder range gives nothing.
  struct Case {
    const char* name;
    Op op;
    std::vector<ContainerID> expected;
  } cases[] = {
      {"list insert", convert_raw_op(arena, ListOp(ListOp::Insert{ListSlice::owned(values), 0}), 2, list), {child}},
      {"map set", Op(3, list, OpContent(MapOpContent{"k", KelpValue::from_container(child)})), {child}},
      {"map delete", Op(3, list, OpContent(MapOpContent{"k", std::nullopt})), {}},
      {"tree node map",
       Op(4, list,
          OpContent(TreeOpContent{std::make_shared<const TreeOp>(
              TreeOp{TreeOp::Create, TreeID{9, 2}, std::nullopt, FractionalIndex::from_vec({1})})})),
       {ContainerID::new_normal(ID{9, 2}, ContainerType::Map)}},
      {"placeholder", Op(5, list, OpContent(StoredListOp(StoredListOp::Insert{SliceRange::placeholder(3), 0}))), {}},
  };
  for (const auto& c : cases) {
    std::vector<ContainerID> seen;
    visit_op_child_containers(arena, c.op, [&](const ContainerID& id) { seen.push_back(id); });
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelp
