// Importing JSON change documents into a document: every malformed or
// unstorable input is refused with its message (and, for the reader's
// errors, its position) and leaves the document as it was; good documents
// import, wait for their dependencies, and import once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/json_schema/json_change_import.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace json_import_test {

using testing::doc_with_peer;
using testing::map_set;

const std::string kLeaf = "\xF0\x9F\x8C\xBF:";

std::string schema(const std::string& version, const std::string& start, const std::string& peers,
                   const std::string& changes) {
  return R"({"schema_version":)" + version + R"(,"start_version":)" + start + R"(,"peers":)" + peers +
         R"(,"changes":)" + changes + "}";
}
std::string change(const std::string& ops, const std::string& id = "\"0@7\"", const std::string& deps = "[]",
                   const std::string& lamport = "0") {
  return R"({"id":)" + id + R"(,"timestamp":0,"deps":)" + deps + R"(,"lamport":)" + lamport + R"(,"msg":null,"ops":)" +
         ops + "}";
}
std::string op(const std::string& container, const std::string& content, const std::string& counter = "0") {
  return R"({"container":")" + container + R"(","content":)" + content + R"(,"counter":)" + counter + "}";
}
std::string doc_of_ops(const std::string& ops, const std::string& id = "\"0@7\"", const std::string& deps = "[]",
                       const std::string& lamport = "0", const std::string& peers = "null") {
  return schema("1", "{}", peers, "[" + change(ops, id, deps, lamport) + "]");
}
std::string doc_of(const std::string& container, const std::string& content, const std::string& counter = "0") {
  return doc_of_ops("[" + op(container, content, counter) + "]");
}
const std::string kMap = "cid:root-m:Map";
const std::string kList = "cid:root-l:List";
const std::string kText = "cid:root-t:Text";
const std::string kTree = "cid:root-r:Tree";
const std::string kMovable = "cid:root-v:MovableList";
const std::string kFuture = "cid:root-x:Unknown(9)";
const std::string kInsert = R"({"type":"insert","key":"a","value":1})";

// What a document shows: its value, version and history as JSON.
struct Seen {
  KelpValue value;
  VersionVector vv;
  std::string history;
  bool operator==(const Seen& o) const { return value == o.value && vv == o.vv && history == o.history; }
};
Seen seen(KelpDocImpl& doc) {
  auto history = doc.changes_to_json(VersionVector(), doc.oplog_vv(), true);
  EXPECT_TRUE(history.ok());
  return Seen{doc.get_deep_value(), doc.oplog_vv(), history.ok() ? history->to_json_text() : ""};
}

