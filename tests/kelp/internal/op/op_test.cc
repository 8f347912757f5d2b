/*
 * Checks how an op behaves as a run of atoms: ops that follow on from each other fold into one,
 * and a run can be cut by offsets counted from its own start. Small helpers build the ops, and cut
 * results are compared with ops built directly. Size estimates and debug text are pinned to exact
 * values, and misuse must end the process.
 */
#include "kelp/internal/op/op.h"

#include "kelp/internal/op/local_op.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

ContainerIdx idx(ContainerType t, uint32_t i = 0) { return ContainerIdx::from_index_and_type(i, t); }

Op map_set(Counter c, const char* key) {
  return Op(c, idx(ContainerType::Map), MapOpContent{InternalString(key), KelpValue::from_i64(1)});
}

// The half-open range start..end also sets the op's length in atoms, end - start. The container is
// free, so a test can pair an insert with text or even a map.
Op list_insert(Counter c, uint32_t start, uint32_t end, uint64_t pos, ContainerIdx in = idx(ContainerType::List)) {
  return Op(c, in, StoredListOp(StoredListOp::Insert{SliceRange{start, end}, pos}));
}

// The first pair folds because everything continues: counter 0 + 3 atoms = 3, range 0..3 meets
// 3..5, and position 0 + 3 = 3. The other rows break one condition or use a kind that does not
// fold.
TEST(OpTest, Folding) {
  struct Case {
    Op a, b;
    bool mergeable;
    const char* name;
  } cases[] = {
      {list_insert(0, 0, 3, 0), list_insert(3, 3, 5, 3), true, "consecutive inserts"},
      {list_insert(0, 0, 3, 0), list_insert(4, 3, 5, 3), false, "counter gap"},
      {list_insert(0, 0, 3, 0), list_insert(3, 3, 5, 3, idx(ContainerType::List, 1)), false, "other container"},
      {map_set(0, "k"), map_set(1, "k"), false, "map ops never fold"},
      {Op(0, idx(ContainerType::Tree), TreeOpContent{}), Op(1, idx(ContainerType::Tree), TreeOpContent{}), false,
       "tree ops never fold"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_mergeable(c.b), c.mergeable) << c.name;
    if (!c.mergeable) continue;
    Op m = c.a;
    m.merge(c.b);
    EXPECT_EQ(m.atom_len(), 5u) << c.name;
    EXPECT_EQ(m.counter, 0) << c.name;
  }
}

TEST(OpTest, Slice) {
  Op op = list_insert(10, 3, 8, 2);
  Op s = op.slice(1, 4);
  // Offset 1 moves the starts together: counter 10 to 11, range start 3 to 4, position 2 to 3.
  // Offset 4 puts the range end at 3 + 4 = 7.
  EXPECT_EQ(s, list_insert(11, 4, 7, 3));
  Op m = map_set(4, "k");
  EXPECT_EQ(m.slice(0, 1), m);
}

// An empty cut is refused, and so is an end past the length, which is 5 for this insert and 1 for
// a map op.
TEST(OpDeathTest, SliceChecks) {
  Op op = list_insert(10, 3, 8, 2);
  EXPECT_DEATH(op.slice(3, 3), "3 should be greater than 3");
  EXPECT_DEATH(op.slice(4, 2), "2 should be greater than 4");
  EXPECT_DEATH(op.slice(0, 6), "assertion failed: to <= self.atom_len\\(\\)");
  EXPECT_DEATH(map_set(0, "k").slice(0, 2), "assertion failed: to <= self.atom_len\\(\\)");
}

// One op of each content kind, with its expected size estimate.
struct SizeCase {
  const char* name;
  size_t size;
  // A function pointer, so that no op is built during static initialization; the captureless
  // lambdas in the table convert to it.
  Op (*make)();
};

Op list_op_in(ContainerType t, StoredListOp l) { return Op(0, idx(t), OpContent(std::move(l))); }

const SizeCase kSizeCases[] = {
    {"list insert", 20, [] { return list_insert(0, 0, 5, 0); }},
    {"movable-list insert", 20, [] { return list_insert(0, 0, 5, 0, idx(ContainerType::MovableList)); }},
    {"insert into text", 5, [] { return list_insert(0, 0, 5, 0, idx(ContainerType::Text)); }},
    {"text insert counts bytes", 6,
     [] {
       // Five characters but six bytes, since é takes two, and the estimate follows the bytes.
       return list_op_in(ContainerType::Text,
                         StoredListOp::InsertText{BytesSlice::from_bytes("h\xc3\xa9llo"), 0, 5, 0});
     }},
    {"delete", 8, [] { return list_op_in(ContainerType::List, StoredListOp::new_del({1, 0}, 0, 3)); }},
    {"move", 8, [] { return list_op_in(ContainerType::MovableList, StoredListOp::Move{0, IdLp{1, 1}, 2}); }},
    {"set", 7, [] { return list_op_in(ContainerType::MovableList, StoredListOp::Set{IdLp{1, 1}, KelpValue()}); }},
    {"style start", 10,
     [] {
       return list_op_in(ContainerType::Text, StoredListOp::StyleStart{0, 1, InternalString("b"), KelpValue(), 0});
     }},
    {"style end", 1, [] { return list_op_in(ContainerType::Text, StoredListOp::StyleEnd{}); }},
    {"map", 3, [] { return map_set(0, "k"); }},
    {"tree", 8, [] { return Op(0, idx(ContainerType::Tree), TreeOpContent{}); }},
    {"unknown", 6, [] { return Op(0, idx(ContainerType::unknown(7)), UnknownOpContent{}); }},
};

TEST(OpTest, EstimatedSize) {
  for (const SizeCase& c : kSizeCases) EXPECT_EQ(c.make().estimated_size(), c.size) << c.name;
  EXPECT_DEATH(list_insert(0, 0, 5, 0, idx(ContainerType::Map)).estimated_size(),
               "internal error: entered unreachable code");
}

TEST(OpTest, DebugForm) {
  EXPECT_EQ(list_insert(3, 0, 2, 1, idx(ContainerType::List, 2)).debug_string(),
            "Op { counter: 3, container: ContainerIdx(List 2), content: List(Insert { slice: SliceRange(0..2), "
            "pos: 1 }) }");
}

TEST(LocalOpContentTest, OnlyListDeletesFold) {
  LocalOpContent del = ListOp::new_del({1, 10}, 5, 1);
  // The same position continues the first delete, because removing one item moves the next into
  // its place; the target id follows on too, 10 + 1 = 11.
  LocalOpContent next_del = ListOp::new_del({1, 11}, 5, 1);
  LocalOpContent set = MapOpContent{InternalString("k"), std::nullopt};
  EXPECT_TRUE(del.is_mergeable(next_del));
  EXPECT_FALSE(set.is_mergeable(set));
  EXPECT_FALSE(del.is_mergeable(set));
  del.merge(next_del);
  EXPECT_EQ(del.atom_len(), 2u);
  EXPECT_EQ(set.atom_len(), 1u);
  // Merging ops that do not fold ends the process, so is_mergeable has to be asked first.
  EXPECT_DEATH(set.merge(set), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace kelp
