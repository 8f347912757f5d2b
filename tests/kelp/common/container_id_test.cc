/*
 * Pins the text, byte and ordering behaviour of container types and container ids through tables
 * of inputs and expected results. A type has two numberings, and the encoding decides which one
 * appears: the key form packs the code into its first byte, while the compact record form ends
 * with the index. An id is either a root, identified by a name, or a normal one, identified by a
 * peer and a counter. The key and record tables run each valid row in both directions, so changing
 * just one side of a conversion fails here.
 */
#include "kelp/common/container_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kelp/common/error.h"
#include "kelp/common/value.h"

namespace kelp {
namespace {

using CT = ContainerType;
using Bytes = std::vector<uint8_t>;

TEST(ContainerTypeText, ParseTable) {
  // Starts with the quote that closes the rejected input, so a row supplies just the text before
  // it.
  const std::string unknown_tail = "\". The valid options are Map|List|Text|Tree|MovableList.";
  struct Case {
    const char* text;
    std::optional<CT> want;
    std::string error;  // text of the DecodeError when refused
  };
  // A lower-case first letter is accepted, but MAP is not. In the bracketed form the word in front
  // is not checked: Foo(2) and (4) resolve by number alone, in the to_code numbering, giving Text
  // and MovableList. The number must fit in a byte, so 200 passes while 256 and -1 are refused; a
  // leading plus sign or zeros do no harm. A closing bracket with no opening one gets its own
  // message without the list of options.
  const Case cases[] = {
      {"Map", CT::Map, ""},
      {"map", CT::Map, ""},
      {"movableList", CT::MovableList, ""},
      {"Tree", CT::Tree, ""},
      {"Unknown(7)", CT::unknown(7), ""},
      {"Unknown(2)", CT::Text, ""},
      {"Foo(2)", CT::Text, ""},
      {"(4)", CT::MovableList, ""},
      {"Unknown(+7)", CT::unknown(7), ""},
      {"Unknown(200)", CT::unknown(200), ""},
      {"Unknown(0007)", CT::unknown(7), ""},
      {"Unknown(99999999999)", std::nullopt, "Unknown container type \"Unknown(99999999999)" + unknown_tail},
      {"Unknown(256)", std::nullopt, "Unknown container type \"Unknown(256)" + unknown_tail},
      {"Unknown(-1)", std::nullopt, "Unknown container type \"Unknown(-1)" + unknown_tail},
      {"()", std::nullopt, "Unknown container type \"()" + unknown_tail},
      {"MAP", std::nullopt, "Unknown container type \"MAP" + unknown_tail},
      {"", std::nullopt, "Unknown container type \"" + unknown_tail},
      {"Unknown)", std::nullopt, "Invalid container type string \"Unknown)\""},
  };
  for (const Case& c : cases) {
    auto r = CT::try_from_str(c.text);
    // Stops the test on a mismatch, because the branches below read the value or the error
    // according to what the row wants, not what the parse returned.
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(ContainerTypeCodes, TwoNumberings) {
  struct Case {
    CT type;
    uint8_t code, index;
    const char* name;
  };
  // The two numberings agree only in the unknown row. Code 3 is Tree but index 3 is MovableList,
  // so handing a number to the wrong decoder gives a valid but different type instead of an error.
  const Case cases[] = {
      {CT::Map, 0, 1, "Map"},
      {CT::List, 1, 2, "List"},
      {CT::Text, 2, 0, "Text"},
      {CT::Tree, 3, 4, "Tree"},
      {CT::MovableList, 4, 3, "MovableList"},
      {CT::unknown(9), 9, 9, "Unknown(9)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.to_code(), c.code) << c.name;
    EXPECT_EQ(CT::from_code(c.code), c.type) << c.name;
    EXPECT_EQ(c.type.to_compact_index(), c.index) << c.name;
    EXPECT_EQ(CT::from_compact_index(c.index), c.type) << c.name;
    EXPECT_EQ(c.type.to_string(), c.name);
  }
  // 0x82 is 0x80 + 2, and 2 is the code of Text. The key form sets that top bit for roots, so its
  // first byte can be decoded without masking it first.
  EXPECT_EQ(CT::from_code(0x82), CT::Text);  // low 7 bits only
  EXPECT_EQ(CT::from_compact_index(3), CT::MovableList);
  // The index keeps the whole byte; cut to 7 bits, 200 would become 72.
  EXPECT_EQ(CT::from_compact_index(200), CT::unknown(200));
}

TEST(ContainerTypeValues, EmptyValues) {
  EXPECT_EQ(CT(CT::Text).empty_value(), KelpValue::from_text(""));
  EXPECT_EQ(CT(CT::Map).empty_value(), KelpValue::from_map({}));
  // These three kinds share one empty value, so the value alone does not tell them apart.
  for (CT t : {CT(CT::List), CT(CT::MovableList), CT(CT::Tree)}) {
    EXPECT_EQ(t.empty_value(), KelpValue::from_list({}));
  }
  // Asking an unknown kind for its empty value ends the process. EXPECT_DEATH makes the call in a
  // child process and matches its stderr, so this test carries on.
  EXPECT_DEATH(CT::unknown(9).empty_value(), "internal error: entered unreachable code");
}

TEST(ContainerIdText, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ContainerID> want;
  };
  // The text puts the counter before the peer while ID takes the peer first, so cid:3@42:List is
  // ID{42, 3}. A root name may hold colons because the type follows the last one: root-a:b:Map is
  // a Map named a:b. An empty root name is refused here, although the key form accepts one. A
  // normal id has no room for extra colons, so a trailing :x is refused.
  const Case cases[] = {
      {"cid:root-tasks:Map", ContainerID::new_root("tasks", CT::Map)},
      {"cid:root-a:b:Map", ContainerID::new_root("a:b", CT::Map)},
      {"cid:root-x:Unknown(7)", ContainerID::new_root("x", CT::unknown(7))},
      {"cid:0@1:Map", ContainerID::new_normal(ID{1, 0}, CT::Map)},
      {"cid:3@42:List", ContainerID::new_normal(ID{42, 3}, CT::List)},
      {"cid:-1@5:text", ContainerID::new_normal(ID{5, -1}, CT::Text)},
      {"cid:root-:Map", std::nullopt},
      {"cid:root-tasks", std::nullopt},
      {"cid:root-tasks:Nope", std::nullopt},
      {"cid:0@1:Map:x", std::nullopt},
      {"cid:0@1", std::nullopt},
      {"cid:", std::nullopt},
      {"cid", std::nullopt},
      {"id:0@1:Map", std::nullopt},
      {"cid:x@1:Map", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ContainerID::try_from_str(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // Parsing can normalise the spelling: cid:-1@5:text becomes Text, which prints with a capital,
    // so that row cannot reproduce its input. The filter searches the whole string, so a root name
    // containing either word would skip the round trip too.
    if (c.want && std::string_view(c.text).find("Unknown") == std::string_view::npos &&
        std::string_view(c.text).find("text") == std::string_view::npos) {
      EXPECT_EQ(got->to_string(), c.text);
    }
  }
}

TEST(ContainerIdText, MarkedAndDebugForms) {
  ContainerID root = ContainerID::new_root("tasks", CT::Map);
  EXPECT_EQ(root.to_marked_string(), "\xF0\x9F\x8C\xBF:cid:root-tasks:Map");
  EXPECT_EQ(ContainerID::from_marked_string(root.to_marked_string()), root);
  // The marker and an id after it are both required; either one alone gives no result.
  EXPECT_EQ(ContainerID::from_marked_string("\xF0\x9F\x8C\xBF"), std::nullopt);
  EXPECT_EQ(ContainerID::from_marked_string("cid:root-tasks:Map"), std::nullopt);
  EXPECT_EQ(root.debug_string(), "Root(\"tasks\" Map)");
  EXPECT_EQ(ContainerID::new_normal(ID{7, 5}, CT::Map).debug_string(), "Normal(Map 5@7)");
  EXPECT_EQ(ContainerID::new_normal(ID{1, 0}, CT::unknown(9)).debug_string(), "Normal(Unknown(9) 0@1)");
}

TEST(ContainerIdBytes, KeyFormVectors) {
  struct Case {
    ContainerID id;
    Bytes bytes;
  };
  // The first byte is the type code, plus 0x80 for a root, so a root unknown(9) starts with 0x89.
  // A normal id is always 13 bytes: that byte, eight little-endian bytes of peer and four of
  // counter, where -1 is four 0xFF. A root goes on with a varint length and the name; 200 becomes
  // 0xC8 0x01 because 0x48 + 1 * 128 = 200.
  const Case cases[] = {
      {ContainerID::new_root("tasks", CT::Map), {0x80, 0x05, 't', 'a', 's', 'k', 's'}},
      {ContainerID::new_normal(ID{1, 2}, CT::List), {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
      {ContainerID::new_normal(ID{UINT64_MAX, -1}, CT::MovableList),
       {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {ContainerID::new_root("", CT::unknown(9)), {0x89, 0x00}},
      {ContainerID::new_root(std::string(200, 'n'), CT::Text),
       [] {
         Bytes b{0x82, 0xC8, 0x01};
         b.insert(b.end(), 200, 'n');
         return b;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.to_bytes(), c.bytes) << c.id.to_string();
    auto back = ContainerID::from_bytes(c.bytes);
    ASSERT_TRUE(back.ok()) << c.id.to_string();
    EXPECT_EQ(*back, c.id);
  }
  // Trailing bytes after the form are ignored.
  Bytes longer = cases[1].bytes;
  longer.push_back(0xEE);
  EXPECT_EQ(*ContainerID::from_bytes(longer), cases[1].id);
}

TEST(ContainerIdBytes, MalformedIsDecodeError) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The short normal id has 12 of its 13 bytes. 0x85 has its continuation bit set with nothing
  // after it, and the overlong length runs past the ten bytes a 64-bit varint can take. 0xC3 opens
  // a two-byte UTF-8 sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"empty", {}},
      {"short normal", {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
      {"no root length", {0x80}},
      {"unterminated length", {0x80, 0x85}},
      {"overlong length", {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"name shorter than length", {0x80, 0x05, 't', 'a'}},
      {"name not UTF-8", {0x80, 0x02, 0xC3, 0x28}},
  };
  for (const Case& c : cases) {
    auto r = ContainerID::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << c.name;
  }
}

TEST(ContainerIdCompact, RecordFormVectors) {
  struct Case {
    ContainerID id;
    Bytes bytes;
  };
  // A leading 1 means normal and 0 means root, the reverse sense of the key form's top bit. The
  // counter is a zigzag varint, so 2 is written as 4 and -1 as 1. The type closes the record as
  // one raw byte: 200 takes a single byte where a varint would need two.
  const Case cases[] = {
      {ContainerID::new_normal(ID{1, 2}, CT::List), {0x01, 0x01, 0x04, 0x02}},
      {ContainerID::new_root("tasks", CT::Map), {0x00, 0x05, 't', 'a', 's', 'k', 's', 0x01}},
      {ContainerID::new_normal(ID{3, -1}, CT::Text), {0x01, 0x03, 0x01, 0x00}},
      {ContainerID::new_normal(ID{0, 0}, CT::unknown(200)), {0x01, 0x00, 0x00, 200}},
  };
  for (const Case& c : cases) {
    Bytes out;
    c.id.serialize(out);
    EXPECT_EQ(out, c.bytes) << c.id.to_string();
    CompactReader r(c.bytes);
    auto back = ContainerID::deserialize(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.id);
    // The reader must stop exactly at the end of the id, since a cursor writes more fields
    // straight after it.
    EXPECT_TRUE(r.empty());
  }
  struct Bad {
    Bytes bytes;
    CompactError want;
  };
  // In the third row four counter bytes carry 28 bits and 0x1F adds five more, making 33.
  const Bad bad[] = {
      {{0x02}, CompactError::BadVariant},
      {{0x01, 0x01, 0x02}, CompactError::UnexpectedEnd},                            // kind byte missing
      {{0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00}, CompactError::BadVarint},  // counter > 32 bits
      {{0x00, 0x01, 0xFF, 0x01}, CompactError::BadUtf8},
  };
  for (const Bad& b : bad) {
    CompactReader r(b.bytes);
    auto got = ContainerID::deserialize(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), b.want);
  }
}

TEST(ContainerIdOrder, EqualityHashAndOrder) {
  ContainerID a = ContainerID::new_root("a-long-root-name", CT::Map);
  ContainerID a2 = ContainerID::new_root(std::string("a-long-root-name"), CT::Map);
  ContainerID n = ContainerID::new_normal(ID{1, 0}, CT::Map);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(a.hash(), a2.hash());
  EXPECT_NE(a, ContainerID::new_root("a-long-root-name", CT::List));
  EXPECT_NE(ContainerID::new_root("x", CT::Map), ContainerID::new_normal(ID{0, 0}, CT::Map));
  EXPECT_EQ(ContainerID::new_normal(ID{1, 0}, CT::unknown(7)), ContainerID::new_normal(ID{1, 0}, CT::unknown(7)));
  EXPECT_NE(ContainerID::new_normal(ID{1, 0}, CT::unknown(7)), ContainerID::new_normal(ID{1, 0}, CT::unknown(8)));
  EXPECT_LT(a, n);  // roots first
  // The two equal roots collapse into one entry, which works only while hash and equality agree.
  std::unordered_set<ContainerID> set{a, a2, n};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(ContainerID::try_from_value(KelpValue::from_container(n)).ok());
  EXPECT_EQ(ContainerID::try_from_value(KelpValue::from_i64(1)).error(), "not a container");
}

}  // namespace
}  // namespace kelp