TEST(JsonImportTest, BadInputsLeaveTheDocumentAsItWas) {
  KelpDocImpl doc = doc_with_peer(1);
  ASSERT_TRUE(map_set(doc, "m", "x", KelpValue::from_i64(1)).ok());
  doc.commit();
  const Seen before = seen(doc);

  struct Case {
    const char* name;
    std::string text;
    std::string message;
    // The reader's errors end with the position just after `at` ("$": the
    // whole text); an empty `at` expects the message alone.
    std::string at;
  };
  const std::string ok_changes = "[" + change("[" + op(kMap, kInsert) + "]") + "]";
  const std::string deep =
      "[" + op(kMap, R"({"type":"insert","key":"a","value":)" + std::string(122, '[') + std::string(122, ']') + "}") +
      "]";
  const Case cases[] = {
      // ---- The document ----
      {"schema version past u8", schema("256", "{}", "null", "[]"), "invalid value: integer `256`, expected u8", "256"},
      {"negative schema version", schema("-1", "{}", "null", "[]"), "invalid value: integer `-1`, expected u8", "-1"},
      {"schema version as text", schema("\"1\"", "{}", "null", "[]"), "invalid type: string \"1\", expected u8",
       "\"1\""},
      {"schema version a double", schema("1.0", "{}", "null", "[]"), "invalid type: floating point `1.0`, expected u8",
       "1.0"},
      {"not a document", "\"x\"", "invalid type: string \"x\", expected struct JsonSchema", "$"},
      {"array of three fields", "[1,{},null]", "invalid length 3, expected struct JsonSchema with 4 elements", "$"},
      {"array of five fields", "[1,{},null,[],5]", "trailing characters", "[],5"},
      {"array with a trailing comma", "[1,{},null,[],]", "trailing comma", "[],]"},
      {"no peers", R"({"schema_version":1,"start_version":{},"changes":[]})", "missing field `peers`", "$"},
      {"no changes", R"({"schema_version":1,"start_version":{},"peers":null})", "missing field `changes`", "$"},
      {"no schema version", R"({"start_version":{},"peers":null,"changes":[]})", "missing field `schema_version`", "$"},
      {"a member twice", R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`",
       "1,\"schema_version\""},
      {"start version an array", schema("1", "[]", "null", "[]"), "invalid type: sequence, expected a Frontiers",
       "\"start_version\":"},
      {"start version peer of letters", schema("1", R"({"x":1})", "null", "[]"), "invalid digit found in string",
       "{\"x\""},
      {"start version peer empty", schema("1", R"({"":1})", "null", "[]"), "cannot parse integer from empty string",
       "{\"\""},
      {"start version peer past 64 bits", schema("1", R"({"18446744073709551616":1})", "null", "[]"),
       "number too large to fit in target type", "6\""},
      {"start version peer negative", schema("1", R"({"-1":1})", "null", "[]"), "invalid digit found in string",
       "{\"-1\""},
      {"start version counter past i32", schema("1", R"({"1":2147483648})", "null", "[]"),
       "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {"peers a string", schema("1", "{}", "\"abc\"", "[]"), "invalid type: string \"abc\", expected a sequence",
       "\"abc\""},
      {"a peer a number", schema("1", "{}", "[1]", "[]"), "invalid type: integer `1`, expected a string", "[1"},
      {"a peer of letters", schema("1", "{}", "[\"x\"]", "[]"), "invalid digit found in string", "[\"x\""},
      {"changes an object", schema("1", "{}", "null", "{}"), "invalid type: map, expected a sequence", "\"changes\":"},
      {"something after the document", schema("1", "{}", "null", ok_changes) + " x", "trailing characters", " x"},
      // ---- A change ----
      {"a change a number", schema("1", "{}", "null", "[5]"), "invalid type: integer `5`, expected struct JsonChange",
       "[5"},
      {"a change of five fields", schema("1", "{}", "null", R"([["0@7",0,[],0,null]])"),
       "invalid length 5, expected struct JsonChange with 6 elements", "null]"},
      {"a change without id", schema("1", "{}", "null", R"([{"timestamp":0,"deps":[],"lamport":0,"ops":[]}])"),
       "missing field `id`", "\"ops\":[]}"},
      {"a change without ops", schema("1", "{}", "null", R"([{"id":"0@7","timestamp":0,"deps":[],"lamport":0}])"),
       "missing field `ops`", "\"lamport\":0}"},
      {"a change without lamport", schema("1", "{}", "null", R"([{"id":"0@7","timestamp":0,"deps":[],"ops":[]}])"),
       "missing field `lamport`", "\"ops\":[]}"},
      {"an id without counter", doc_of_ops("[]", "\"7\""), "Invalid ID format", "\"7\""},
      {"an id of letters", doc_of_ops("[]", "\"0@x\""), "Invalid ID format", "\"0@x\""},
      {"an id's counter past i32", doc_of_ops("[]", "\"2147483648@7\""), "Invalid ID format", "\"2147483648@7\""},
      {"an id a number", doc_of_ops("[]", "5"), "invalid type: integer `5`, expected a string", "\"id\":5"},
      {"a timestamp as text",
       schema("1", "{}", "null", R"([{"id":"0@7","timestamp":"0","deps":[],"lamport":0,"ops":[]}])"),
       "invalid type: string \"0\", expected i64", "\"timestamp\":\"0\""},
      {"a timestamp past i64",
       schema("1", "{}", "null", R"([{"id":"0@7","timestamp":9223372036854775808,"deps":[],"lamport":0,"ops":[]}])"),
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {"a negative lamport", doc_of_ops("[]", "\"0@7\"", "[]", "-1"), "invalid value: integer `-1`, expected u32",
       "-1"},
      {"a lamport past u32", doc_of_ops("[]", "\"0@7\"", "[]", "4294967296"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"deps a string", doc_of_ops("[]", "\"0@7\"", "\"0@1\""), "invalid type: string \"0@1\", expected a sequence",
       "\"deps\":\"0@1\""},
      {"a bad dependency", doc_of_ops("[]", "\"0@7\"", "[\"bad\"]"), "Invalid ID format", "[\"bad\""},
      {"a message a number",
       schema("1", "{}", "null", R"([{"id":"0@7","timestamp":0,"deps":[],"lamport":0,"msg":5,"ops":[]}])"),
       "invalid type: integer `5`, expected a string", "\"msg\":5"},
      {"a message twice",
       schema("1", "{}", "null", R"([{"id":"0@7","msg":null,"msg":null,"timestamp":0,"deps":[],"lamport":0}])"),
       "duplicate field `msg`", "null,\"msg\""},
      {"ops an object", doc_of_ops("{}"), "invalid type: map, expected a sequence", "\"ops\":"},
      // ---- An op ----
      {"an op an array", doc_of_ops("[[]]"), "invalid type: sequence, expected struct Op", "\"ops\":["},
      {"an op a number", doc_of_ops("[5]"), "invalid type: integer `5`, expected struct Op", "\"ops\":[5"},
      {"the counter first", doc_of_ops(R"([{"counter":0,"container":"cid:root-m:Map","content":{}}])"),
       "invalid type: integer `0`, expected a string", "{\"counter\":0"},
      {"a container id that does not parse", doc_of("cid:root-m:Grid", kInsert), "invalid container id",
       "\"cid:root-m:Grid\""},
      {"an op of two members", doc_of_ops(R"([{"container":"cid:root-m:Map","content":)" + kInsert + "}]"),
       "invalid length 2, expected struct Op with 3 elements", kInsert},
      {"an op of four members",
       doc_of_ops("[" + op(kMap, kInsert).substr(0, op(kMap, kInsert).size() - 1) + ",\"x\":1}]"), "trailing comma",
       "\"counter\":0,"},
      {"a counter past i32", doc_of(kMap, kInsert, "2147483648"), "invalid value: integer `2147483648`, expected i32",
       "2147483648"},
      {"a counter as text", doc_of(kMap, kInsert, "\"0\""), "invalid type: string \"0\", expected i32",
       "\"counter\":\"0\""},
      // ---- Contents ----
      {"a content a number", doc_of(kMap, "5"), "invalid type: integer `5`, expected internally tagged enum MapOp",
       "\"content\":5"},
      {"a content without tag", doc_of(kMap, R"({"key":"a","value":1})"), "missing field `type`",
       R"({"key":"a","value":1})"},
      {"a tag twice", doc_of(kMap, R"({"type":"delete","type":"delete","key":"a"})"), "duplicate field `type`",
       R"("key":"a"})"},
      {"a tag in upper case", doc_of(kMap, R"({"type":"Insert","key":"a","value":1})"),
       "unknown variant `Insert`, expected `insert` or `delete`", R"("value":1})"},
      {"a tag a number", doc_of(kMap, R"({"type":1,"key":"a"})"),
       "invalid type: integer `1`, expected variant identifier", R"("key":"a"})"},
      {"a map insert without value", doc_of(kMap, R"({"type":"insert","key":"a"})"), "missing field `value`",
       R"("key":"a"})"},
      {"a map insert array short", doc_of(kMap, R"(["insert","a"])"),
       "invalid length 1, expected struct variant MapOp::Insert with 2 elements", R"(["insert","a"])"},
      {"a content array long", doc_of(kMap, R"(["insert","a",1,2])"),
       "invalid length 3, expected 2 elements in sequence", R"(1,2])"},
      {"a negative insert position", doc_of(kList, R"(["insert",-1,[1]])"), "invalid value: integer `-1`, expected u32",
       R"([1]])"},
      {"a delete length past i32", doc_of(kList, R"(["delete",0,2147483648,"0@1"])"),
       "invalid value: integer `2147483648`, expected i32", R"("0@1"])"},
      {"a bad delete start", doc_of(kList, R"(["delete",0,1,"x"])"), "Invalid ID format", R"("x"])"},
      {"a text tag unknown", doc_of(kText, R"({"type":"bold"})"),
       "unknown variant `bold`, expected one of `insert`, `delete`, `mark`, `mark_end`", R"("bold"})"},
      {"a style info past u8", doc_of(kText, R"(["mark",0,1,"b",true,256])"),
       "invalid value: integer `256`, expected u8", "256]"},
      {"a mark end with more", doc_of(kText, R"(["mark_end",1])"), "invalid length 1, expected 0 elements in sequence",
       R"(["mark_end",1])"},
      {"a tree create of one element", doc_of(kTree, R"(["create","0@7"])"),
       "invalid length 1, expected struct variant TreeOp::Create with 3 elements", R"(["create","0@7"])"},
      {"a tree move without parent", doc_of(kTree, R"({"type":"move","target":"0@7"})"), "missing field `parent`",
       R"("target":"0@7"})"},
      {"a bad position", doc_of(kTree, R"(["move","0@1",null,"zz"])"), "invalid fractional index \"zz\"", R"("zz"])"},
      {"an element id without L", doc_of(kMovable, R"(["set","1@2",0])"), "Invalid ID format", R"(0])"},
      {"a movable-list tag unknown", doc_of(kMovable, R"(["mark"])"),
       "unknown variant `mark`, expected one of `insert`, `delete`, `move`, `set`", R"(["mark"])"},
      {"a future op without prop", doc_of(kFuture, R"({"type":"unknown","value_type":"null"})"), "missing field `prop`",
       R"("value_type":"null"})"},
      {"a future op of another tag", doc_of(kFuture, R"({"prop":1,"type":"insert"})"),
       "unknown variant `insert`, expected `unknown`", R"("type":"insert"})"},
      {"a future op variant number 1", doc_of(kFuture, R"({"prop":1,"type":1})"),
       "invalid value: integer `1`, expected variant index 0 <= i < 1", R"("type":1})"},
      {"a future op an array", doc_of(kFuture, R"(["unknown"])"),
       "invalid type: sequence, expected struct FutureOpWrapper", R"(["unknown"])"},
      {"a future op's value of no form", doc_of(kFuture, R"({"prop":1,"type":"unknown","value_type":"i64"})"),
       "data did not match any variant of untagged enum OwnedValue", R"("value_type":"i64"})"},
      {"a value with a bad container", doc_of(kMap, "[\"insert\",\"a\",\"" + kLeaf + "cid:x\"]"),
       "Invalid container id", "cid:x\"]"},
      // ---- Nesting ----
      {"a value nested past the budget", schema("1", "{}", "null", "[" + change(deep) + "]"),
       "recursion limit exceeded", "\"value\":" + std::string(122, '[')},
      {"skipped nesting past the budget", "{\"x\":" + std::string(100000, '['), "recursion limit exceeded",
       "{\"x\":" + std::string(127, '[')},
      // ---- Documents that read but do not import ----
      {"a peer index past the table", doc_of_ops("[" + op(kMap, kInsert) + "]", "\"0@2\"", "[]", "0", R"(["7","8"])"),
       "peer index 2 is out of range of the 2 peers of the document's table", ""},
      {"a container's peer index past the table",
       doc_of_ops("[" + op("cid:0@5:Map", kInsert) + "]", "\"0@0\"", "[]", "0", R"(["7"])"),
       "peer index 5 is out of range of the 1 peers of the document's table", ""},
      {"a future content on a known container",
       doc_of("cid:root-m:Unknown(0)", R"({"prop":1,"type":"unknown","value_type":"null"})"),
       "an op's content does not belong to its container cid:root-m:Map", ""},
      {"a kind past what the state can key",
       doc_of("cid:root-x:Unknown(200)", R"({"prop":1,"type":"unknown","value_type":"null"})"),
       "an op on a container of kind Unknown(200)", ""},
      {"a change without ops", doc_of_ops("[]"),
       "change 0@7 cannot be stored: Decode block error (invalid change: no ops)", ""},
      {"a gap between the id and the first op", doc_of(kMap, kInsert, "1"),
       "change 0@7 cannot be stored: Decode block error (invalid change: op counters)", ""},
      {"a list insert of nothing", doc_of(kList, R"(["insert",0,[]])"),
       "change 0@7 cannot be stored: Decode block error (invalid change: op counters)", ""},
      {"a Lamport time that wraps",
       doc_of_ops("[" + op(kList, R"(["insert",0,[1,2]])") + "]", "\"0@7\"", "[]", "4294967295"),
       "change 0@7 cannot be stored: Decode block error (invalid change: lamport overflow)", ""},
      {"a dependency on its own peer that is not the previous op",
       doc_of_ops("[" + op(kMap, kInsert, "5") + "]", "\"5@7\"", "[\"1@7\"]", "2"),
       "change 5@7 cannot be stored: Decode block error (invalid change: dependencies)", ""},
      {"an insert past a signed 32-bit position", doc_of(kList, R"(["insert",2147483648,[1]])"),
       "an insert at position 2147483648", ""},
      {"a deletion of nothing", doc_of(kList, R"(["delete",0,0,"0@1"])"), "a deletion of 0 elements", ""},
      {"a deletion of 2^31", doc_of(kList, R"(["delete",0,-2147483648,"0@1"])"), "a deletion of -2147483648 elements",
       ""},
      {"a tree creation of another node", doc_of(kTree, R"(["create","3@1",null])"),
       "a tree op whose target does not fit its kind", ""},
      {"a tree move of the op's own node", doc_of(kTree, R"(["move","0@7",null])"),
       "a tree op whose target does not fit its kind", ""},
      {"a tree move under the deleted root", doc_of(kTree, R"(["move","3@1","2147483647@18446744073709551615"])"),
       "a tree op that moves a node under the deleted root", ""},
      {"a value naming another container", doc_of(kMap, "[\"insert\",\"a\",\"" + kLeaf + "cid:5@9:Map\"]"),
       "a value names a container other than the one its op creates", ""},
      {"a nested value naming another container",
       doc_of(kMap, "[\"insert\",\"a\",{\"b\":\"" + kLeaf + "cid:5@9:Map\"}]"),
       "a value names a container other than the one its op creates", ""},
      {"a list element naming its neighbour's container",
       doc_of(kList, "[\"insert\",0,[1,\"" + kLeaf + "cid:0@7:Map\"]]"),
       "a value names a container other than the one its op creates", ""},
      {"a future value kind the encoding keeps for its own",
       doc_of(kFuture, R"({"prop":1,"type":"unknown","value_type":"Unknown","value":{"kind":7,"data":[]}})"),
       "a future op's value that the encoding cannot hold", ""},
      {"a Lamport time its dependencies do not give", doc_of_ops("[" + op(kMap, kInsert) + "]", "\"0@7\"", "[]", "5"),
       "Change lamport does not follow from its dependencies", ""},
      {"a style range that ends before it starts", doc_of(kText, R"(["mark",3,1,"b",true,4])"),
       "a change of the document is refused: Decode error: The data is either corrupted or originates from an older "
       "version that is incompatible due to a breaking change.",
       ""},
      {"a deletion running before the list", doc_of(kList, R"(["delete",0,-2,"0@1"])"),
       "a change of the document is refused: Decode error: The data is either corrupted or originates from an older "
       "version that is incompatible due to a breaking change.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImportStatus> r = doc.import_json_updates(c.text);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << r.error().to_string();
    std::string want = c.message;
    if (!c.at.empty()) {
      size_t end = c.at == "$" ? c.text.size() : c.text.find(c.at) + c.at.size();
      ASSERT_NE(c.text.find(c.at == "$" ? c.text : c.at), std::string::npos);
      want += " at line 1 column " + std::to_string(end);
    }
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(seen(doc), before);
  }
}

TEST(JsonImportTest, GoodDocumentsImport) {
  const std::string set_a = "[" + op(kMap, kInsert) + "]";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"peer ids in full", doc_of_ops(set_a)},
      {"peers through the table", doc_of_ops(set_a, "\"0@0\"", "[]", "0", R"(["7"])")},
      {"schema version 0 and a start version", schema("0", R"({"12":3})", "null", "[" + change(set_a) + "]")},
      {"schema version 255", schema("255", "{}", "null", "[" + change(set_a) + "]")},
      {"members in another order, one unknown",
       R"({"changes":[{"ops":)" + set_a +
           R"(,"lamport":0,"deps":[],"x":[1,{"y":null}],"timestamp":0,"id":"0@7"}],"peers":null,"start_version":{},)"
           R"("schema_version":7})"},
      {"array forms", R"([1,{},null,[["0@7",0,[],0,null,)" + set_a + "]]]"},
      {"white space around", " \n\t" + doc_of_ops(set_a) + "\r\n "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl doc = doc_with_peer(1);
    auto r = doc.import_json_updates(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->success, (CounterSpanMap{{7, CounterRange{0, 1}}}));
    EXPECT_FALSE(r->pending.has_value());
    EXPECT_EQ(doc.get_deep_value().as_map().at("m").as_map().at("a"), KelpValue::from_i64(1));
    std::optional<ChangeSummary> summary = doc.get_change(ID{7, 0});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->message, nullptr);  // "msg" absent or null: no message
    // The same document again brings nothing new.
    auto again = doc.import_json_updates(c.text);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->success.empty());
  }
}

TEST(JsonImportTest, ChangesWaitForTheirDependencies) {
  KelpDocImpl doc = doc_with_peer(1);
  // 0@8 depends on 1@9, which has not arrived.
  auto waiting = doc.import_json_updates(doc_of_ops("[" + op(kMap, kInsert) + "]", "\"0@8\"", "[\"1@9\"]", "2"));
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(waiting->success.empty());
  EXPECT_EQ(waiting->pending, (CounterSpanMap{{8, CounterRange{0, 1}}}));
  EXPECT_EQ(doc.pending_change_count(), 1u);
  // 0@9 and 1@9 arrive: both apply, and so does the change that waited.
  auto arrived = doc.import_json_updates(
      doc_of_ops("[" + op(kMap, R"(["insert","b",1])") + "," + op(kMap, R"(["insert","c",1])", "1") + "]", "\"0@9\""));
  ASSERT_TRUE(arrived.ok()) << arrived.error().to_string();
  EXPECT_EQ(arrived->success, (CounterSpanMap{{9, CounterRange{0, 2}}, {8, CounterRange{0, 1}}}));
  EXPECT_EQ(doc.pending_change_count(), 0u);
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{8, 1}, {9, 2}}));
}

TEST(JsonImportTest, ChangesOnHistoryBeforeAShallowStartAreRefused) {
  KelpDocImpl src = doc_with_peer(1);
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_TRUE(map_set(src, "m", k, KelpValue::from_i64(1)).ok());
    src.set_next_commit_message(k);
    src.commit();
  }
  KelpDocImpl shallow = KelpDocImpl::new_public();
  ASSERT_TRUE(shallow.import(testing::export_ok(src, ExportMode::shallow_snapshot(Frontiers(ID{1, 2})))).ok());
  ASSERT_TRUE(shallow.is_shallow());
  // Peer 8 builds on 0@1, before the shallow start; peer 9 on the start.
  std::string text =
      schema("1", "{}", "null",
             "[" + change("[" + op(kMap, R"(["insert","x",1])") + "]", "\"0@8\"", "[\"0@1\"]", "1") + "," +
                 change("[" + op(kMap, R"(["insert","y",1])") + "]", "\"0@9\"", "[\"2@1\"]", "3") + "]");
  auto r = shallow.import_json_updates(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::ImportUpdatesThatDependsOnOutdatedVersion);
  EXPECT_EQ(shallow.oplog_vv().get(9), std::optional<Counter>(1));
  EXPECT_FALSE(shallow.oplog_vv().get(8).has_value());
}

}  // namespace json_import_test
}  // namespace kelp
