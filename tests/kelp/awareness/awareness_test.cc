/*
 * Checks a store that keeps one state per peer and settles conflicts by counter: local writes
 * raise the local peer's counter, and a remote record is taken only when it is newer than the
 * stored one. Time comes from an integer that the tests move by hand, so expiry can be checked to
 * the exact unit. Messages are built with the record writers and fed to the store, or compared
 * with what it encodes. The last test covers the clock arithmetic on its own, at the ends of the
 * 64-bit range.
 */
#include "kelp/awareness/awareness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kelp/awareness/awareness_records.h"

namespace kelp {
namespace {

using Bytes = std::vector<uint8_t>;

// A store whose clock reads *now.
struct PeerStore {
  // Declared before the store because members are initialised in this order and the store's clock
  // copies this pointer. The clock and the test then share one integer, so assigning to *now moves
  // the store's time.
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1000);
  Awareness store;
  explicit PeerStore(PeerID peer, int64_t timeout = 30) : store(peer, timeout, [t = now] { return *t; }) {}
};

// Lays out a message as the record count followed by the records in the given order, with nothing
// after them. It does not remove duplicates or check the peers.
Bytes peer_message(std::vector<EncodedPeerInfo> records) {
  Bytes out;
  write_uleb128(out, records.size());
  for (const EncodedPeerInfo& r : records) write_peer_record(out, r);
  return out;
}

KelpValue int_value(int64_t v) { return KelpValue::from_i64(v); }

TEST(AwarenessTest, SetLocalCountsAndReads) {
  PeerStore f(1);
  EXPECT_FALSE(f.store.local_state().has_value());
  f.store.set_local(int_value(5));
  f.store.set_local(int_value(6));
  EXPECT_EQ(f.store.peers().at(1).counter, 2);
  EXPECT_EQ(f.store.peers().at(1).timestamp, 1000);
  EXPECT_EQ(*f.store.local_state(), int_value(6));
}

TEST(AwarenessTest, EncodesItsRecordsByteForByte) {
  PeerStore f(1);
  f.store.set_local(int_value(5));
  // count 1; peer 1; counter 1 (zigzag 2); I64 tag 3, zigzag(5) = 10.
  EXPECT_EQ(f.store.encode_all(), (Bytes{0x01, 0x01, 0x02, 0x03, 0x0a}));
  PeerID twice[] = {1, 9, 1};
  // Records are written in the order asked for. Peer 1 appears twice because it was named twice,
  // while peer 9 has no record and is left out, so the count is 2 and not 3.
  EXPECT_EQ(f.store.encode_peers(twice), (Bytes{0x02, 0x01, 0x02, 0x03, 0x0a, 0x01, 0x02, 0x03, 0x0a}));
  EXPECT_EQ(f.store.encode_peers({}), Bytes{0x00});
  PeerID unknown[] = {7};
  EXPECT_EQ(f.store.encode_peers(unknown), Bytes{0x00});
  // A counter of -1 travels as the zigzag value 1.
  Bytes neg;
  write_peer_record(neg, EncodedPeerInfo{2, -1, KelpValue()});
  EXPECT_EQ(neg, (Bytes{0x02, 0x01, 0x00}));
}

// A store sends the same records often; every kind of write must show in the
// next encoding, not the bytes the last one wrote.
TEST(AwarenessTest, EachWriteShowsInTheNextEncoding) {
  PeerStore f(1);
  f.store.set_local(int_value(5));
  ASSERT_TRUE(f.store.apply_remote(peer_message({{2, 1, int_value(7)}}), 2).ok());
  PeerID both[] = {1, 2};
  // The expected bytes are built apart from the store, so a stale encoding of either record would
  // differ. Both the local and the remote way of writing are changed before the next comparison.
  EXPECT_EQ(f.store.encode_peers(both), peer_message({{1, 1, int_value(5)}, {2, 1, int_value(7)}}));
  f.store.set_local(int_value(6));
  ASSERT_TRUE(f.store.apply_remote(peer_message({{2, 2, int_value(8)}}), 2).ok());
  EXPECT_EQ(f.store.encode_peers(both), peer_message({{1, 2, int_value(6)}, {2, 2, int_value(8)}}));
  PeerID second[] = {2};
  EXPECT_EQ(f.store.encode_peers(second), peer_message({{2, 2, int_value(8)}}));
}

TEST(AwarenessTest, ApplyRemoteTakesOnlyNewerCounters) {
  struct Case {
    const char* name;
    bool local_set;  // the local peer (1) set a state first
    int32_t stored;  // peer 2's counter before, 0 for no record
    EncodedPeerInfo record;
    bool want_added, want_updated;
    int32_t want_counter;  // of the record's peer afterwards
  };
  const Case cases[] = {
      {"a new peer is added", false, 0, {2, 1, int_value(7)}, true, false, 1},
      {"a greater counter replaces", false, 3, {2, 4, int_value(7)}, false, true, 4},
      {"the same counter is ignored", false, 3, {2, 3, int_value(7)}, false, false, 3},
      {"an older counter is ignored", false, 3, {2, 2, int_value(7)}, false, false, 3},
      {"the local peer is never overwritten", true, 0, {1, 99, int_value(7)}, false, false, 1},
      {"the local peer is stored when it has no record", false, 0, {1, 99, int_value(7)}, true, false, 99},
  };
  for (const Case& c : cases) {
    PeerStore f(1);
    if (c.local_set) f.store.set_local(int_value(0));
    // The earlier state is 0 and the incoming one is 7, so the state check below can tell whether
    // the record was taken. A stored counter of 0 skips this step.
    if (c.stored) ASSERT_TRUE(f.store.apply_remote(peer_message({{2, c.stored, int_value(0)}}), 2).ok());
    *f.now = 2000;
    // The record's own peer is passed as the sender, because a record naming any other peer would
    // be dropped whatever its counter.
    auto got = f.store.apply_remote(peer_message({c.record}), c.record.peer);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->added.size(), c.want_added ? 1u : 0u) << c.name;
    EXPECT_EQ(got->updated.size(), c.want_updated ? 1u : 0u) << c.name;
    const PeerInfo& info = f.store.peers().at(c.record.peer);
    EXPECT_EQ(info.counter, c.want_counter) << c.name;
    EXPECT_EQ(info.state == int_value(7), c.want_added || c.want_updated) << c.name;
    // A taken record is fresh from now, whatever the sender's clock says.
    if (c.want_added || c.want_updated) EXPECT_EQ(info.timestamp, 2000) << c.name;
  }
}

