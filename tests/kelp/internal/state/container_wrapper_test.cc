/*
 * Checks the byte layout of a container record and the wrapper that decodes it lazily. A record is
 * a header (kind, depth, optional parent) followed by a body, and the tests compare hand-written
 * bytes with what is written and read back. The wrapper parses the header on opening, decodes the
 * value and the state on demand, and gives up the stored record once the state is handed out for
 * change. Errors in the header therefore show on opening, those in the value part on the first
 * value read.
 */
#include "kelp/internal/state/container_wrapper.h"

#include <gtest/gtest.h>

#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::bytes;

std::vector<uint8_t> header(ContainerType kind, uint64_t depth, const std::optional<ContainerID>& parent) {
  std::vector<uint8_t> out;
  write_record_header(out, kind, depth, parent);
  return out;
}

// Adds the characters of the name alone, so the caller ends `head` with the length byte, such as
// the 0x05 before "tasks".
std::vector<uint8_t> with_name(std::vector<uint8_t> head, std::string_view name, std::vector<uint8_t> tail) {
  test::append(head, name);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ContainerRecordTest, HeaderBytes) {
  struct Case {
    const char* name;
    ContainerType kind;
    uint64_t depth;
    std::optional<ContainerID> parent;
    std::vector<uint8_t> expected;
  };
  // Depth is a varint: 200 has the low seven bits 0x48, so it is written as 0xC8 with the
  // continuation bit, then 0x01. The kind is one plain byte even at 200. Flag 0x01 announces a
  // parent, which starts with 0x00 for a root name or 0x01 for an id; there the counter 3 is
  // zigzag-coded as 0x06. The kind byte inside a parent is numbered differently from the record's
  // own: Map is 0x01 there but 0x00 at the front.
  const Case cases[] = {
      {"root map", ContainerType::Map, 1, std::nullopt, bytes({0x00, 0x01, 0x00})},
      {"depth 200", ContainerType::Text, 200, std::nullopt, bytes({0x02, 0xC8, 0x01, 0x00})},
      {"list under root tasks", ContainerType::List, 2, test::root_map("tasks"),
       with_name(bytes({0x01, 0x02, 0x01, 0x00, 0x05}), "tasks", bytes({0x01}))},
      {"parent 3@7 of kind List", ContainerType::Map, 3, ContainerID::new_normal(ID{7, 3}, ContainerType::List),
       bytes({0x00, 0x03, 0x01, 0x01, 0x07, 0x06, 0x02})},
      {"tree", ContainerType::Tree, 1, std::nullopt, bytes({0x03, 0x01, 0x00})},
      {"movable list", ContainerType::MovableList, 1, std::nullopt, bytes({0x04, 0x01, 0x00})},
      {"unknown 7", ContainerType::unknown(7), 1, std::nullopt, bytes({0x07, 0x01, 0x00})},
      {"unknown 200", ContainerType::unknown(200), 1, std::nullopt, bytes({0xC8, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header(c.kind, c.depth, c.parent), c.expected) << c.name;
    auto h = read_record_header(c.expected);
    ASSERT_TRUE(h.ok()) << c.name;
    EXPECT_EQ(h->kind, c.kind) << c.name;
    EXPECT_EQ(h->depth, c.depth) << c.name;
    EXPECT_EQ(h->parent, c.parent) << c.name;
    // These records end with their header, so the body would start exactly at the end of the
    // bytes.
    EXPECT_EQ(h->body_offset, c.expected.size()) << c.name;
  }
}

TEST(ContainerRecordTest, CorruptHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  // In the overflow case nine 0xFF bytes fill 63 bits and a tenth byte may add just one more, so
  // 0x02 would need bit 64.
  const Case cases[] = {
      {"empty", {}},
      {"kind only", bytes({0x00})},
      {"depth runs off", bytes({0x00, 0x81})},
      {"depth overflows", bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00})},
      {"no flag", bytes({0x00, 0x01})},
      {"flag 2", bytes({0x00, 0x01, 0x02})},
      {"parent cut short", bytes({0x00, 0x02, 0x01, 0x00, 0x05, 't'})},
      {"parent variant 2", bytes({0x00, 0x02, 0x01, 0x02, 0x00, 0x01})},
      {"parent name not UTF-8", bytes({0x00, 0x02, 0x01, 0x00, 0x01, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    auto h = read_record_header(c.record);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().kind(), KelpError::Kind::DecodeError) << c.name;
    EXPECT_FALSE(ContainerWrapper::new_from_bytes(Bytes(c.record)).ok()) << c.name;
  }
}

TEST(ContainerWrapperTest, EmptyRootMapRecord) {
  Bytes rec(bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  auto w = ContainerWrapper::new_from_bytes(rec);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->kind(), ContainerType::Map);
  EXPECT_EQ(w->depth(), 1u);
  EXPECT_FALSE(w->parent());
  EXPECT_EQ(w->value_offset(), 3u);
  EXPECT_TRUE(w->flushed());
  EXPECT_TRUE(w->is_state_empty());
}

TEST(ContainerWrapperTest, EmptinessOfUndecodedRecordsByLength) {
  std::vector<uint8_t> ten(10, 0);
  std::vector<uint8_t> eleven(11, 0);
  // Depth 1 makes both a root map with an otherwise zero record. Ten bytes still count as empty
  // and eleven do not: the answer comes from the length, without decoding the body.
  ten[1] = eleven[1] = 1;
  EXPECT_TRUE(ContainerWrapper::new_from_bytes(Bytes(ten))->is_state_empty());
  EXPECT_FALSE(ContainerWrapper::new_from_bytes(Bytes(eleven))->is_state_empty());
}

TEST(ContainerWrapperTest, ValueThenStateThenChange) {
  Bytes rec = test::map_record(2, test::root_map("tasks"), {{"title", KelpValue::from_text("t")}});
  ContainerIdx idx{};
  auto w = ContainerWrapper::new_from_bytes(rec);
  ASSERT_TRUE(w.ok());

  // A value read leaves the state part alone.
  auto v = w->get_value(idx);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->get_by_key("title"), KelpValue::from_text("t"));
  EXPECT_FALSE(w->has_state());
  // Kind, depth and flag take 3 bytes; then come the parent's variant, its name length, the 5
  // letters of "tasks" and its kind, 11 in all.
  size_t header_len = 3 + 1 + 1 + 5 + 1;
  EXPECT_EQ(w->value_offset(), header_len);
  // The value part holds the entry count, the key length, the 5 letters of "title" and 3 bytes for
  // the one-letter text. That is 10 bytes, so the state part starts at 21.
  EXPECT_EQ(w->state_offset(), header_len + 1 + 1 + 5 + 1 + 1 + 1);

  // A read-only state access keeps the record: encoding gives it back.
  ASSERT_TRUE(w->get_state(idx).ok());
  EXPECT_TRUE(w->has_record());
  EXPECT_TRUE(w->has_value());
  // Comparing the pointers shows that the same buffer comes back, not an equal copy of it.
  EXPECT_EQ(w->encode().data(), rec.data());

  // Access for change drops the record and the value.
  auto s = w->get_state_mut(idx);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(w->has_record());
  EXPECT_FALSE(w->has_value());
  EXPECT_FALSE(w->flushed());
  (*(*s)->as_map())->apply_local_op("done", KelpValue::from_bool(true), IdFull{7, 2, 0});
  EXPECT_EQ(*w->get_value(idx)->get_by_key("done"), KelpValue::from_bool(true));
  EXPECT_FALSE(w->has_value());  // computed, not kept

  // Re-encoding keeps the header and writes the new body.
  Bytes again = w->encode();
  auto back = ContainerWrapper::new_from_bytes(again);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->parent(), test::root_map("tasks"));
  // Both "title" and "done" must be there, as the new body is written from the changed state and
  // not from the old record.
  EXPECT_EQ(back->get_value(idx)->as_map().size(), 2u);
}

