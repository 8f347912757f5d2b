/*
 * Checks a view of a value against the value itself, both when the view is taken from a value in
 * memory and when it is read from compact bytes. One table of samples drives the tests: each
 * sample is viewed directly, serialized and read back, then cut short at each length to make
 * failing input. The owning reader, deserialize_compact, is the reference for where a read stops
 * and which error it gives. The value, the byte buffer and the holder stay alive while a view of
 * them is in use.
 */
#include "kelp/common/value_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kelp/common/value_util.h"

namespace kelp {
namespace {

using test::Bytes;
using test::list;
using test::map;
using test::serialize;
using V = KelpValue;
using CT = ContainerType;

// The end test is inclusive, so an empty payload passes too, provided its pointer lies within the
// buffer or just behind its last byte.
bool inside(std::string_view s, const Bytes& b) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return p >= b.data() && p + s.size() <= b.data() + b.size();
}

struct Named {
  const char* name;
  V v;
};

// Each call builds new values. The loops may bind references and take views of c.v because a
// range-for keeps the returned vector alive until it ends.
std::vector<Named> every_kind() {
  return {
      {"null", V()},
      {"true", V::from_bool(true)},
      {"false", V::from_bool(false)},
      {"double", V::from_double(-2.5)},
      {"i64 0", V::from_i64(0)},
      {"i64 negative", V::from_i64(-300)},
      {"i64 min", V::from_i64(INT64_MIN)},
      {"i64 max", V::from_i64(INT64_MAX)},
      {"empty string", V::from_text("")},
      {"string", V::from_text("title")},
      {"non-ASCII string", V::from_text("caf\xc3\xa9 \xf0\x9f\x8c\xbf")},
      {"empty binary", V::from_bytes(Bytes{})},
      {"binary", V::from_bytes(Bytes{0, 0xFF, 0x80, 7})},
      {"empty list", list({})},
      {"list", list({V::from_i64(1), V::from_text("a"), V()})},
      {"empty map", map({})},
      {"nested map", map({{"a", map({{"b", list({V::from_bool(true)})}})}, {"", V::from_i64(-1)}})},
      {"root container", V::from_container(ContainerID::new_root(InternalString("tasks"), CT::Map))},
      {"normal container", V::from_container(ContainerID::new_normal(ID{UINT64_MAX, 12}, CT::List))},
  };
}

// The kind is compared first because it decides which field of the view is meaningful. A failing
// ASSERT leaves only this helper; the calling test goes on.
void expect_same_view(const ValueView& got, const ValueView& want, const char* name) {
  ASSERT_EQ(got.kind, want.kind) << name;
  switch (got.kind) {
    case V::Kind::Null: break;
    case V::Kind::Bool: EXPECT_EQ(got.b, want.b) << name; break;
    // The comparison is exact, so a NaN sample in every_kind() would fail here even if read back
    // correctly.
    case V::Kind::Double: EXPECT_EQ(got.d, want.d) << name; break;
    case V::Kind::I64: EXPECT_EQ(got.i, want.i) << name; break;
    case V::Kind::String:
    case V::Kind::Binary: EXPECT_EQ(got.bytes, want.bytes) << name; break;
    case V::Kind::List:
    case V::Kind::Map:
      ASSERT_NE(got.value, nullptr) << name;
      // The views point to separate objects, so contents are compared, not addresses.
      EXPECT_EQ(*got.value, *want.value) << name;
      break;
    case V::Kind::Container:
      ASSERT_NE(got.container, nullptr) << name;
      EXPECT_EQ(*got.container, *want.container) << name;
      break;
  }
}

TEST(ValueView, OfPointsIntoTheValue) {
  for (const Named& c : every_kind()) {
    ValueView view = ValueView::of(c.v);
    EXPECT_EQ(view.kind, c.v.kind()) << c.name;
    EXPECT_EQ(view.to_value(), c.v) << c.name;
    if (c.v.is_string()) {
      // Equal addresses, not just equal text, show that the view borrows the string.
      EXPECT_EQ(view.bytes.data(), c.v.as_string().data()) << c.name;
    }
    if (c.v.is_container()) {
      EXPECT_EQ(view.container, &c.v.as_container()) << c.name;
    }
  }
}

TEST(ValueView, ReadBackEveryKind) {
  const Bytes trailer = {0x03, 0x02};  // another value after it: i64 1
  for (const Named& c : every_kind()) {
    Bytes bytes = serialize(c.v);
    const size_t len = bytes.size();
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    // The reader comes after the insert, which may reallocate the buffer and leave earlier
    // pointers into it dangling.
    CompactReader r(bytes);
    ValueViewHolder holder;
    auto view = read_value_view(r, holder);
    ASSERT_TRUE(view.ok()) << c.name;
    expect_same_view(*view, ValueView::of(c.v), c.name);
    EXPECT_EQ(view->to_value(), c.v) << c.name;
    EXPECT_EQ(r.position(), len) << c.name;
    if (view->kind == V::Kind::String || view->kind == V::Kind::Binary) {
      EXPECT_TRUE(inside(view->bytes, bytes)) << c.name << ": the payload is not copied";
    }
    // The owning reader must stop at the same offset, so that either reader can be used in the
    // middle of a stream.
    CompactReader whole(bytes);
    ASSERT_TRUE(V::deserialize_compact(whole).ok()) << c.name;
    EXPECT_EQ(r.position(), whole.position()) << c.name;
    // The next read starts at the trailer.
    auto next = read_value_view(r, holder);
    ASSERT_TRUE(next.ok()) << c.name;
    EXPECT_EQ(next->to_value(), V::from_i64(1)) << c.name;
    EXPECT_TRUE(r.empty()) << c.name;
  }
}

TEST(ValueView, FailsAsTheValueReaderDoes) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"variant 9", {0x09}},
      {"variant varint too long", {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"bad bool", {0x01, 0x02}},
      {"bad utf8", {0x04, 0x01, 0xFF}},
      {"bad utf8 in a list", {0x05, 0x01, 0x04, 0x02, 0xC3, 0x28}},
      {"bad utf8 map key", {0x06, 0x01, 0x01, 0xFF, 0x00}},
      {"bad utf8 root name", {0x07, 0x00, 0x01, 0xFF, 0x01}},
      {"container variant 2", {0x07, 0x02}},
      {"false list count", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
  };
  // 600 lists, each holding the next, end in one last value: the bytes are complete, and only the
  // depth makes them fail.
  Bytes deep;
  for (int i = 0; i < 600; ++i) deep.insert(deep.end(), {0x05, 0x01});
  deep.push_back(0x00);
  cases.push_back({"too deep", deep});
  // Every proper prefix of every kind's bytes.
  for (const Named& c : every_kind()) {
    Bytes whole = serialize(c.v);
    // The loop begins at 0, the empty input, and stops before the full length, which would parse
    // and trip the ASSERT_FALSE on want.
    for (size_t n = 0; n < whole.size(); ++n) {
      cases.push_back({std::string(c.name) + " cut at " + std::to_string(n), Bytes(whole.begin(), whole.begin() + n)});
    }
  }
  for (const Case& c : cases) {
    // The reference goes first: a case that it accepts is a mistake in the table and stops the
    // test before the view reader is judged.
    auto want = V::deserialize_compact(c.bytes);
    ASSERT_FALSE(want.ok()) << c.name;
    CompactReader r(c.bytes);
    ValueViewHolder holder;
    auto got = read_value_view(r, holder);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), want.error()) << c.name;
  }
}

}  // namespace
}  // namespace kelp
