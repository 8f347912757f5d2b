// Redaction of a JSON change document: what each content kind gives up
// inside the ranges, what stays, and the refusals.
#include "kelp/internal/json_schema/json_redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

// A document of one change of peer 7 (or of index 2 with a peer table)
// holding `ops`, a JSON array text.
std::string doc_of(const std::string& ops, const std::string& id = "0@7", const std::string& peers = "null") {
  // Text is spliced in as it stands, so ops and peers must already be valid JSON. The id is
  // counter@peer, and with a table the second number is an index: "0@2" with ["1","2","7"] means
  // peer 7.
  return R"({"schema_version":1,"start_version":{},"peers":)" + peers + R"(,"changes":[{"id":")" + id +
         R"(","timestamp":0,"deps":[],"lamport":0,"msg":null,"ops":)" + ops + "}]}";
}
// The counter is absolute, not an offset into the change: the change "10@7" has its first op at
// 10. The container name is put between quotes without escaping.
std::string op(const std::string& container, const std::string& content, int counter) {
  return R"({"container":")" + container + R"(","content":)" + content + R"(,"counter":)" + std::to_string(counter) +
         "}";
}
const std::string kList = "cid:root-l:List";
const std::string kText = "cid:root-t:Text";
const std::string kMap = "cid:root-m:Map";
const std::string kMovable = "cid:root-v:MovableList";
// A string value with this prefix is read as a container id and not as plain text, which is why
// redaction leaves it in place.
const std::string kCid = "\xF0\x9F\x8C\xBF:cid:0@7:Map";

TEST(JsonRedactTest, ContentsInTheRanges) {
  struct Case {
    const char* name;
    std::string doc;
    // Ranges are half-open and keyed by the real peer: {7, {2, 4}} covers counters 2 and 3 of peer
    // 7.
    PeerCounterRanges ranges;
    std::string want;  // the redacted document; the same text when nothing changes
  };
  // Takes counters 0 to 4, one for each value, so a range can cover part of the insert.
  const std::string five = op(kList, R"({"type":"insert","pos":0,"value":[1,2,3,4,5]})", 0);
  // Takes counters 10 to 13, since é is one character though two bytes. The range 11 to 13 covers
  // b and c, and each becomes one replacement character, so the length in characters stays 4.
  const std::string four_chars = op(kText, R"({"type":"insert","pos":0,"text":"abcé"})", 10);
  const std::string mark =
      op(kText, R"({"type":"mark","start":0,"end":2,"style_key":"b","style_value":"v","info":4})", 0);
  // Counters follow the atom lengths: the delete of len -2 takes 0 and 1, so the next op starts at
  // 2. The range used with it, 0 to 10, covers the whole list, yet the document must come out the
  // same.
  const std::string untouched = "[" + op(kList, R"({"type":"delete","pos":0,"len":-2,"start_id":"0@3"})", 0) + "," +
                                op(kMovable, R"({"type":"move","from":0,"to":1,"elem_id":"L0@3"})", 2) + "," +
                                op(kText, R"({"type":"mark_end"})", 3) + "," +
                                op(kMap, R"({"type":"delete","key":"k"})", 4) + "," +
                                op("cid:root-r:Tree", R"({"type":"delete","target":"0@3"})", 5) + "]";
  // A list insert is redacted value by value and keeps its length, so later counters still fit. A
  // movable-list set is one atom, so its [1] turns into a single null. Neighbouring cases try the
  // edges: the range 4 to 5 takes the last value of the insert and leaves the op at counter 5
  // alone.
  const Case cases[] = {
      {"no ranges", doc_of("[" + five + "]"), {}, doc_of("[" + five + "]")},
      {"part of a list insert",
       doc_of("[" + five + "]"),
       {{7, {2, 4}}},
       doc_of("[" + op(kList, R"({"type":"insert","pos":0,"value":[1,2,null,null,5]})", 0) + "]")},
      {"a container stays",
       doc_of("[" + op(kList, R"({"type":"insert","pos":0,"value":[")" + kCid + R"(",5]})", 0) + "]"),
       {{7, {0, 2}}},
       doc_of("[" + op(kList, R"({"type":"insert","pos":0,"value":[")" + kCid + R"(",null]})", 0) + "]")},
      {"characters of a text insert",
       doc_of("[" + four_chars + "]", "10@7"),
       {{7, {11, 13}}},
       doc_of("[" + op(kText, R"({"type":"insert","pos":0,"text":"a��é"})", 10) + "]", "10@7")},
      {"a style's value",
       doc_of("[" + mark + "]"),
       {{7, {0, 1}}},
       doc_of("[" + op(kText, R"({"type":"mark","start":0,"end":2,"style_key":"b","style_value":null,"info":4})", 0) +
              "]")},
      {"map and movable-list values",
       doc_of("[" + op(kMap, R"({"type":"insert","key":"k","value":"secret"})", 0) + "," +
              op(kMovable, R"({"type":"set","elem_id":"L0@7","value":[1]})", 1) + "," +
              op(kMap, R"({"type":"insert","key":"c","value":")" + kCid + "\"}", 2) + "]"),
       {{7, {0, 3}}},
       doc_of("[" + op(kMap, R"({"type":"insert","key":"k","value":null})", 0) + "," +
              op(kMovable, R"({"type":"set","elem_id":"L0@7","value":null})", 1) + "," +
              op(kMap, R"({"type":"insert","key":"c","value":")" + kCid + "\"}", 2) + "]")},
      {"ids, positions and lengths stay", doc_of(untouched), {{7, {0, 10}}}, doc_of(untouched)},
      {"another peer", doc_of("[" + five + "]"), {{8, {0, 5}}}, doc_of("[" + five + "]")},
      {"outside the range", doc_of("[" + five + "]"), {{7, {5, 9}}}, doc_of("[" + five + "]")},
      {"ops from the range's end on",
       doc_of("[" + five + "," + op(kMap, R"({"type":"insert","key":"k","value":1})", 5) + "]"),
       {{7, {4, 5}}},
       doc_of("[" + op(kList, R"({"type":"insert","pos":0,"value":[1,2,3,4,null]})", 0) + "," +
              op(kMap, R"({"type":"insert","key":"k","value":1})", 5) + "]")},
      {"the peer through the table",
       doc_of("[" + five + "]", "0@2", R"(["1","2","7"])"),
       {{7, {0, 1}}},
       doc_of("[" + op(kList, R"({"type":"insert","pos":0,"value":[null,2,3,4,5]})", 0) + "]", "0@2",
              R"(["1","2","7"])")},
      {"not the table's index as a peer",
       doc_of("[" + five + "]", "0@2", R"(["1","2","7"])"),
       {{2, {0, 5}}},
       doc_of("[" + five + "]", "0@2", R"(["1","2","7"])")},
      {"a change without ops", doc_of("[]"), {{7, {0, 5}}}, doc_of("[]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = JsonSchema::from_json_text(c.doc);
    ASSERT_TRUE(schema.ok()) << schema.error().to_string();
    // The expected text goes through the same parser and writer as the result, so differences of
    // spelling between the literals and the written form do not count.
    auto want = JsonSchema::from_json_text(c.want);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    // Redacts the schema in place. A range that touches nothing still counts as success.
    EXPECT_TRUE(redact_json_schema(*schema, c.ranges).ok());
    EXPECT_EQ(schema->to_json_text(), want->to_json_text());
  }
}

