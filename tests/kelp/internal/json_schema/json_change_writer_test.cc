// The JSON change writer: the peer table's order, dependencies, contents of
// every op kind, and the round trip JSON -> changes -> JSON, whose changes
// encode to the very change block the original ones do.
#include "kelp/internal/json_schema/json_change_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/change_store/block_codec.h"
#include "kelp/internal/json_schema/json_change_import.h"
#include "tests/kelp/internal/change_store/change_fixture.h"

namespace kelp {
namespace {

using testing::ChangeFixture;

// Four changes of kPeer with every op kind of every container kind.
std::vector<Change> every_op_kind(ChangeFixture& f) {
  constexpr PeerID kPeer = ChangeFixture::kPeer;
  OwnedValue str;
  str.kind = EncodedValueKind::Str;
  str.str = std::make_shared<const std::string>("later");
  // A value known only by its kind number and raw bytes, so both have to come through JSON and the
  // block unchanged.
  OwnedValue bytes;
  bytes.kind = EncodedValueKind::Future;
  bytes.future_kind = 33;
  bytes.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 7, 255});
  // Messages are set on the first and third change only and neighbours share timestamps, so
  // present, absent and repeated fields are all covered.
  std::vector<Change> cs;
  cs.push_back(ChangeFixture::change(
      kPeer, 0, 10, {ID{5, 3}}, 1000, "first",
      {f.map_set(0, "title", KelpValue::from_text("hello")), f.map_set(1, "gone", std::nullopt),
       f.map_set(2, "child", KelpValue::from_container(ContainerID::new_normal(ID{kPeer, 2}, ContainerType::List)))}));
  // Covers counters 3 to 12, so its last atom is ID{kPeer, 12}, which the next change depends on.
  // The multi-atom ops make the counter of an op differ from its place in the list.
  cs.push_back(ChangeFixture::change(
      kPeer, 3, 13, {ID{kPeer, 2}}, 1000, std::nullopt,
      {f.list_insert(3, f.list, {KelpValue::from_i64(1), KelpValue::from_text("x")}, 0),
       f.del(5, f.list, ID{9, 2}, 1, 1), f.text_insert(6, "héllo", 0), f.del(11, f.text, ID{kPeer, 7}, 3, -2)}));
  cs.push_back(ChangeFixture::change(
      kPeer, 13, 40, {ID{kPeer, 12}, ID{7, 0}}, 2000, "third",
      {f.list_insert(13, f.mlist, {KelpValue::from_bool(true)}, 0),
       Op(14, f.mlist, OpContent(StoredListOp(StoredListOp::Move{0, IdLp{kPeer, 40}, 1}))),
       Op(15, f.mlist, OpContent(StoredListOp(StoredListOp::Set{IdLp{kPeer, 40}, KelpValue::from_double(2.5)}))),
       f.del(16, f.mlist, ID{kPeer, 13}, 0, 1),
       Op(17, f.text, OpContent(StoredListOp(StoredListOp::StyleStart{0, 3, "bold", KelpValue::from_bool(true), 1}))),
       Op(18, f.text, OpContent(StoredListOp(StoredListOp::StyleEnd{})))}));
  // The tree ops vary parent and position: at the root or under a node, with positions of two, one
  // and no bytes.
  cs.push_back(ChangeFixture::change(kPeer, 19, 46, {ID{kPeer, 18}}, 2000, std::nullopt,
                                     {f.tree_op(19, TreeOp::Create, TreeID{kPeer, 19}, std::nullopt, {0x80}),
                                      f.tree_op(20, TreeOp::Create, TreeID{kPeer, 20}, TreeID{kPeer, 19}, {0x80, 0x10}),
                                      f.tree_op(21, TreeOp::Move, TreeID{kPeer, 20}, std::nullopt, {0x7F}),
                                      f.tree_op(22, TreeOp::Delete, TreeID{kPeer, 19}, std::nullopt, {}),
                                      f.future_op(23, 7, str), f.future_op(24, -1, bytes)}));
  return cs;
}

// The pointers lead into cs itself, so the vector must outlive the result and must not grow while
// it is in use.
std::vector<const Change*> ptrs(const std::vector<Change>& cs) {
  std::vector<const Change*> out;
  for (const Change& c : cs) out.push_back(&c);
  return out;
}