TEST(ContainerWrapperTest, UnknownKindHasNullValueAndEmptyBody) {
  Bytes rec(bytes({0x07, 0x01, 0x00}));
  auto w = ContainerWrapper::new_from_bytes(rec);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->kind(), ContainerType::unknown(7));
  EXPECT_TRUE(w->get_value(ContainerIdx{})->is_null());
  auto s = w->get_state_mut(ContainerIdx{});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->kind(), ContainerState::Kind::Unknown);
  // An unknown state does not count as empty, although its body has no bytes.
  EXPECT_FALSE((*s)->is_state_empty());
  std::vector<uint8_t> enc(w->encode().view().begin(), w->encode().view().end());
  EXPECT_EQ(enc, bytes({0x07, 0x01, 0x00}));
}

TEST(ContainerWrapperTest, BadBodiesAreErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    const char* error;
  };
  // The map announces one entry and the list two, but the bytes run out; the text has one byte,
  // 0xFF, which cannot occur in UTF-8. The headers are sound, so opening still succeeds.
  const Case cases[] = {
      {"map value cut", bytes({0x00, 0x01, 0x00, 0x01}), "Decode map value failed"},
      {"list value cut", bytes({0x01, 0x01, 0x00, 0x02, 0x00}), "Decode list value failed"},
      {"text not UTF-8", bytes({0x02, 0x01, 0x00, 0x01, 0xFF}), "Decode text value failed"},
  };
  for (const Case& c : cases) {
    auto w = ContainerWrapper::new_from_bytes(Bytes(c.record));
    ASSERT_TRUE(w.ok()) << c.name;
    auto v = w->get_value(ContainerIdx{});
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().text(), c.error) << c.name;
    // A failed value read must leave the wrapper with its record, not half decoded.
    EXPECT_TRUE(w->has_record()) << c.name;
  }
}

TEST(ContainerStateTest, ConversionErrorNamesBothVariants) {
  ContainerState u(UnknownState{});
  auto r = u.as_map();
  ASSERT_FALSE(r.ok());
  // The variant held is named first, the one asked for second.
  EXPECT_EQ(r.error(), "Tried to convert variant UnknownState to MapState");
  ContainerState m(MapState(ContainerIdx{}));
  EXPECT_EQ(m.as_unknown().error(), "Tried to convert variant MapState to UnknownState");
}

}  // namespace
}  // namespace kelp
