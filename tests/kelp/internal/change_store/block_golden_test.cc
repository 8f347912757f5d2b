// Golden bytes of a change block: two changes of one peer on a root map (a
// text, a number, a deletion, a timestamp and a commit message), as the
// encoder of an earlier release wrote them into the change store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelp/internal/change_store/block_codec.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

const std::vector<uint8_t> kBlock =
    hex("000300030213012a0000000000000002010104000000010000120180c49fd50c01a0000300067365636f6e6406010401"
        "0000040e057469746c65016e057461736b7300120104020600040500020004040b01080206010009050568656c6c6f03"
        "7d");

TEST(ChangeBlockGoldenTest, EncodeAndDecode) {
  SharedArena arena;
  ContainerIdx map = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  std::vector<Change> changes(2);
  changes[0].id = ID{42, 0};
  changes[0].timestamp = 1700000000;
  changes[0].push_op(Op(0, map, OpContent(MapOpContent{"title", KelpValue::from_text("hello")})));
  changes[0].push_op(Op(1, map, OpContent(MapOpContent{"n", KelpValue::from_i64(-3)})));
  changes[1].id = ID{42, 2};
  changes[1].lamport = 2;
  changes[1].deps = Frontiers(ID{42, 1});
  changes[1].timestamp = 1700000001;
  changes[1].commit_msg = std::make_shared<const std::string>("second");
  changes[1].push_op(Op(2, map, OpContent(MapOpContent{"n", std::nullopt})));

  EXPECT_EQ(to_hex(encode_block(changes, arena)), to_hex(kBlock));
  Result<std::vector<Change>> back = decode_block(kBlock, arena);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_EQ(back->size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ((*back)[i].debug_string(), changes[i].debug_string()) << i;
    ASSERT_EQ((*back)[i].ops.size(), changes[i].ops.size()) << i;
    for (size_t k = 0; k < changes[i].ops.size(); ++k)
      EXPECT_TRUE((*back)[i].ops[k] == changes[i].ops[k]) << i << " " << k;
  }
}

}  // namespace
}  // namespace kelp
