// Op contents by container kind: their object and array forms, the tag
// rules, defaults, the errors of each field, their atom lengths, and their
// written form read back.
#include "kelp/internal/json_schema/json_op_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelp/internal/json_schema/json_reader.h"

namespace kelp {
namespace {

using CT = ContainerType;

// Parses the text into a tree first and hands that tree to the content reader, so a case's text
// must be valid JSON and the errors the cases expect come from the second step. On a syntax error
// the EXPECT records a failure and carries on. A failed result has no value to take, so a default
// JsonTree goes in its place. The future flag travels beside the container type because the type
// alone does not settle the form: one case reads a future op under CT::Map.
TreeResult<JsonOpContent> read(ContainerType type, std::string_view text, bool future = false) {
  JsonReader r(text);
  JsonResult<JsonTree> t = r.read_tree();
  EXPECT_TRUE(t.ok()) << text;
  return read_json_op_content(type, future, t.ok() ? std::move(t).value() : JsonTree());
}

// The braces nest from the outside in: the content holds a JsonMapOp, which holds the Insert
// alternative. Ops without a helper spell out the same nesting in the table of cases.
JsonOpContent map_insert(std::string key, KelpValue v) { return {JsonMapOp{JsonMapOp::Insert{std::move(key), v}}}; }
JsonOpContent list_insert(uint32_t pos, std::vector<KelpValue> v) {
  return {JsonListOp{JsonListOp::Insert{pos, std::move(v)}}};
}
// The sign of len is part of the content: -4 has to be read and written back as -4, though it
// counts as four atoms. ID takes the peer first while the text form puts the counter first, so
// "2@9" is ID{9, 2}.
JsonOpContent list_delete(int32_t pos, int32_t len, ID id) { return {JsonListOp{JsonListOp::Delete{pos, len, id}}}; }
KelpValue i(int64_t v) { return KelpValue::from_i64(v); }

// Puts a case through three checks: the content read, its atom length, and a write followed by a
// second read. A form that reads well but is written wrongly therefore fails here too.
TEST(JsonOpContentTest, ReadsEachKindAndForm) {
  // The expected payload of both future cases. The wrapper holds it by shared_ptr and the reader
  // builds an object of its own, so the comparison of contents passes only if equality looks at
  // the values pointed to and not at the addresses.
  OwnedValue seven;
  seven.kind = EncodedValueKind::I64;
  seven.i64 = 7;
  struct Case {
    const char* name;
    ContainerType type;
    bool future;
    // Either form of a content. In the array form the tag comes first and the fields follow by
    // position: ["mark",1,4,"bold",true,2] gives start 1, end 4, key "bold", value true and info
    // 2.
    std::string text;
    JsonOpContent want;
    // The counters the op takes up. A list insert counts its values, a text insert its characters
    // (three emoji are 3, not their 12 bytes), and a list delete the absolute value of len, so -4
    // gives 4 and 0 gives 0. The map, tree, movable-list, mark and future cases here count 1.
    uint64_t atoms;
  };
  // A tree position left out becomes the single byte 0x80, in an object that lacks the member and
  // in a create array of two elements alike. A position that is given is read two characters to a
  // byte, in either case of letter and with a plus sign allowed in a pair: "7Fa0+5" splits into
  // 7F, a0 and +5, giving 0x7F, 0xA0, 0x05. The two future cases spell the same value differently:
  // tag "unknown" or 0, value_type "i64" or 3.
  const Case cases[] = {
      {"map insert", CT::Map, false, R"({"type":"insert","key":"a","value":1})", map_insert("a", i(1)), 1},
      {"the tag after the fields", CT::Map, false, R"({"key":"a","value":1,"type":"insert"})", map_insert("a", i(1)),
       1},
      {"an unknown member is skipped", CT::Map, false, R"({"type":"insert","key":"a","comment":0,"value":1})",
       map_insert("a", i(1)), 1},
      {"map delete", CT::Map, false, R"(["delete","a"])", JsonOpContent{JsonMapOp{JsonMapOp::Delete{"a"}}}, 1},
      {"list insert as array", CT::List, false, R"(["insert",3,[1,2]])", list_insert(3, {i(1), i(2)}), 2},
      {"list delete backwards", CT::List, false, R"({"type":"delete","pos":5,"len":-4,"start_id":"2@9"})",
       list_delete(5, -4, ID{9, 2}), 4},
      {"list delete of nothing", CT::List, false, R"({"type":"delete","pos":-1,"len":0,"start_id":"2@9"})",
       list_delete(-1, 0, ID{9, 2}), 0},
      {"text insert counts characters", CT::Text, false, R"({"type":"insert","pos":0,"text":"😀😀😀"})",
       JsonOpContent{JsonTextOp{JsonTextOp::Insert{0, "😀😀😀"}}}, 3},
      {"text mark", CT::Text, false, R"(["mark",1,4,"bold",true,2])",
       JsonOpContent{JsonTextOp{JsonTextOp::Mark{1, 4, "bold", KelpValue::from_bool(true), 2}}}, 1},
      {"mark end skips members", CT::Text, false, R"({"type":"mark_end","x":1})",
       JsonOpContent{JsonTextOp{JsonTextOp::MarkEnd{}}}, 1},
      {"tree move without a position", CT::Tree, false, R"({"type":"move","target":"1@2","parent":null})",
       JsonOpContent{JsonTreeOp{JsonTreeOp::Move{TreeID{2, 1}, std::nullopt, {0x80}}}}, 1},
      {"tree create of two elements", CT::Tree, false, R"(["create","0@2","5@3"])",
       JsonOpContent{JsonTreeOp{JsonTreeOp::Create{TreeID{2, 0}, TreeID{3, 5}, {0x80}}}}, 1},
      {"tree create with a position", CT::Tree, false,
       R"({"type":"create","target":"0@2","parent":null,"fractional_index":"7Fa0+5"})",
       JsonOpContent{JsonTreeOp{JsonTreeOp::Create{TreeID{2, 0}, std::nullopt, {0x7F, 0xA0, 0x05}}}}, 1},
      {"tree delete", CT::Tree, false, R"(["delete","3@2"])",
       JsonOpContent{JsonTreeOp{JsonTreeOp::Delete{TreeID{2, 3}}}}, 1},
      {"movable-list move", CT::MovableList, false, R"({"type":"move","from":1,"to":4,"elem_id":"L7@2"})",
       JsonOpContent{JsonMovableListOp{JsonMovableListOp::Move{1, 4, IdLp{2, 7}}}}, 1},
      {"movable-list set", CT::MovableList, false, R"(["set","L0@1","x"])",
       JsonOpContent{JsonMovableListOp{JsonMovableListOp::Set{IdLp{1, 0}, KelpValue::from_text("x")}}}, 1},
      {"movable-list insert", CT::MovableList, false, R"(["insert",0,[null]])",
       JsonOpContent{JsonMovableListOp{JsonListOp::Insert{0, {KelpValue()}}}}, 1},
      {"future op", CT::unknown(9), true, R"({"prop":7,"type":"unknown","value_type":"i64","value":7})",
       JsonOpContent{FutureOpWrapper{7, std::make_shared<const OwnedValue>(seven)}}, 1},
      {"future op by variant number", CT::Map, true, R"({"type":0,"prop":-1,"value_type":3,"value":7})",
       JsonOpContent{FutureOpWrapper{-1, std::make_shared<const OwnedValue>(seven)}}, 1},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, including one raised by the EXPECT inside read().
    SCOPED_TRACE(c.name);
    TreeResult<JsonOpContent> got = read(c.type, c.text, c.future);
    // A failed ASSERT leaves the whole test, so later cases do not run. It has to come before the
    // lines below, which dereference the result.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->atom_len(), c.atoms);
    // The written form reads back as the same content.
    std::string written;
    // The writer appends to the string it is given, so the string starts empty for each case.
    append_json_op_content(written, *got);
    // The container type and the flag must be the same as in the first read. The text does not
    // carry them, and a tag such as "delete" occurs in maps, lists and trees with different
    // fields.
    TreeResult<JsonOpContent> again = read(c.type, written, c.future);
    ASSERT_TRUE(again.ok()) << written;
    // Contents are compared, not texts: the input may be an array, have its tag last or hold an
    // unknown member, none of which the writer is required to reproduce.
    EXPECT_EQ(*again, c.want) << written;
  }
}

// Messages are matched to the last character, so a change of wording, quoting or singular and
// plural in the reader breaks these cases.
TEST(JsonOpContentTest, RefusesWithTheSchemasTexts) {
  struct Case {
    const char* name;
    ContainerType type;
    bool future;
    // Well-formed JSON that is wrong as a content. Malformed JSON would already fail the check
    // inside read().
    std::string text;
    std::string error;
  };
  // Array lengths leave out the tag: ["insert","a"] has length 1. Too few elements name the struct
  // variant, while too many give the shorter "elements in sequence" text. A tree create still
  // speaks of 3 elements, although two are accepted. Number cases sit one step past a limit:
  // 4294967296 for u32, 2147483648 for i32, 256 for u8. A double is refused by type even when
  // whole, as 1.0 is. A repeated field is an error even with equal values, and a future op has no
  // array form.
  const Case cases[] = {
      {"neither object nor array", CT::Map, false, "5",
       "invalid type: integer `5`, expected internally tagged enum MapOp"},
      {"list content a string", CT::List, false, "\"x\"",
       "invalid type: string \"x\", expected internally tagged enum ListOp"},
      {"text content null", CT::Text, false, "null",
       "invalid type: unit value, expected internally tagged enum TextOp"},
      {"tree content true", CT::Tree, false, "true",
       "invalid type: boolean `true`, expected internally tagged enum TreeOp"},
      {"movable-list content a double", CT::MovableList, false, "1.5",
       "invalid type: floating point `1.5`, expected internally tagged enum MovableListOp"},
      {"no tag", CT::Map, false, R"({"key":"a"})", "missing field `type`"},
      {"empty array", CT::Map, false, "[]", "missing field `type`"},
      {"tag twice, the same", CT::Map, false, R"({"type":"delete","type":"delete","key":"a"})",
       "duplicate field `type`"},
      {"tag not a string", CT::Map, false, R"({"type":1,"key":"a"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"tag in upper case", CT::List, false, R"({"type":"Insert","pos":0,"value":[]})",
       "unknown variant `Insert`, expected `insert` or `delete`"},
      {"text tags", CT::Text, false, R"({"type":"bold"})",
       "unknown variant `bold`, expected one of `insert`, `delete`, `mark`, `mark_end`"},
      {"tree tags", CT::Tree, false, R"(["insert"])",
       "unknown variant `insert`, expected one of `create`, `move`, `delete`"},
      {"movable-list tags", CT::MovableList, false, R"(["mark"])",
       "unknown variant `mark`, expected one of `insert`, `delete`, `move`, `set`"},
      {"field missing", CT::Map, false, R"({"type":"insert","key":"a"})", "missing field `value`"},
      {"field twice", CT::Map, false, R"({"type":"delete","key":"a","key":"b"})", "duplicate field `key`"},
      {"map insert array short", CT::Map, false, R"(["insert","a"])",
       "invalid length 1, expected struct variant MapOp::Insert with 2 elements"},
      {"map delete array short", CT::Map, false, R"(["delete"])",
       "invalid length 0, expected struct variant MapOp::Delete with 1 element"},
      {"array long", CT::Map, false, R"(["insert","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {"list delete array short", CT::List, false, R"(["delete",1,2])",
       "invalid length 2, expected struct variant ListOp::Delete with 3 elements"},
      {"text mark array short", CT::Text, false, R"(["mark",1,2,"b",true])",
       "invalid length 4, expected struct variant TextOp::Mark with 5 elements"},
      {"tree create of one element", CT::Tree, false, R"(["create","0@1"])",
       "invalid length 1, expected struct variant TreeOp::Create with 3 elements"},
      {"tree create of four elements", CT::Tree, false, R"(["create","0@1",null,"80",1])",
       "invalid length 4, expected 3 elements in sequence"},
      {"tree move without a parent", CT::Tree, false, R"({"type":"move","target":"0@1"})", "missing field `parent`"},
      {"movable-list move array short", CT::MovableList, false, R"(["move",1,2])",
       "invalid length 2, expected struct variant MovableListOp::Move with 3 elements"},
      {"mark end with an element", CT::Text, false, R"(["mark_end",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"negative insert position", CT::List, false, R"(["insert",-1,[]])", "invalid value: integer `-1`, expected u32"},
      {"position past u32", CT::Text, false, R"(["insert",4294967296,"a"])",
       "invalid value: integer `4294967296`, expected u32"},
      {"length past i32", CT::List, false, R"(["delete",0,2147483648,"0@1"])",
       "invalid value: integer `2147483648`, expected i32"},
      {"position a double", CT::List, false, R"(["insert",1.0,[]])",
       "invalid type: floating point `1.0`, expected u32"},
      {"info past u8", CT::Text, false, R"(["mark",0,1,"b",true,256])", "invalid value: integer `256`, expected u8"},
      {"key not text", CT::Map, false, R"(["delete",5])", "invalid type: integer `5`, expected a string"},
      {"values not a list", CT::List, false, R"(["insert",0,5])", "invalid type: integer `5`, expected a sequence"},
      {"bad id", CT::List, false, R"(["delete",0,1,"1-2"])", "Invalid ID format"},
      {"element id without L", CT::MovableList, false, R"(["set","1@2",0])", "Invalid ID format"},
      {"bad tree id", CT::Tree, false, R"(["delete","x@1"])", "Invalid ID format"},
      {"position not hexadecimal", CT::Tree, false, R"(["move","0@1",null,"zz"])", "invalid fractional index \"zz\""},
      {"position cutting a character", CT::Tree, false, R"(["move","0@1",null,"8é"])",
       "invalid fractional index \"8é\""},
      {"bad container in a value", CT::Map, false, "[\"insert\",\"a\",\"\xF0\x9F\x8C\xBF:nope\"]",
       "Invalid container id"},
      {"future op not an object", CT::unknown(9), true, R"(["unknown"])",
       "invalid type: sequence, expected struct FutureOpWrapper"},
      {"future op without prop", CT::unknown(9), true, R"({"type":"unknown","value_type":"null"})",
       "missing field `prop`"},
      {"future op prop twice", CT::unknown(9), true, R"({"prop":1,"prop":1,"type":"unknown"})",
       "duplicate field `prop`"},
      {"future op without tag", CT::unknown(9), true, R"({"prop":1,"value_type":"null"})", "missing field `type`"},
      {"future op of another tag", CT::unknown(9), true, R"({"prop":1,"type":"insert","value_type":"null"})",
       "unknown variant `insert`, expected `unknown`"},
      {"future op variant number 1", CT::unknown(9), true, R"({"prop":1,"type":1,"value_type":"null"})",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"future op tag a boolean", CT::unknown(9), true, R"({"prop":1,"type":true,"value_type":"null"})",
       "invalid type: boolean `true`, expected variant identifier"},
      {"future op value of no form", CT::unknown(9), true, R"({"prop":1,"type":"unknown","value_type":"x"})",
       "data did not match any variant of untagged enum OwnedValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeResult<JsonOpContent> got = read(c.type, c.text, c.future);
    // error() may be asked for only once the result is known to have failed, so this check has to
    // stop the test.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace kelp