TEST(JsonChangeWriterTest, PeerTableInTheOrderPeersAreMet) {
  ChangeFixture f;
  // The map is a root container, whose id has no peer, so these ops add nothing to a peer table
  // and only change ids and dependencies do.
  auto root_set = [&](Counter c) { return f.map_set(c, "k", KelpValue::from_i64(1)); };
  // Peers 9 then 4, the second depending on the first.
  std::vector<Change> two = {ChangeFixture::change(9, 0, 0, {}, 0, std::nullopt, {root_set(0)}),
                             ChangeFixture::change(4, 0, 1, {ID{9, 0}}, 0, std::nullopt, {root_set(0)})};
  PeerRegister peers;
  // With a table, the peer of each written id is an index into it: 9 is met first and becomes 0, 4
  // becomes 1, and the dependency ID{9, 0} turns into ID{0, 0}.
  std::vector<JsonChange> out = encode_changes_to_json(ptrs(two), f.arena, &peers);
  EXPECT_EQ(peers.values(), (std::vector<PeerID>{9, 4}));
  EXPECT_EQ(out[0].id, (ID{0, 0}));
  EXPECT_EQ(out[1].id, (ID{1, 0}));
  EXPECT_EQ(out[1].deps, (std::vector<ID>{ID{0, 0}}));

  // A container's peer comes before the change's own.
  ContainerIdx of8 = f.arena.register_container(ContainerID::new_normal(ID{8, 0}, ContainerType::Map));
  Change on8 = ChangeFixture::change(5, 0, 0, {}, 0, std::nullopt,
                                     {Op(0, of8, OpContent(MapOpContent{"a", KelpValue::from_i64(1)}))});
  PeerRegister p2;
  // The op's container registers 8 as index 0 before the change's id registers 5, so the container
  // reads 0@0 although the change itself belongs to peer 5.
  JsonChange c = encode_change_ops_to_json(on8, f.arena, &p2);
  EXPECT_EQ(p2.values(), (std::vector<PeerID>{8, 5}));
  EXPECT_EQ(c.ops[0].container.to_string(), "cid:0@0:Map");

  // Dependencies sorted by their real peers; their indexes follow the table.
  Change deps = ChangeFixture::change(1, 0, 9, {ID{30, 0}, ID{10, 0}, ID{20, 0}}, 0, std::nullopt, {root_set(0)});
  PeerRegister p3;
  // Peer 20 is registered beforehand so that index order and peer order disagree. The change's own
  // peer 1 then gets index 1, and the dependencies, taken in the order 10, 20, 30, get 2, 0 and 3.
  // Sorting after the translation would put index 0 first and fail the check below.
  p3.register_value(20);
  EXPECT_EQ(encode_change_ops_to_json(deps, f.arena, nullptr).deps, (std::vector<ID>{ID{10, 0}, ID{20, 0}, ID{30, 0}}));
  EXPECT_EQ(encode_change_ops_to_json(deps, f.arena, &p3).deps, (std::vector<ID>{ID{2, 0}, ID{0, 0}, ID{3, 0}}));
  EXPECT_EQ(p3.values(), (std::vector<PeerID>{20, 1, 10, 30}));
}

TEST(JsonChangeWriterTest, ContentsOfTheStoredOps) {
  ChangeFixture f;
  // The delete of length -3 covers counters 1 to 3, which is why the text insert stands at 4.
  Change c = ChangeFixture::change(
      3, 0, 0, {}, 7, std::nullopt,
      {f.map_set(0, "gone", std::nullopt), f.del(1, f.text, ID{3, 0}, 4, -3), f.text_insert(4, "ab", 0)});
  // A null table leaves real peer ids in place, so the delete below still names ID{3, 0}.
  JsonChange j = encode_change_ops_to_json(c, f.arena, nullptr);
  ASSERT_EQ(j.ops.size(), 3u);
  EXPECT_EQ(j.ops[0].content, (JsonOpContent{JsonMapOp{JsonMapOp::Delete{"gone"}}}));
  // A text delete reuses the list delete inside a JsonTextOp, and keeps the negative length as
  // stored.
  EXPECT_EQ(j.ops[1].content, (JsonOpContent{JsonTextOp{JsonListOp::Delete{4, -3, ID{3, 0}}}}));
  EXPECT_EQ(j.ops[2].content, (JsonOpContent{JsonTextOp{JsonTextOp::Insert{0, "ab"}}}));
  EXPECT_FALSE(j.msg.has_value());
  EXPECT_EQ(j.timestamp, 7);

  // The single-change form uses no peer table, so peers is absent rather than an empty list, and
  // its start version is empty.
  JsonSchema one = change_to_json_schema(c, f.arena);
  EXPECT_EQ(one.schema_version, 1);
  EXPECT_TRUE(one.start_version.empty());
  EXPECT_FALSE(one.peers.has_value());
  EXPECT_EQ(one.changes.size(), 1u);
}