TEST(AwarenessTest, ReportsEachChangedPeerInMessageOrder) {
  PeerStore f(1);
  ASSERT_TRUE(f.store.apply_remote(peer_message({{3, 1, int_value(0)}}), std::nullopt).ok());
  // With no sender given, records of several peers are taken from one message. Peer 3 is already
  // stored at counter 1, so its counter 2 is an update, while peers 2 and 4 are additions.
  auto got = f.store.apply_remote(peer_message({{2, 1, int_value(0)}, {3, 2, int_value(0)}, {4, 1, int_value(0)}}),
                                  std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->added, (std::vector<PeerID>{2, 4}));
  EXPECT_EQ(got->updated, (std::vector<PeerID>{3}));
}

TEST(AwarenessTest, ARecordNamesOnlyItsSender) {
  // Peer 9 forges peer 2's record with the largest counter: were it taken,
  // peer 2's own records would never be greater again.
  PeerStore f(1);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The record that does not name the sender is skipped without failing the message, so peer 9's
  // own record in the same message is still taken.
  auto forged = f.store.apply_remote(peer_message({{2, kMax, int_value(666)}, {9, 1, int_value(9)}}), 9);
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(forged->added, std::vector<PeerID>{9});
  EXPECT_EQ(f.store.peers().count(2), 0u);
  auto real = f.store.apply_remote(peer_message({{2, 2, int_value(2)}}), 2);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->added, std::vector<PeerID>{2});
  EXPECT_EQ(f.store.peers().at(2).state, int_value(2));
}

TEST(AwarenessTest, TheLocalCounterStopsAtItsLargestValue) {
  PeerStore f(1);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The local peer has no record yet, so its counter can be put at the limit through a message. A
  // plain increment in the next write would overflow a signed integer.
  ASSERT_TRUE(f.store.apply_remote(peer_message({{1, kMax, int_value(0)}}), 1).ok());
  f.store.set_local(int_value(1));
  // The counter stays at the limit while the state still changes, so local reads show the new
  // value.
  EXPECT_EQ(f.store.peers().at(1).counter, kMax);
  EXPECT_EQ(*f.store.local_state(), int_value(1));
}