TEST(JsonRedactTest, Refusals) {
  // A future op in the range: the others are redacted, the call fails.
  auto schema = JsonSchema::from_json_text(
      doc_of("[" + op("cid:root-x:Unknown(9)", R"({"type":"unknown","prop":1,"value_type":"str","value":"s"})", 0) +
             "," + op(kMap, R"({"type":"insert","key":"k","value":"secret"})", 1) + "]"));
  ASSERT_TRUE(schema.ok());
  std::string before = schema->to_json_text();
  // The range covers both ops. The map op comes after the future op and still loses its value, so
  // a failed call can leave the document partly redacted, and callers must not take failure to
  // mean unchanged.
  Result<void> r = redact_json_schema(*schema, {{7, {0, 2}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::NotImplemented);
  std::string after = schema->to_json_text();
  // The future op keeps its value, which is what the error reports to the caller.
  EXPECT_NE(after.find(R"("value_type":"str","value":"s")"), std::string::npos);
  EXPECT_NE(after.find(R"("key":"k","value":null)"), std::string::npos);

  // A peer index past the table: refused before anything is redacted.
  auto bad = JsonSchema::from_json_text(
      doc_of("[" + op(kMap, R"({"type":"insert","key":"k","value":1})", 0) + "]", "0@3", R"(["7"])"));
  ASSERT_TRUE(bad.ok());
  before = bad->to_json_text();
  // Index 3 lies past a table of one entry, so the change has no peer to compare with the range.
  // The range names peer 7, the table's one entry, and the value must still be kept.
  Result<void> refused = redact_json_schema(*bad, {{7, {0, 2}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), KelpError::Kind::DecodeError);
  EXPECT_EQ(bad->to_json_text(), before);
}

TEST(JsonRedactTest, ChangeAtomLength) {
  auto schema = JsonSchema::from_json_text(
      doc_of("[" + op(kText, R"({"type":"insert","pos":0,"text":"ab"})", 5) + "," +
                 op(kList, R"({"type":"delete","pos":0,"len":-3,"start_id":"0@3"})", 7) + "]",
             "5@7"));
  ASSERT_TRUE(schema.ok());
  // The text takes counters 5 and 6 and the delete 7 to 9, so the change spans 5 atoms from its
  // start at 5. The negative len adds its absolute value.
  EXPECT_EQ(schema->changes[0].atom_len(), 5u);
  // With no ops there is no last counter to measure to, and the length has to be 0.
  schema->changes[0].ops.clear();
  EXPECT_EQ(schema->changes[0].atom_len(), 0u);
}

}  // namespace
}  // namespace kelp
