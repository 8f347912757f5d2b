// The two value forms of op contents: general values in their JSON form,
// and the tagged value form of a future op's encoded value, read from the
// members of a content object and written back.
#include "kelp/internal/json_schema/json_value_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "kelp/internal/json_schema/json_messages.h"
#include "kelp/internal/json_schema/json_reader.h"

namespace kelp {
namespace {

// A parse failure is recorded with its text and the test goes on with an empty tree, because the
// ASSERT macros cannot be used in a function that returns a value. A later complaint in the same
// row may just follow from broken JSON.
JsonTree tree_of(std::string_view text) {
  JsonReader r(text);
  JsonResult<JsonTree> t = r.read_tree();
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? std::move(t).value() : JsonTree();
}

// The tree is a temporary that dies with the return statement, so the result must own its data and
// not refer into the tree.
TreeResult<OwnedValue> value_form(std::string_view object_text) {
  return owned_value_from_members(tree_of(object_text).members);
}

// Sets the tag alone; the caller fills the field that goes with that kind and leaves the rest at
// their defaults, which a correctly read value has to match.
OwnedValue owned(EncodedValueKind kind) {
  OwnedValue v;
  v.kind = kind;
  return v;
}

TEST(JsonValueFormTest, KindsPayloadsAndTheirFailures) {
  OwnedValue i5 = owned(EncodedValueKind::I64);
  i5.i64 = 5;
  OwnedValue f1 = owned(EncodedValueKind::F64);
  f1.f64 = 1.0;
  OwnedValue x = owned(EncodedValueKind::Str);
  x.str = std::make_shared<const std::string>("x");
  OwnedValue bin = owned(EncodedValueKind::Binary);
  bin.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 255});
  OwnedValue future7 = owned(EncodedValueKind::Future);
  future7.future_kind = 7;
  future7.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  OwnedValue future20 = owned(EncodedValueKind::Future);
  future20.future_kind = 20;
  future20.bytes = std::make_shared<const std::vector<uint8_t>>();
  OwnedValue list_move = owned(EncodedValueKind::ListMove);
  list_move.list_move = ListMoveValue{1, 2, 3};
  OwnedValue mark = owned(EncodedValueKind::MarkStart);
  mark.mark_start = MarkStart{3, InternalString("bold"), KelpValue::from_bool(true), 1};
  OwnedValue tree_move = owned(EncodedValueKind::TreeMove);
  tree_move.tree_move = EncodedTreeMove{1, false, 2, 3};
  OwnedValue raw = owned(EncodedValueKind::RawTreeMove);
  raw.raw_tree_move = RawTreeMove{1, -2, true, 3, 4, 5};
  OwnedValue list_set = owned(EncodedValueKind::ListSet);
  list_set.list_set = ListSetValue{4, 9, KelpValue::from_i64(1)};
  OwnedValue idx = owned(EncodedValueKind::ContainerIdx);
  // This is 18446744073709551615, above INT64_MAX, so an index read through a signed 64-bit
  // integer would not survive.
  idx.container_idx = UINT64_MAX;
  OwnedValue delta = owned(EncodedValueKind::DeltaInt);
  // The lowest value that fits. The table pairs it with 2147483648, one above INT32_MAX, which
  // must be refused and not wrap round to this same number.
  delta.delta_int = INT32_MIN;
  OwnedValue kv = owned(EncodedValueKind::KelpValue);
  KelpValueMap m;
  // Nested so that the text for root container x has to be recognised inside a list inside a map,
  // not just at the top of the payload.
  m.emplace("a", KelpValue::from_list({KelpValue::from_i64(1),
                                       KelpValue::from_container(ContainerID::new_root("x", ContainerType::Map))}));
  kv.value = KelpValue::from_map(std::move(m));