TEST(AwarenessTest, ExpiresAfterTheTimeoutAndReportsARemovedPeerOnce) {
  PeerStore f(1, 30);
  ASSERT_TRUE(f.store.apply_remote(peer_message({{2, 1, int_value(0)}}), 2).ok());
  *f.now = 1030;  // exactly the timeout old: still live
  EXPECT_EQ(f.store.encode_all(), (Bytes{0x01, 0x02, 0x02, 0x03, 0x00}));
  EXPECT_TRUE(f.store.drop_expired().empty());
  *f.now = 1031;
  // An expired record is left out of encodings as soon as the clock passes the limit, at an age of
  // 31 against a timeout of 30, even though drop_expired has not yet removed it.
  EXPECT_EQ(f.store.encode_all(), Bytes{0x00});
  PeerID two[] = {2};
  EXPECT_EQ(f.store.encode_peers(two), Bytes{0x00});
  EXPECT_EQ(f.store.drop_expired(), std::vector<PeerID>{2});
  EXPECT_TRUE(f.store.drop_expired().empty());
  EXPECT_EQ(f.store.peers().count(2), 0u);
}

TEST(AwarenessTest, RefusesBytesThatDoNotDecode) {
  // One record of peer 2 with counter 1, whose value is 600 lists of one element around a null.
  // The bytes are complete, so only the nesting depth can make the read fail.
  Bytes deep{0x01, 0x02, 0x02};
  for (int i = 0; i < 600; ++i) deep.insert(deep.end(), {0x05, 0x01});  // lists in lists
  deep.push_back(0x00);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  // The short record gives a peer but no counter. The six-byte counter is longer than the five
  // bytes a 32-bit varint can need.
  const Case cases[] = {
      {"empty", {}, "Failed to decode data: UnexpectedEnd"},
      {"a record cut short", {0x01, 0x02}, "Failed to decode data: UnexpectedEnd"},
      {"an unknown value kind", {0x01, 0x02, 0x02, 0x09}, "Failed to decode data: BadVariant"},
      {"a counter of six bytes", {0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "Failed to decode data: BadVarint"},
      {"values nested too deep", deep, "Failed to decode data: TooDeep"},
  };
  for (const Case& c : cases) {
    PeerStore f(1);
    auto got = f.store.apply_remote(c.bytes, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    // A failed message must leave no record behind.
    EXPECT_TRUE(f.store.peers().empty()) << c.name;
  }
}

TEST(AwarenessClockTest, ExpiryNeverOverflows) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Age counts as expired only when it is greater than the timeout: 1000 - 970 = 30 is live and
  // 1000 - 969 = 31 is not. Subtracting the smallest timestamp from 1000 would overflow 64 bits,
  // and a timestamp ahead of the clock is not expired.
  struct Case {
    int64_t now, timestamp, timeout;
    bool want;
  } const cases[] = {
      {1000, 970, 30, false},       {1000, 969, 30, true},   {1000, kMin, 30, true},
      {kMax, kMin, kMax - 1, true}, {1000, kMax, 30, false}, {kMin, kMax, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(awareness_expired(c.now, c.timestamp, c.timeout), c.want) << c.now << " " << c.timestamp;
  }
  // A remote timestamp is capped at the clock plus the allowed skew. With the clock at its largest
  // value that sum would overflow, so the cap stays at the largest value; a timestamp below the
  // cap is kept as it is.
  EXPECT_EQ(clamp_remote_timestamp(kMax, 1000), 1000 + kAwarenessMaxSkew);
  EXPECT_EQ(clamp_remote_timestamp(kMax, kMax), kMax);
  EXPECT_EQ(clamp_remote_timestamp(5, 1000), 5);
  // Whole seconds times 1000 plus the fraction's whole milliseconds.
  EXPECT_EQ(awareness_millis(std::chrono::nanoseconds(1'234'567'891)), 1234);
  EXPECT_DEATH(awareness_millis(std::chrono::nanoseconds(-1)), "before the Unix epoch");
}

}  // namespace
}  // namespace kelp
