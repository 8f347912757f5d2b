// Golden bytes of the two whole-document blobs: a small document of two
// commits, exported as a snapshot and as the updates since the empty version.
// Both texts were written by the encoder of an earlier release; a change that
// alters either breaks every stored base file or every peer that reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/columnar/test_util.h"

namespace kelp {
namespace {

using testing::hex;
using testing::to_hex;

const std::vector<uint8_t> kSnapshot =
    hex("6b656c700000000000000000000000000cf50b560003cc0000004b454c50000005000501100107000000000000000101"
        "0000000000050100000100100304010000080400000000040100000a2d0730314a5441534b057469746c6504646f6e65"
        "0e736368656d615f76657273696f6e057461736b73046d65746100180104060900020002010601000602010104080b01"
        "08020a0100110900050a777269746520646f63730203010002006672010708000200767601070a0000880090000300ee"
        "8e371f01000000050000000c000000000000000007000000000002007676c295b60ca9000000b90000004b454c500004"
        "224d1860408278000000f31800020100057461736b730101057469746c65040a777269746520646f63730104646f6e65"
        "0107000100f61304000100060080046d657461000100010e736368656d615f76657273696f6e0302002c005203000700"
        "805b00002b00b10730314a5441534b0701070f00035200a00000000031005b00030000000000a541d666010000000500"
        "00000d000007000000000000000000000001070080057461736b73b772990c9000000000000000");

const std::vector<uint8_t> kUpdates =
    hex("6b656c700000000000000000000000001b76140a00048801000500050110010700000000000000010100000000000501"
        "00000100100304010000080400000000040100000a2d0730314a5441534b057469746c6504646f6e650e736368656d61"
        "5f76657273696f6e057461736b73046d65746100180104060900020002010601000602010104080b0108020a01001109"
        "00050a777269746520646f6373020301");

// Peer 7, no timestamps: a task map with a title and a flag, then a meta
// entry and the flag deleted.
KelpDocImpl two_commits() {
  KelpDocImpl doc = KelpDocImpl::new_public();
  EXPECT_TRUE(doc.set_peer_id(7).ok());
  MapHandler tasks = doc.get_map("tasks");
  Result<MapHandler> task = tasks.insert_container("01JTASK", MapHandler::new_detached());
  EXPECT_TRUE(task.ok());
  EXPECT_TRUE(task->insert("title", KelpValue::from_text("write docs")).ok());
  EXPECT_TRUE(task->insert("done", KelpValue::from_bool(false)).ok());
  doc.commit_then_renew();
  EXPECT_TRUE(doc.get_map("meta").insert("schema_version", KelpValue::from_i64(1)).ok());
  EXPECT_TRUE(task->delete_("done").ok());
  doc.commit_then_renew();
  return doc;
}

TEST(DocGoldenTest, SnapshotAndUpdates) {
  KelpDocImpl doc = two_commits();
  const struct {
    const char* name;
    ExportMode mode;
    const std::vector<uint8_t>& golden;
  } cases[] = {
      {"fast snapshot", ExportMode::snapshot(), kSnapshot},
      {"fast updates", ExportMode::updates(VersionVector()), kUpdates},
  };
  for (const auto& c : cases) {
    auto bytes = doc.export_(c.mode);
    ASSERT_TRUE(bytes.ok()) << c.name;
    EXPECT_EQ(to_hex(*bytes), to_hex(c.golden)) << c.name;

    KelpDocImpl back = KelpDocImpl::new_public();
    ASSERT_TRUE(back.import(c.golden).ok()) << c.name;
    EXPECT_EQ(back.get_deep_value(), doc.get_deep_value()) << c.name;
    EXPECT_EQ(back.oplog_vv(), doc.oplog_vv()) << c.name;
  }
}

}  // namespace
}  // namespace kelp