  struct Case {
    const char* name;
    std::string members;
    std::optional<OwnedValue> want;  // none: the read fails
  };
  // Neighbouring rows mark where the reader is lenient and where strict. An integer is taken for
  // f64 (1 gives 1.0), but 5.0 is not taken for i64. Members with other names are skipped, while a
  // repeated tag or payload is refused. A mark start or raw tree move may be an array of its
  // fields; a list move or future record may not. Numbers just past a range, such as 256 for a
  // byte or 4294967296 for a 32-bit lamport, fail rather than wrap.
  const Case cases[] = {
      {"null alone", R"({"value_type":"null"})", owned(EncodedValueKind::Null)},
      {"null with null", R"({"value_type":"null","value":null})", owned(EncodedValueKind::Null)},
      {"null with 0", R"({"value_type":"null","value":0})", std::nullopt},
      {"unit kinds", R"({"value_type":"delete_seq"})", owned(EncodedValueKind::DeleteSeq)},
      {"true by index", R"({"value_type":1})", owned(EncodedValueKind::True)},
      {"payload before the tag", R"({"value":5,"value_type":"i64"})", i5},
      {"tag by index", R"({"value_type":3,"value":5})", i5},
      {"i64 too large", R"({"value_type":"i64","value":9223372036854775808})", std::nullopt},
      {"i64 given a double", R"({"value_type":"i64","value":5.0})", std::nullopt},
      {"i64 without payload", R"({"value_type":"i64"})", std::nullopt},
      {"f64 given an integer", R"({"value_type":"f64","value":1})", f1},
      {"other members ignored", R"({"value_type":"str","value":"x","note":1})", x},
      {"tag twice", R"({"value_type":"str","value_type":"str","value":"x"})", std::nullopt},
      {"payload twice", R"({"value_type":"str","value":"x","value":"y"})", std::nullopt},
      {"binary", R"({"value_type":"binary","value":[1,2,255]})", bin},
      {"binary byte too large", R"({"value_type":"binary","value":[256]})", std::nullopt},
      {"binary as text", R"({"value_type":"binary","value":"ab"})", std::nullopt},
      {"container index", R"({"value_type":"container_idx","value":18446744073709551615})", idx},
      {"delta int", R"({"value_type":"delta_int","value":-2147483648})", delta},
      {"delta int too large", R"({"value_type":"delta_int","value":2147483648})", std::nullopt},
      {"general value", R"({"value_type":"kelp_value","value":{"a":[1,"🌿:cid:root-x:Map"]}})", kv},
      {"future kind", R"({"value_type":"Unknown","value":{"kind":7,"data":[1,2,3]}})", future7},
      {"future kind by index", R"({"value_type":0,"value":{"kind":20,"data":[]}})", future20},
      {"future kind past a byte", R"({"value_type":"Unknown","value":{"kind":256,"data":[]}})", std::nullopt},
      {"future data as text", R"({"value_type":"Unknown","value":{"kind":7,"data":"abc"}})", std::nullopt},
      {"future name in lower case", R"({"value_type":"unknown","value":{"kind":7,"data":[]}})", std::nullopt},
      {"future record as array", R"({"value_type":"Unknown","value":[7,[]]})", std::nullopt},
      {"list move as array", R"({"value_type":"list_move","value":[1,2,3]})", std::nullopt},
      {"list move", R"({"value_type":"list_move","value":{"from":1,"from_idx":2,"lamport":3}})", list_move},
      {"list set skips others", R"({"value_type":"list_set","value":{"peer_idx":4,"lamport":9,"value":1,"x":0}})",
       list_set},
      {"list set lamport past u32",
       R"({"value_type":"list_set","value":{"peer_idx":4,"lamport":4294967296,"value":1}})", std::nullopt},
      {"mark start as array", R"({"value_type":"mark_start","value":[3,"bold",true,1]})", mark},
      {"mark start array short", R"({"value_type":"mark_start","value":[3,"bold",true]})", std::nullopt},
      {"mark start array long", R"({"value_type":"mark_start","value":[3,"bold",true,1,0]})", std::nullopt},
      {"tree move object",
       R"({"value_type":"tree_move","value":{"target_idx":1,"is_parent_null":false,"parent_idx":2,"position":3}})",
       tree_move},
      {"tree move boolean as 1",
       R"({"value_type":"tree_move","value":{"target_idx":1,"is_parent_null":1,"parent_idx":2,"position":3}})",
       std::nullopt},
      {"raw tree move as array", R"({"value_type":"raw_tree_move","value":[1,-2,true,3,4,5]})", raw},
      {"raw tree move missing a field", R"({"value_type":"raw_tree_move","value":{"subject_peer_idx":1}})",
       std::nullopt},
      {"index past the kinds", R"({"value_type":17})", std::nullopt},
      {"names are case-sensitive", R"({"value_type":"I64","value":5})", std::nullopt},
      {"no tag", R"({"value":5})", std::nullopt},
      {"tag of another type", R"({"value_type":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeResult<OwnedValue> got = value_form(c.members);
    // Fatal, because the lines below open either the value or the error and that side must exist.
    // A mismatch ends the whole test, so later rows are not run.
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (!c.want) {
      // The refusals share one message, so a row cannot show which check refused it. Keep a new
      // refused row one change away from an accepted one, or it may pass for the wrong reason.
      EXPECT_EQ(got.error().message, json_msg::kNoOwnedValueVariant);
      continue;
    }
    EXPECT_EQ(*got, *c.want);
    // What is written reads back the same: bytes and future data included.
    std::string written = "{";
    append_owned_value_members(written, *got);
    written += "}";
    TreeResult<OwnedValue> again = value_form(written);
    ASSERT_TRUE(again.ok()) << written;
    // Values are compared, not text: the tag 3 and the tag "i64" both read as i5, so the writer
    // cannot give back both spellings.
    EXPECT_EQ(*again, *c.want) << written;
  }
}

// There is no tag here: the JSON type, and for text the container marker, decide which kind of
// value comes out.
TEST(JsonValueFormTest, GeneralValues) {
  KelpValueMap later;
  // The expected map for the repeated key holds the later value, 2, whereas the tagged form above
  // refuses a second tag or payload.
  later.emplace("k", KelpValue::from_i64(2));
  struct Case {
    const char* name;
    std::string text;
    std::optional<KelpValue> want;
  };
  // An integer up to 9223372036854775807 stays an I64. 18446744073709551615 becomes a double,
  // whose 53 bits of precision round it up to 2^64. The marker character alone is plain text, but
  // once :cid: follows, a bad id is an error and does not fall back to text. In 3@7 the number
  // before the sign is the second one in ID{7, 3}.
  const Case cases[] = {
      {"null", "null", KelpValue()},
      {"boolean", "false", KelpValue::from_bool(false)},
      {"integer", "-5", KelpValue::from_i64(-5)},
      {"largest i64", "9223372036854775807", KelpValue::from_i64(INT64_MAX)},
      // Not a negative I64: the nearest double, as a parsed document reads.
      {"above the largest i64", "18446744073709551615", KelpValue::from_double(18446744073709551616.0)},
      {"double", "1.5", KelpValue::from_double(1.5)},
      {"whole double", "2.0", KelpValue::from_double(2.0)},
      {"text", "\"s\"", KelpValue::from_text("s")},
      {"short text with the marker's first bytes", "\"\xF0\x9F\x8C\xBF\"", KelpValue::from_text("\xF0\x9F\x8C\xBF")},
      {"container", "\"\xF0\x9F\x8C\xBF:cid:3@7:List\"",
       KelpValue::from_container(ContainerID::new_normal(ID{7, 3}, ContainerType::List))},
      {"not a container", "\"\xF0\x9F\x8C\xBF:cid:x\"", std::nullopt},
      {"list", "[1,[null]]", KelpValue::from_list({KelpValue::from_i64(1), KelpValue::from_list({KelpValue()})})},
      {"a key again keeps the later value", R"({"k":1,"k":2})", KelpValue::from_map(KelpValueMap(later))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeResult<KelpValue> got = kelp_value_from_tree(tree_of(c.text));
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // The one refusal in this table is a malformed id; the JSON around it is well formed, since
      // tree_of reports broken text itself.
      EXPECT_EQ(got.error().message, "Invalid container id");
    }
  }
}

}  // namespace
}  // namespace kelp
