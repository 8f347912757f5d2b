#include "kelp/awareness/awareness_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AwarenessRecordsTest, MessagesReadBackAndStopAtTheirLastRecord) {
  Bytes peers{0x02};
  write_peer_record(peers, EncodedPeerInfo{300, -64, KelpValue::from_text("x")});
  write_peer_record(peers, EncodedPeerInfo{1, 64, KelpValue()});
  // peer 300 = AC 02; -64 = 7F; String tag 4, length 1, "x"; 64 = 80 01.
  EXPECT_EQ(peers, (Bytes{0x02, 0xac, 0x02, 0x7f, 0x04, 0x01, 'x', 0x01, 0x80, 0x01, 0x00}));
  peers.push_back(0xff);  // trailing bytes are not read
  auto read = decode_peer_records(peers);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].peer, 300u);
  EXPECT_EQ((*read)[0].counter, -64);
  EXPECT_EQ((*read)[0].state, KelpValue::from_text("x"));

  Bytes keyed{0x01};
  write_ephemeral_entry(keyed, EncodedState{"k", KelpValue::from_bool(true), -1});
  EXPECT_EQ(keyed, (Bytes{0x01, 0x01, 'k', 0x01, 0x01, 0x01, 0x01}));
  auto entries = decode_ephemeral_entries(keyed);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ((*entries)[0].key, "k");
  EXPECT_EQ((*entries)[0].state, KelpValue::from_bool(true));
  EXPECT_EQ((*entries)[0].timestamp, -1);
}

TEST(AwarenessRecordsTest, AHugeCountFailsWhenTheInputRunsOut) {
  // 4,000,000,000 records claimed over a few bytes: nothing is reserved for
  // them and the read ends at the input's end.
  Bytes b{0x80, 0xd0, 0xac, 0xf3, 0x0e, 0x01, 0x02, 0x00};
  EXPECT_EQ(decode_peer_records(b).error(), CompactError::UnexpectedEnd);
  EXPECT_EQ(decode_ephemeral_entries(b).error(), CompactError::UnexpectedEnd);
}

}  // namespace
}  // namespace kelp
