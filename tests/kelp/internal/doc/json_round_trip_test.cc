// Whole documents through their JSON form: exported with and without a
// peer table and imported into a fresh document, they give equal values,
// equal versions and equal JSON again. Kinds whose import has not landed
// are skipped with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace json_round_trip_test {

using testing::doc_with_peer;
using testing::export_ok;

KelpValue map_of(std::vector<std::pair<std::string, KelpValue>> entries) {
  KelpValueMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(k, std::move(v));
  return KelpValue::from_map(std::move(m));
}

// Exports `doc` as JSON, imports it into a fresh document and checks what
// the issue of a round trip asks: equal deep values, versions and JSON.
void expect_round_trip(KelpDocImpl& doc) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "with a peer table" : "without a peer table");
    auto exported = doc.changes_to_json(VersionVector(), doc.oplog_vv(), compress);
    ASSERT_TRUE(exported.ok());
    const std::string text = exported->to_json_text();
    KelpDocImpl fresh = KelpDocImpl::new_public();
    auto imported = fresh.import_json_updates(text);
    ASSERT_TRUE(imported.ok()) << imported.error().to_string();
    EXPECT_FALSE(imported->pending.has_value());
    EXPECT_EQ(fresh.get_deep_value(), doc.get_deep_value());
    EXPECT_EQ(fresh.oplog_vv(), doc.oplog_vv());
    EXPECT_EQ(fresh.oplog_frontiers(), doc.oplog_frontiers());
    auto again = fresh.changes_to_json(VersionVector(), fresh.oplog_vv(), compress);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->to_json_text(), text);
  }
}

TEST(JsonRoundTripTest, MapsListsAndUnknownContainersWithEveryValueKind) {
  KelpDocImpl a = doc_with_peer(1);
  // A container of a kind this engine does not know, from another peer.
  ASSERT_TRUE(a.import_json_updates(
                   R"j({"schema_version":1,"start_version":{},"peers":["9"],"changes":[{"id":"0@0","timestamp":5,)j"
                   R"j("deps":[],"lamport":0,"msg":"future","ops":[{"container":"cid:root-x:Unknown(9)","content":)j"
                   R"j({"type":"unknown","prop":3,"value_type":"Unknown","value":{"kind":40,"data":[1,2]}},)j"
                   R"j("counter":0},{"container":"cid:root-x:Unknown(9)","content":{"type":"unknown","prop":-1,)j"
                   R"j("value_type":"kelp_value","value":{"deep":[1.5,null]}},"counter":1}]}]})j")
                  .ok());
  MapHandler m = a.get_map("m");
  ASSERT_TRUE(m.insert("null", KelpValue()).ok());
  ASSERT_TRUE(m.insert("bool", KelpValue::from_bool(true)).ok());
  ASSERT_TRUE(m.insert("double", KelpValue::from_double(1.5)).ok());
  ASSERT_TRUE(m.insert("whole double", KelpValue::from_double(-2.0)).ok());
  ASSERT_TRUE(m.insert("i64", KelpValue::from_i64(INT64_MIN)).ok());
  ASSERT_TRUE(m.insert("string", KelpValue::from_text("s \"é\"\n")).ok());
  ASSERT_TRUE(
      m.insert("list", KelpValue::from_list({KelpValue::from_i64(1), KelpValue::from_list({KelpValue()})})).ok());
  ASSERT_TRUE(m.insert("map", map_of({{"k", map_of({{"n", KelpValue::from_i64(1)}})}})).ok());
  auto child = m.insert_container("child", MapHandler::new_detached());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->insert("inner", KelpValue::from_text("v")).ok());
  ASSERT_TRUE(m.delete_("null").ok());
  a.set_next_commit_message("maps");
  a.commit();
  ListHandler l = a.get_list("l");
  for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(l.push(KelpValue::from_i64(i)).ok());
  ASSERT_TRUE(l.delete_(1, 2).ok());
  auto nested = l.insert_container(1, Handler(ListHandler::new_detached()));
  ASSERT_TRUE(nested.ok());
  ASSERT_TRUE(nested->as_list()->push(KelpValue::from_text("in")).ok());
  a.commit();
  // A second peer edits concurrently.
  KelpDocImpl b = doc_with_peer(2);
  ASSERT_TRUE(b.get_map("m").insert("bool", KelpValue::from_bool(false)).ok());
  ASSERT_TRUE(b.get_list("l").push(KelpValue::from_text("b")).ok());
  b.commit();
  ASSERT_TRUE(a.import(export_ok(b, ExportMode::updates(VersionVector()))).ok());
  ASSERT_TRUE(a.get_map("m").insert("after", KelpValue::from_i64(9)).ok());
  a.commit();
  expect_round_trip(a);
}