// The text of a small document, member by member.
TEST(JsonChangeWriterTest, GoldenText) {
  ChangeFixture f;
  Change c = ChangeFixture::change(
      7, 2, 5, {ID{7, 1}}, 1700000000, "hi",
      {f.map_set(2, "a", KelpValue::from_container(ContainerID::new_normal(ID{7, 2}, ContainerType::Text))),
       f.list_insert(3, f.list, {KelpValue::from_double(1.0), KelpValue::from_text("q\"")}, 0)});
  // Peer 7 gets index 0 and peer 9, met through the list's container id, gets 1. So the list reads
  // cid:1@1:List, and the child container set as a map value is translated too, to cid:2@0:Text.
  PeerRegister peers;
  JsonSchema s;
  // The start version is written with real peer ids: the expected text has "7":1 here, while the
  // change's id and dependency use index 0.
  s.start_version = Frontiers(ID{7, 1});
  s.changes.push_back(encode_change_ops_to_json(c, f.arena, &peers));
  // Taken only after the change is encoded, because encoding is what fills the table; taken
  // earlier, the indexes in the change would have no entries.
  s.peers = peers.take_values();
  // The double 1.0 has to keep its fraction in the text, to stay distinct from the integer 1.
  EXPECT_EQ(s.to_json_text(),
            "{\"schema_version\":1,\"start_version\":{\"7\":1},\"peers\":[\"7\",\"9\"],\"changes\":[{\"id\":\"2@0\","
            "\"timestamp\":1700000000,\"deps\":[\"1@0\"],\"lamport\":5,\"msg\":\"hi\",\"ops\":["
            "{\"container\":\"cid:root-tasks:Map\",\"content\":{\"type\":\"insert\",\"key\":\"a\",\"value\":"
            "\"\xF0\x9F\x8C\xBF:cid:2@0:Text\"},\"counter\":2},"
            "{\"container\":\"cid:1@1:List\",\"content\":{\"type\":\"insert\",\"pos\":0,\"value\":[1.0,\"q\\\"\"]},"
            "\"counter\":3}]}]}");
}

// Sends the same changes through JSON text and back, with and without a peer table, and compares
// encoded blocks. Comparing ops directly would not do, as container indexes and value ranges
// depend on the arena they were made on.
TEST(JsonChangeWriterTest, EveryOpKindRoundTripsToTheSameBlock) {
  ChangeFixture f;
  std::vector<Change> changes = every_op_kind(f);
  const std::vector<uint8_t> block = encode_block(changes, f.arena);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "with a peer table" : "without");
    PeerRegister peers;
    JsonSchema s;
    s.changes = encode_changes_to_json(ptrs(changes), f.arena, compress ? &peers : nullptr);
    // Set only when a table was used: a reader takes the peers in ids as indexes when this is
    // present and as real peer ids when it is not.
    if (compress) s.peers = peers.take_values();
    std::string text = s.to_json_text();
    auto read = JsonSchema::from_json_text(text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, s);
    // Rebuilt on an arena of their own, the changes encode as the originals.
    SharedArena other;
    auto rebuilt = json_schema_to_changes(*read, other);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
    EXPECT_EQ(encode_block(*rebuilt, other), block);
    // The binary codec's own changes write the same JSON.
    auto decoded = decode_block(block, other);
    ASSERT_TRUE(decoded.ok());
    JsonSchema again;
    // A fresh table, since indexes follow the order in which peers are met. Equal text therefore
    // also shows that the decoded changes meet their peers in the same order as the originals.
    PeerRegister peers2;
    again.changes = encode_changes_to_json(ptrs(*decoded), other, compress ? &peers2 : nullptr);
    if (compress) again.peers = peers2.take_values();
    EXPECT_EQ(again.to_json_text(), text);
  }
}

}  // namespace
}  // namespace kelp
