/*
 * Checks that a cursor survives encoding, that malformed bytes are refused with a precise message,
 * and that its debug text and the position error messages stay fixed. The encoding is a presence
 * byte with an optional id, then the container in its compact record form, the side and the
 * original position. Decoding reads these in order and reports the first problem as a DecodeError
 * prefixed with "Cursor: ". It does not judge whether the container kind can hold a position;
 * names_sequence answers that separately.
 */
#include "kelp/common/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/common/cursor_position_error.h"

namespace kelp {
namespace {

using CursorBytes = std::vector<uint8_t>;

// Stores the fields as given with no consistency check, so a row can combine any id, kind and
// side.
Cursor make_cursor(std::optional<ID> id, ContainerID container, Side side, uint64_t origin_pos) {
  Cursor c;
  c.id = id;
  c.container = std::move(container);
  c.side = side;
  c.origin_pos = origin_pos;
  return c;
}

TEST(CursorTest, GoldenBytes) {
  struct Case {
    const char* name;
    Cursor cursor;
    CursorBytes want;
  };
  // The first row reads as 1 for a present id, peer 1, counter 2 in zigzag as 4, then the
  // container 01 01 00 02, side 1 for Middle and origin 3. Without an id the presence byte is 0
  // and the container follows at once. Origin 300 is 0xAC 0x02, since 44 + 2 * 128 = 300.
  // INT32_MIN zigzags to 0xFFFFFFFF, which fills five varint bytes and ends in 0x0F.
  const Case cases[] = {
      {"id on a normal list",
       make_cursor(ID{1, 2}, ContainerID::new_normal(ID{1, 0}, ContainerType::List), Side::Middle, 3),
       {0x01, 0x01, 0x04, 0x01, 0x01, 0x00, 0x02, 0x01, 0x03}},
      {"end of a root text",
       make_cursor(std::nullopt, ContainerID::new_root("text", ContainerType::Text), Side::Right, 300),
       {0x00, 0x00, 0x04, 0x74, 0x65, 0x78, 0x74, 0x00, 0x02, 0xAC, 0x02}},
      {"widest peer, counter -1",
       make_cursor(ID{~uint64_t{0}, -1}, ContainerID::new_root("a", ContainerType::MovableList), Side::Left, 0),
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x01, 0x61, 0x03, 0x00, 0x00}},
      {"lowest counter",
       make_cursor(ID{0, INT32_MIN}, ContainerID::new_root("a", ContainerType::Text), Side::Left, 0),
       {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x01, 0x61, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cursor.encode(), c.want) << c.name;
    auto back = Cursor::decode(c.want);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(back.value(), c.cursor) << c.name;
    // Bytes after a complete cursor are not read.
    CursorBytes longer = c.want;
    // A complete cursor ends on a varint byte with its top bit clear, so the 0xFF added here
    // cannot be taken as its continuation.
    longer.insert(longer.end(), {0xFF, 0x02});
    auto again = Cursor::decode(longer);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(again.value(), c.cursor) << c.name;
  }
}

TEST(CursorTest, DecodeTable) {
  struct Case {
    const char* name;
    CursorBytes bytes;
    std::string error;  // empty: decodes
  };
  // Sides are numbered 0 to 2, so 3 is refused, yet an unlisted container kind such as 7 is
  // accepted. In the 64-bit row nine bytes already carry 63 bits, leaving room for one more, but
  // 0x7F brings seven. The six-byte counter is refused although its bits are all zero, because a
  // 32-bit varint may take at most five bytes.
  const Case cases[] = {
      {"id byte 2", {0x02}, "Cursor: BadBool"},
      {"container variant 2", {0x00, 0x02}, "Cursor: BadVariant"},
      {"side index 3", {0x00, 0x00, 0x01, 0x61, 0x00, 0x03, 0x00}, "Cursor: BadVariant"},
      {"kind 7 is an unknown kind", {0x00, 0x00, 0x01, 0x61, 0x07, 0x01, 0x00}, ""},
      {"empty", {}, "Cursor: UnexpectedEnd"},
      {"ends inside the peer", {0x01, 0x80}, "Cursor: UnexpectedEnd"},
      {"name longer than the input", {0x00, 0x00, 0x05, 0x61}, "Cursor: UnexpectedEnd"},
      {"name length past 64 bits",
       {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "Cursor: BadVarint"},
      {"counter of six bytes", {0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "Cursor: BadVarint"},
      {"name not UTF-8", {0x00, 0x00, 0x01, 0xFF, 0x00, 0x01, 0x00}, "Cursor: BadUtf8"},
      {"missing origin", {0x00, 0x00, 0x01, 0x61, 0x00, 0x01}, "Cursor: UnexpectedEnd"},
  };
  for (const Case& c : cases) {
    auto got = Cursor::decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), KelpError::Kind::DecodeError) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // The table only shows that kind 7 decodes; this shows that its number is kept.
  auto unknown = Cursor::decode(CursorBytes{0x00, 0x00, 0x01, 0x61, 0x07, 0x01, 0x00});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value().container.container_type(), ContainerType::unknown(7));
}

TEST(CursorTest, OnlySequenceKindsHavePositions) {
  struct Case {
    ContainerType type;
    bool want;
  };
  const Case cases[] = {{ContainerType::Text, true}, {ContainerType::List, true},  {ContainerType::MovableList, true},
                        {ContainerType::Map, false}, {ContainerType::Tree, false}, {ContainerType::unknown(9), false}};
  for (const Case& c : cases) {
    // The round trip shows that decode accepts maps, trees and unknown kinds too, so a caller has
    // to ask names_sequence before resolving a position.
    Cursor decoded =
        Cursor::decode(make_cursor(ID{1, 1}, ContainerID::new_root("r", c.type), Side::Left, 1).encode()).value();
    EXPECT_EQ(decoded.names_sequence(), c.want) << c.type.to_string();
  }
}

TEST(CursorTest, TextForms) {
  EXPECT_EQ(
      make_cursor(ID{1, 2}, ContainerID::new_normal(ID{1, 0}, ContainerType::List), Side::Middle, 3).debug_string(),
      "Cursor { id: Some(2@1), container: Normal(List 0@1), side: Middle, origin_pos: 3 }");
  EXPECT_EQ(make_cursor(std::nullopt, ContainerID::new_root("t", ContainerType::Text), Side::Right, 0).debug_string(),
            "Cursor { id: None, container: Root(\"t\" Text), side: Right, origin_pos: 0 }");
  // Each failure reason has its own wording, so a deleted container, cleared history and a missing
  // id can be told apart from the message alone.
  EXPECT_EQ(cursor_position_error_message(CursorPositionError::ContainerDeleted),
            "Cannot find relative position. The container is deleted.");
  EXPECT_EQ(cursor_position_error_message(CursorPositionError::HistoryCleared),
            "Cannot find relative position. It may be that the given id is deleted and the relative history is "
            "cleared.");
  EXPECT_EQ(cursor_position_error_message(CursorPositionError::IdNotFound),
            "Cannot find relative position. The id is not found.");
}

}  // namespace
}  // namespace kelp