TEST(JsonRoundTripTest, BinaryValuesReadBackAsLists) {
  // The general JSON form writes a binary as its byte values, which read
  // back as a list of integers: a JSON round trip does not keep Binary.
  KelpDocImpl a = doc_with_peer(1);
  ASSERT_TRUE(a.get_map("m").insert("bin", KelpValue::from_bytes(std::vector<uint8_t>{0, 255})).ok());
  a.commit();
  auto exported = a.changes_to_json(VersionVector(), a.oplog_vv(), false);
  ASSERT_TRUE(exported.ok());
  KelpDocImpl fresh = KelpDocImpl::new_public();
  ASSERT_TRUE(fresh.import_json_updates(exported->to_json_text()).ok());
  EXPECT_EQ(
      fresh.get_deep_value(),
      map_of({{"m", map_of({{"bin", KelpValue::from_list({KelpValue::from_i64(0), KelpValue::from_i64(255)})}})}}));
}

// Text edits through the transaction, as text_doc_test makes them.
Result<void> text_insert(KelpDocImpl& doc, ContainerIdx idx, uint32_t pos, const std::string& text) {
  auto n = static_cast<uint32_t>(utf8_char_count(text));
  return doc.with_txn([&](Transaction& t) {
    return t.apply_local_op(idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text), pos})),
                            EventHint{EventHint::InsertText{pos, n, n, {}}}, doc);
  });
}

TEST(JsonRoundTripTest, Text) {
  KelpDocImpl a = doc_with_peer(1);
  ContainerIdx t = a.arena().register_container(ContainerID::new_root("t", ContainerType::Text));
  ASSERT_TRUE(text_insert(a, t, 0, "hello").ok());
  ASSERT_TRUE(text_insert(a, t, 5, " wörld").ok());
  a.commit();
  DeleteSpanWithId span{ID{1, 1}, DeleteSpan{1, 2}};
  ASSERT_TRUE(
      a.with_txn([&](Transaction& txn) {
         return txn.apply_local_op(t, RawOpContent(ListOp(span)), EventHint{EventHint::DeleteText{span.span, 2}}, a);
       }).ok());
  a.commit();
  expect_round_trip(a);
}

// Tree and movable-list content from a document of ops.
constexpr const char* kTreeAndMovableList =
    R"({"schema_version":1,"start_version":{},"peers":null,"changes":[{"id":"0@1","timestamp":0,"deps":[],)"
    R"("lamport":0,"msg":null,"ops":[)"
    R"({"container":"cid:root-r:Tree","content":{"type":"create","target":"0@1","parent":null,)"
    R"("fractional_index":"80"},"counter":0},)"
    R"({"container":"cid:root-r:Tree","content":{"type":"create","target":"1@1","parent":"0@1",)"
    R"("fractional_index":"80"},"counter":1},)"
    R"({"container":"cid:root-r:Tree","content":{"type":"move","target":"1@1","parent":null,)"
    R"("fractional_index":"81"},"counter":2},)"
    R"({"container":"cid:root-r:Tree","content":{"type":"delete","target":"0@1"},"counter":3},)"
    R"({"container":"cid:root-v:MovableList","content":{"type":"insert","pos":0,"value":[1,2]},"counter":4},)"
    R"({"container":"cid:root-v:MovableList","content":{"type":"move","from":0,"to":1,"elem_id":"L4@1"},)"
    R"("counter":6},)"
    R"({"container":"cid:root-v:MovableList","content":{"type":"set","elem_id":"L5@1","value":"x"},"counter":7}]}]})";

TEST(JsonRoundTripTest, TreesAndMovableLists) {
  KelpDocImpl a = doc_with_peer(1);
  ASSERT_TRUE(a.import_json_updates(kTreeAndMovableList).ok());
  expect_round_trip(a);
}

}  // namespace json_round_trip_test
}  // namespace kelp
