/*
 * Checks KelpValue through its compact bytes, its JSON form, equality, hashing, conversions, debug
 * text and copy-on-write sharing. Most tests are tables of a value with its expected form, and a
 * generator adds random nested values that must survive a round trip. Decoders of outside input
 * refuse deep nesting, while values built in memory may be far deeper, and the deep tests run the
 * operations on both sides of that line. The short helpers below keep the tables readable.
 */
#include "kelp/common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "kelp/common/error.h"

#include "tests/kelp/common/value_util.h"

namespace kelp {
namespace {

using test::Bytes;
using test::list;
using test::map;
using test::serialize;
using V = KelpValue;
using CT = ContainerType;

V i64(int64_t i) { return V::from_i64(i); }
V dbl(double d) { return V::from_double(d); }
V str(std::string_view s) { return V::from_text(s); }

// Prefix that marks a JSON string as a container id: one four-byte UTF-8 character and a colon.
const std::string kMarker = "\xF0\x9F\x8C\xBF:";

TEST(ValueCompact, ByteVectors) {
  struct Case {
    const char* name;
    V v;
    Bytes bytes;
  };
  // The first byte tells the kind of value. Integers are zigzag varints: 300 doubles to 600 = 4 *
  // 128 + 88, written 0xD8 0x04, and -1 becomes 1. Doubles are eight little-endian bytes. A normal
  // container is 0x07, 0x01, the peer, the counter and the kind, so counter 2 appears as 0x04.
  const Case cases[] = {
      {"null", V(), {0x00}},
      {"true", V::from_bool(true), {0x01, 0x01}},
      {"false", V::from_bool(false), {0x01, 0x00}},
      {"i64 -1", i64(-1), {0x03, 0x01}},
      {"i64 1", i64(1), {0x03, 0x02}},
      {"i64 300", i64(300), {0x03, 0xD8, 0x04}},
      {"i64 min", i64(INT64_MIN), {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"double 1.0", dbl(1.0), {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"text abc", str("abc"), {0x04, 0x03, 'a', 'b', 'c'}},
      {"empty list", list({}), {0x05, 0x00}},
      {"empty map", map({}), {0x06, 0x00}},
      {"list [null, true]", list({V(), V::from_bool(true)}), {0x05, 0x02, 0x00, 0x01, 0x01}},
      {"map {a: 1}", map({{"a", i64(1)}}), {0x06, 0x01, 0x01, 'a', 0x03, 0x02}},
      {"binary [1, 2]", V::from_bytes(Bytes{1, 2}), {0x08, 0x02, 0x01, 0x02}},
      {"normal container",
       V::from_container(ContainerID::new_normal(ID{1, 2}, CT::List)),
       {0x07, 0x01, 0x01, 0x04, 0x02}},
      {"root container",
       V::from_container(ContainerID::new_root("tasks", CT::Map)),
       {0x07, 0x00, 0x05, 't', 'a', 's', 'k', 's', 0x01}},
      {"max peer",
       V::from_container(ContainerID::new_normal(ID{UINT64_MAX, 0}, CT::Text)),
       {0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize(c.v), c.bytes) << c.name;
    CompactReader r(c.bytes);
    auto back = V::deserialize_compact(r);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.v) << c.name;
    // Decoding must use exactly the bytes that were written; a leftover byte would be read as the
    // start of the next value.
    EXPECT_TRUE(r.empty()) << c.name;
  }
  std::string s;  // the same bytes into a std::string
  str("abc").serialize(s);
  // The literal is split because a hex escape takes as many hex digits as follow, and a, b and c
  // are hex digits.
  EXPECT_EQ(s,
            "\x04\x03"
            "abc");
}

TEST(ValueCompact, ReaderRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CompactError> err;
    V want;
  };
  // In the row with the long varint, the fifth byte adds 0x10 << 28 = 2^32, one more than 32 bits
  // can hold. An unknown kind byte such as 200 is kept rather than refused, whereas an unknown
  // variant is an error. The repeated key stores 1 and then 2, and the later value stays.
  const Case cases[] = {
      {"bad bool", {0x01, 0x02}, CompactError::BadBool, {}},
      {"variant 9", {0x09}, CompactError::BadVariant, {}},
      {"short text", {0x04, 0x05, 'a', 'b'}, CompactError::UnexpectedEnd, {}},
      {"bad utf8", {0x04, 0x01, 0xFF}, CompactError::BadUtf8, {}},
      {"container variant 2", {0x07, 0x02}, CompactError::BadVariant, {}},
      {"variant varint too long", {0x80, 0x80, 0x80, 0x80, 0x10}, CompactError::BadVarint, {}},
      {"short double", {0x02, 0, 0}, CompactError::UnexpectedEnd, {}},
      {"list element fails", {0x05, 0x02, 0x00, 0x09}, CompactError::BadVariant, {}},
      {"kind byte 3 is MovableList",
       {0x07, 0x01, 0x00, 0x00, 0x03},
       std::nullopt,
       V::from_container(ContainerID::new_normal(ID{0, 0}, CT::MovableList))},
      {"kind byte 200 is unknown",
       {0x07, 0x01, 0x00, 0x00, 200},
       std::nullopt,
       V::from_container(ContainerID::new_normal(ID{0, 0}, CT::unknown(200)))},
      {"repeated key keeps later",
       {0x06, 0x02, 0x01, 'k', 0x03, 0x02, 0x01, 'k', 0x03, 0x04},
       std::nullopt,
       map({{"k", i64(2)}})},
      {"nan accepted", {0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto got = V::deserialize_compact(c.bytes);
    ASSERT_EQ(got.ok(), !c.err.has_value()) << c.name;
    if (c.err) {
      EXPECT_EQ(got.error(), *c.err) << c.name;
    } else if (!got->is_double()) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // NaN does not equal itself, so the one row that decodes to a double is checked this way and
      // its `want` is not used.
      EXPECT_TRUE(std::isnan(got->as_double())) << c.name;
    }
  }
}

TEST(ValueCompact, FalseCountFailsFast) {
  // A list declaring 4,294,967,295 elements in a few bytes, holding two.
  Bytes b{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00};
  // The count is 2^32 - 1, so making room for it before reading would ask for billions of
  // elements. The error must come from running out of input after two.
  EXPECT_EQ(V::deserialize_compact(b).error(), CompactError::UnexpectedEnd);
  Bytes m{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 'a', 0x00};
  EXPECT_EQ(V::deserialize_compact(m).error(), CompactError::UnexpectedEnd);
  // One byte follows where the length promises 2^32 - 1.
  Bytes bin{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
  EXPECT_EQ(V::deserialize_compact(bin).error(), CompactError::UnexpectedEnd);
}

// A random value of bounded depth with finite doubles.
V random_value(std::mt19937_64& rng, int depth) {
  // At depth 0 the range shrinks to kinds 0 to 5, which hold no children, so the recursion ends.
  int kind = static_cast<int>(rng() % (depth > 0 ? 9 : 6));
  switch (kind) {
    case 0: return V();
    case 1: return V::from_bool(rng() & 1);
    // An integer divided by 7 is finite, so no NaN can break the equality checks of the round
    // trip.
    case 2: return dbl(static_cast<double>(static_cast<int64_t>(rng())) / 7.0);
    case 3: return i64(static_cast<int64_t>(rng()));
    case 4: return str(std::string(rng() % 12, static_cast<char>('a' + rng() % 26)));
    case 5: return V::from_bytes(Bytes(rng() % 5, static_cast<uint8_t>(rng())));
    case 6: {
      std::vector<V> items;
      for (size_t i = rng() % 4; i > 0; --i) items.push_back(random_value(rng, depth - 1));
      return list(std::move(items));
    }
    case 7: {
      KelpValueMap m;
      // Keys come from 100 numbers, so a repeat replaces the earlier value and the map may hold
      // fewer entries than the loop has turns.
      for (size_t i = rng() % 4; i > 0; --i)
        m.insert_or_assign(std::to_string(rng() % 100), random_value(rng, depth - 1));
      return V::from_map(std::move(m));
    }
    default:
      // The other branch uses kind bytes 5 to 254 through CT::unknown, so kinds without a name
      // make the round trip too.
      return rng() & 1 ? V::from_container(ContainerID::new_root("root-name-" + std::to_string(rng() % 3), CT::Tree))
                       : V::from_container(ContainerID::new_normal(ID{rng(), static_cast<Counter>(rng())},
                                                                   CT::unknown(static_cast<uint8_t>(5 + rng() % 250))));
  }
}

TEST(ValueCompact, RandomValuesRoundTrip) {
  // A fixed seed gives the same 300 values on every run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300; ++i) {
    V v = random_value(rng, 4);
    Bytes b = serialize(v);
    auto back = V::deserialize_compact(b);
    ASSERT_TRUE(back.ok()) << v.debug_string();
    EXPECT_EQ(*back, v) << v.debug_string();
    // Decoding rebuilds the maps, so this also checks that a hash does not depend on how a map was
    // built.
    EXPECT_EQ(back->hash(), v.hash()) << v.debug_string();
  }
}

// Builds n nested single-element lists around `leaf` without recursion.
V nested(size_t n, V leaf) {
  V v = std::move(leaf);
  for (size_t i = 0; i < n; ++i) {
    std::vector<V> items;
    items.push_back(std::move(v));
    // Each turn makes the value so far the single element of a new list: nested(2, x) is [[x]].
    v = list(std::move(items));
  }
  return v;
}

TEST(ValueDeep, OutsideInputNestingIsRefused) {
  const size_t n = 100000;
  Bytes b;
  for (size_t i = 0; i < n; ++i) {
    // One level is two bytes, the list tag and a count of one; a single null closes the chain.
    b.push_back(0x05);
    b.push_back(0x01);
  }
  b.push_back(0x00);
  EXPECT_EQ(V::deserialize_compact(b).error(), CompactError::TooDeep);

  std::string text(n, '[');
  text.append(n, ']');
  // Brackets are balanced here, so the nesting alone is the reason for refusal.
  auto j = V::from_json_text(text);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind(), KelpError::Kind::DecodeError);

  // The limit itself is accepted.
  Bytes at_limit;
  for (size_t i = 0; i < kMaxDecodeDepth; ++i) {
    at_limit.push_back(0x05);
    at_limit.push_back(0x01);
  }
  at_limit.push_back(0x00);
  auto ok = V::deserialize_compact(at_limit);
  ASSERT_TRUE(ok.ok());
  // The null leaf adds no depth, so kMaxDecodeDepth lists measure exactly the limit. The check
  // pins an inclusive bound.
  EXPECT_EQ(ok->depth(), kMaxDecodeDepth);
}

// At 100,000 levels, one call frame per level could use up the stack, so comparing, hashing,
// printing, writing, converting and destroying must all work without recursion.
TEST(ValueDeep, DeepValuesNeverRecurse) {
  const size_t n = 100000;
  V a = nested(n, i64(1));
  V b = nested(n, i64(1));
  EXPECT_EQ(a.depth(), n);
  EXPECT_TRUE(a.is_too_deep());
  EXPECT_TRUE(a == b);  // distinct blocks: compared level by level
  EXPECT_FALSE(a == nested(n, i64(2)));
  EXPECT_EQ(a.hash(), b.hash());
  // Every level adds the text of an empty list, and the leaf "I64(1)" adds six characters.
  EXPECT_EQ(a.debug_string().size(), n * std::string("List(KelpListValue([]))").size() + 6);
  Bytes bytes = serialize(a);
  // Two bytes per list, then 0x03 0x02 for the integer 1.
  EXPECT_EQ(bytes.size(), 2 * n + 2);
  nlohmann::json j = a.to_json_value();
  EXPECT_TRUE(j.is_array());
  // This route takes a document already in memory and sets no depth limit here, unlike
  // from_json_text, which refuses nesting of this size.
  V from_json = json_value_to_kelp_value(j);
  EXPECT_EQ(from_json.depth(), n);
  // A deep map chain too; every value above is torn down at scope end.
  V m = i64(0);
  for (size_t i = 0; i < n / 4; ++i) {
    KelpValueMap one;
    // Moving m into the new map avoids copying the chain and leaves m free to take the new outer
    // value.
    one.emplace("k", std::move(m));
    m = V::from_map(std::move(one));
  }
  EXPECT_EQ(m.depth(), n / 4);
}

TEST(ValueEquality, Table) {
  // Both sides of the "nan list clone" row are copies of this value and share its block, so they
  // are equal even though NaN differs from itself. The rebuilt list has its own block and is
  // compared by element, so it is unequal.
  V nan_list = list({dbl(NAN)});
  struct Case {
    const char* name;
    V a, b;
    bool equal;
  };
  const Case cases[] = {
      {"i64 vs double", i64(1), dbl(1.0), false},
      {"zero signs", dbl(0.0), dbl(-0.0), true},
      {"nan", dbl(NAN), dbl(NAN), false},
      {"null vs empty list", V(), list({}), false},
      {"nan list clone", nan_list, nan_list, true},
      {"nan list rebuilt", nan_list, list({dbl(NAN)}), false},
      {"map order", map({{"a", i64(1)}, {"b", i64(2)}}), map({{"b", i64(2)}, {"a", i64(1)}}), true},
      {"map extra key", map({{"a", i64(1)}}), map({{"a", i64(1)}, {"b", i64(2)}}), false},
      {"map value differs", map({{"a", i64(1)}}), map({{"a", i64(2)}}), false},
      {"lists", list({i64(1), str("x")}), list({i64(1), str("x")}), true},
      {"list order", list({i64(1), i64(2)}), list({i64(2), i64(1)}), false},
      {"binary", V::from_bytes(Bytes{1}), V::from_bytes(Bytes{1}), true},
      {"text vs binary", str("a"), V::from_bytes(Bytes{'a'}), false},
      {"root vs normal", V::from_container(ContainerID::new_root("a", CT::Map)),
       V::from_container(ContainerID::new_normal(ID{0, 0}, CT::Map)), false},
      {"unknown kinds", V::from_container(ContainerID::new_normal(ID{0, 0}, CT::unknown(7))),
       V::from_container(ContainerID::new_normal(ID{0, 0}, CT::unknown(8))), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Both orders are tried, since equality must be symmetric; for maps this catches a comparison
    // that looks up the keys of one side only.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(ValueHash, AgreesWithEquality) {
  // The two zeros compare equal, so they must hash alike although their bits differ.
  EXPECT_EQ(dbl(0.0).hash(), dbl(-0.0).hash());
  // Same entries, different bucket layouts (and so iteration orders).
  KelpValueMap big;
  big.reserve(4096);
  KelpValueMap small;
  for (int i = 0; i < 200; ++i) big.insert_or_assign("key" + std::to_string(i), i64(i));
  // Inserted in reverse and without the reserve, so the two maps hold equal entries in tables of
  // different history.
  for (int i = 199; i >= 0; --i) small.insert_or_assign("key" + std::to_string(i), i64(i));
  V a = V::from_map(std::move(big));
  V b = V::from_map(std::move(small));
  ASSERT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  // The same rule one level down: a list's hash must not bring back the sign of a zero or the
  // layout of a map.
  EXPECT_EQ(list({a, dbl(-0.0)}).hash(), list({b, dbl(0.0)}).hash());
  // Equality does not demand these differences, but the hash is expected to mix in list order and,
  // below, the kind of value.
  EXPECT_NE(list({i64(1), i64(2)}).hash(), list({i64(2), i64(1)}).hash());
  EXPECT_NE(i64(1).hash(), dbl(1.0).hash());
}

TEST(ValueJson, ToJsonValue) {
  struct Case {
    const char* name;
    V v;
    const char* json;
  };
  // JSON has no NaN or infinity, so both turn into null, and binary becomes an array of numbers.
  const Case cases[] = {
      {"nan", dbl(NAN), "null"},
      {"inf", dbl(INFINITY), "null"},
      {"binary", V::from_bytes(Bytes{1, 255}), "[1,255]"},
      {"keys sorted", map({{"b", i64(1)}, {"a", V()}}), "{\"a\":null,\"b\":1}"},
      {"nested", list({V::from_bool(true), str("x"), dbl(1.5)}), "[true,\"x\",1.5]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.to_json_value().dump(), c.json) << c.name;
  V cid = V::from_container(ContainerID::new_root("tasks", CT::Map));
  EXPECT_EQ(cid.to_json_value().get<std::string>(), kMarker + "cid:root-tasks:Map");
  auto back = V::from_json_text(cid.to_json_value().dump());
  // The marker lets from_json_text tell a container id from ordinary text, so this kind survives
  // the trip through JSON.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cid);
}

TEST(ValueJson, FromJsonText) {
  struct Case {
    std::string text;
    bool ok;
    V want;
    std::string error;
  };
  // An empty `error` on a failing row means the message is not checked. The integer limit is 2^63
  // - 1 = 9223372036854775807; one more becomes a double. A decimal point or an exponent also
  // gives a double, so "1.0" is not the integer 1. Text after the first value is refused, and so
  // is a marker followed by something that is no container id.
  const Case cases[] = {
      // Above the largest I64 the nearest double, as a parsed document
      // reads it, never a negative I64.
      {"18446744073709551615", true, dbl(18446744073709551616.0), ""},
      {"9223372036854775807", true, i64(INT64_MAX), ""},
      {"9223372036854775808", true, dbl(9223372036854775808.0), ""},
      {"-9223372036854775808", true, i64(INT64_MIN), ""},
      {"-5", true, i64(-5), ""},
      {"1.0", true, dbl(1.0), ""},
      {"1e2", true, dbl(100.0), ""},
      {"{\"k\": 1, \"k\": 2}", true, map({{"k", i64(2)}}), ""},
      {"[null, true, \"s\"]", true, list({V(), V::from_bool(true), str("s")}), ""},
      {"\"\xF0\x9F\x8C\xBF\"", true, str("\xF0\x9F\x8C\xBF"), ""},
      {"\"" + kMarker + "cid:0@1:List\"", true, V::from_container(ContainerID::new_normal(ID{1, 0}, CT::List)), ""},
      {"\"" + kMarker + "nope\"", false, {}, "Decode error: (Invalid container id)"},
      {"[1] x", false, {}, ""},
      {"{", false, {}, ""},
  };
  for (const Case& c : cases) {
    auto got = V::from_json_text(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
  // Binary written as JSON reads back as a list of integers.
  auto bin = V::from_json_text(V::from_bytes(Bytes{1, 2}).to_json_value().dump());
  EXPECT_EQ(*bin, list({i64(1), i64(2)}));
}

TEST(ValueJson, FromParsedDocument) {
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"9223372036854775807", i64(INT64_MAX)},
      {"9223372036854775808", dbl(9223372036854775808.0)},
      {"18446744073709551615", dbl(18446744073709551616.0)},
      {"-1", i64(-1)},
      {"1.0", dbl(1.0)},
      {"{\"a\": [1, {}]}", map({{"a", list({i64(1), map({})})}})},
  };
  // Numbers divide into integers and doubles at the same limits as in the text route above.
  for (const Case& c : cases) EXPECT_EQ(json_value_to_kelp_value(nlohmann::json::parse(c.text)), c.want) << c.text;
  // The marker is not looked at on this route.
  V s = json_value_to_kelp_value(nlohmann::json(kMarker + "cid:0@1:List"));
  EXPECT_TRUE(s.is_string());
}

TEST(ValueConversions, IntoPlainTypes) {
  // Keeps the low 32 bits: 4294967297 = 2^32 + 1 gives 1, with no range error.
  EXPECT_EQ(*i64(4294967297).into_i32(), 1);
  EXPECT_EQ(*i64(-1).into_i32(), -1);
  // Kinds are not converted into each other, so even a whole double is refused as an integer, and
  // an integer as a double.
  EXPECT_EQ(dbl(1.0).into_i32().error(), "not a i32");
  EXPECT_EQ(*dbl(2.5).into_f64(), 2.5);
  EXPECT_EQ(i64(1).into_f64().error(), "not a double");
  EXPECT_EQ(i64(1).into_bool().error(), "not a bool");
  EXPECT_EQ(i64(5).into_string_value().error(), "not a string");
  EXPECT_EQ(i64(5).into_binary_value().error(), "not a binary");
  EXPECT_EQ(i64(5).into_list_value().error(), "not a list");
  EXPECT_EQ(i64(5).into_map_value().error(), "not a map");
  V s = str("shared");
  EXPECT_TRUE(s.into_string_value()->same(s.string_value()));  // the same block, not a copy
}

TEST(ValueQueries, KeysDepthAndChildren) {
  V m = map({{"a", i64(1)}});
  ASSERT_NE(m.get_by_key("a"), nullptr);
  EXPECT_EQ(*m.get_by_key("a"), i64(1));
  EXPECT_EQ(m.get_by_key("b"), nullptr);
  // A value that is not a map answers like a map without the key, so callers need not check the
  // kind first.
  EXPECT_EQ(list({}).get_by_key("a"), nullptr);
  EXPECT_TRUE(m.get_by_key_or_null("b").is_null());
  EXPECT_TRUE(i64(1).get_by_key_or_null("a").is_null());

  struct Case {
    V v;
    size_t depth;
  };
  // Depth counts lists and maps, including empty ones; scalars and container ids add nothing, so
  // [[1]] is 2 and a map holding a container id is 1.
  const Case cases[] = {
      {i64(5), 0},
      {list({}), 1},
      {list({list({i64(1)})}), 2},
      {map({{"c", V::from_container(ContainerID::new_root("x", CT::Map))}}), 1},
      {list({map({})}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.depth(), c.depth) << c.v.debug_string();
  // Pins the edge: 128 levels are still accepted and 129 are too deep.
  EXPECT_FALSE(nested(128, V()).is_too_deep());
  EXPECT_TRUE(nested(129, V()).is_too_deep());

  int seen = 0;
  list({i64(1), list({i64(2)})}).visit_children([&](const V&) { ++seen; });
  // Visits direct children alone: the 1 and the inner list, not the 2 inside it.
  EXPECT_EQ(seen, 2);
}

TEST(ValueDebug, Forms) {
  struct Case {
    V v;
    const char* want;
  };
  // Whole doubles keep their ".0", which tells them from integers, quotes inside text are escaped,
  // and a container id prints its counter before the peer.
  const Case cases[] = {
      {V(), "Null"},
      {V::from_bool(false), "Bool(false)"},
      {i64(-3), "I64(-3)"},
      {dbl(1.0), "Double(1.0)"},
      {dbl(0.5), "Double(0.5)"},
      {V::from_container(ContainerID::new_normal(ID{7, 5}, CT::Map)), "Container(Normal(Map 5@7))"},
      {map({}), "Map(KelpMapValue({}))"},
      {list({}), "List(KelpListValue([]))"},
      {str("a\"b"), "String(KelpStringValue(\"a\\\"b\"))"},
      {V::from_bytes(Bytes{1, 2}), "Binary(KelpBinaryValue([1, 2]))"},
      {list({i64(1), map({{"k", V()}})}), "List(KelpListValue([I64(1), Map(KelpMapValue({\"k\": Null}))]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.debug_string(), c.want);
}

TEST(ValueSharing, CopyOnWrite) {
  V a = list({i64(1)});
  V b = a;
  // Copying a value shares its block; the copy is put off until one side asks for mutable access.
  EXPECT_TRUE(a.list_value().same(b.list_value()));
  b.list_mut().push_back(i64(2));  // shared: b gets its own copy
  EXPECT_EQ(a, list({i64(1)}));
  EXPECT_EQ(b, list({i64(1), i64(2)}));
  const auto* before = &b.as_list();
  b.list_mut().push_back(i64(3));  // unique: changed in place
  // The same address shows that no copy was made, because b already held the block alone after its
  // first change.
  EXPECT_EQ(before, &b.as_list());

  V m = map({});
  V m2 = m;
  // Here the original is changed and the copy must stay empty: sharing works the same way in both
  // directions.
  m.map_mut().insert_or_assign("x", i64(1));
  EXPECT_TRUE(m2.as_map().empty());
  V s = str("ab");
  V s2 = s;
  s.string_mut() += "c";
  EXPECT_EQ(s2.as_string(), "ab");
  EXPECT_EQ(s.as_string(), "abc");
  V moved = std::move(s);
  EXPECT_TRUE(s.is_null());  // NOLINT: a moved-from value reads as Null
  EXPECT_EQ(KelpMapValue::from_iter(KelpValueMap{}), map({}));
  // Later entries win over earlier ones with the same key, as they do when bytes or JSON text are
  // read.
  EXPECT_EQ(V(KelpMapValue::from_entries({{"k", i64(1)}, {"k", i64(2)}})), map({{"k", i64(2)}}));
}

}  // namespace
}  // namespace kelp
