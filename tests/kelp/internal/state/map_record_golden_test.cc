// Golden bytes of a map's record in the state table: its header (kind,
// depth, parent) and its state (live entries, tombstones, peers), as the
// state of an earlier release stored a child map with one live key and one
// deleted key.
#include <gtest/gtest.h>

#include <vector>

#include "kelp/internal/state/container_wrapper.h"
#include "kelp/internal/state/map_state.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

const std::vector<uint8_t> kRecord =
    hex("00020100057461736b730101057469746c65040a777269746520646f63730104646f6e65020900000000000000070000"
        "000000000000040101");

TEST(MapRecordGoldenTest, EncodeAndDecode) {
  SharedArena arena;
  ContainerIdx root = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  ContainerIdx child = arena.register_container(ContainerID::new_normal(ID{7, 0}, ContainerType::Map));
  arena.set_parent(child, root);
  MapState state(child);
  state.apply_local_op("title", KelpValue::from_text("write docs"), IdFull{7, 1, 1});
  state.apply_local_op("done", std::nullopt, IdFull{9, 4, 3});
  std::vector<std::pair<InternalString, MapValue>> want(state.entries().begin(), state.entries().end());
  ContainerWrapper w = ContainerWrapper::new_empty(ContainerState(std::move(state)), child, arena).value();
  Bytes record = w.encode();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(record.data(), record.data() + record.size())), to_hex(kRecord));

  Result<ContainerWrapper> back = ContainerWrapper::new_from_bytes(Bytes::copy_from(kRecord));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->parent(), ContainerID::new_root("tasks", ContainerType::Map));
  auto s = back->get_state_mut(child);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  auto map = (*s)->as_map();
  ASSERT_TRUE(map.ok());
  std::vector<std::pair<InternalString, MapValue>> got((*map)->entries().begin(), (*map)->entries().end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelp
