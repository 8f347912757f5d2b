/*
 * Checks text chunks whose length and positions are counted in bytes, Unicode characters and
 * UTF-16 units at once. Mixed-width sample text makes the units disagree, so a mix-up between them
 * shows. Position lookups are tried both through free functions on a string and through the
 * element that wraps a chunk. The later tests cut, delete and join chunks, and check that text,
 * cached lengths and ids stay in step.
 */
#include "kelp/internal/container/richtext/text_chunk.h"

#include <gtest/gtest.h>

#include "kelp/internal/container/richtext/richtext_elem.h"

namespace kelp {
namespace {

// "aé b" and U+1F600: a (1 byte), é (2), space (1), b (1), 😀 (4 bytes,
// 2 UTF-16 units).
const std::string kText = "a\xC3\xA9 b\xF0\x9F\x98\x80";

// The bytes are copied into a buffer of their own, so chunks made here never count as neighbours
// in memory. The last two numbers of the id both advance by one per character.
TextChunk chunk_of(const std::string& s, IdFull id = IdFull{1, 10, 20}) {
  return TextChunk::new_chunk(BytesSlice::from_copy(s), id);
}

TEST(TextChunkTest, LengthsInEveryUnit) {
  TextChunk c = chunk_of(kText);
  EXPECT_EQ(c.unicode_len(), 5u);
  EXPECT_EQ(c.utf16_len(), 6u);
  EXPECT_EQ(c.bytes_len(), 9u);
  // The four counts are characters, bytes, UTF-16 units and entities. A style anchor has no text
  // but still takes up one entity, hence {0, 0, 0, 1} below.
  EXPECT_EQ(RichtextElem(c).cache(), (PosCache{5, 9, 6, 5}));
  EXPECT_EQ(RichtextElem(StyleAnchor{nullptr, AnchorType::Start}).cache(), (PosCache{0, 0, 0, 1}));
  TextChunk three = chunk_of("a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(RichtextElem(three).cache(), (PosCache{3, 7, 4, 3}));
}

TEST(TextChunkTest, PositionTablesOverEveryUnit) {
  // Character boundaries: index -> byte offset, UTF-16 offset.
  struct Row {
    uint64_t chars, bytes, utf16;
  };
  // The last step, over the emoji, adds 1 character, 4 bytes and 2 UTF-16 units: (4, 5, 4) becomes
  // (5, 9, 6).
  const Row rows[] = {{0, 0, 0}, {1, 1, 1}, {2, 3, 2}, {3, 4, 3}, {4, 5, 4}, {5, 9, 6}};
  RichtextElem e(chunk_of(kText));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.chars);
    EXPECT_EQ(char_index_to_byte_pos(kText, r.chars), r.bytes);
    EXPECT_EQ(utf8_pos_to_unicode_index(kText, r.bytes), (CharIndex{r.chars, true}));
    EXPECT_EQ(utf16_pos_to_unicode_index(kText, r.utf16), (CharIndex{r.chars, true}));
    EXPECT_EQ(e.prefix_len(TextPosKind::Bytes, r.chars), r.bytes);
    EXPECT_EQ(e.prefix_len(TextPosKind::Utf16, r.chars), r.utf16);
    EXPECT_EQ(e.prefix_len(TextPosKind::Unicode, r.chars), r.chars);
    EXPECT_EQ(e.prefix_len(TextPosKind::Entity, r.chars), r.chars);
    EXPECT_EQ(e.unicode_offset_of(TextPosKind::Bytes, r.bytes), r.chars);
    EXPECT_EQ(e.unicode_offset_of(TextPosKind::Utf16, r.utf16), r.chars);
    EXPECT_EQ(e.unicode_offset_of(TextPosKind::Unicode, r.chars), r.chars);
  }
  EXPECT_EQ(char_index_to_byte_pos(kText, 6), std::nullopt);
  // Inside a character: the enclosing character, not exact; past the end:
  // the count, not exact.
  EXPECT_EQ(utf8_pos_to_unicode_index(kText, 2), (CharIndex{1, false}));
  // Bytes 5 to 8 belong to the emoji, so positions 6 and 8 both fall back to character 4.
  EXPECT_EQ(utf8_pos_to_unicode_index(kText, 6), (CharIndex{4, false}));
  EXPECT_EQ(utf8_pos_to_unicode_index(kText, 8), (CharIndex{4, false}));
  EXPECT_EQ(utf8_pos_to_unicode_index(kText, 10), (CharIndex{5, false}));
  EXPECT_EQ(utf16_pos_to_unicode_index(kText, 5), (CharIndex{4, false}));
  EXPECT_EQ(utf16_pos_to_unicode_index(kText, 7), (CharIndex{5, false}));
  // Where the free functions return an inexact index, unicode_offset_of returns nothing, both
  // inside a character and past the end.
  EXPECT_EQ(e.unicode_offset_of(TextPosKind::Bytes, 2), std::nullopt);
  EXPECT_EQ(e.unicode_offset_of(TextPosKind::Utf16, 5), std::nullopt);
  EXPECT_EQ(e.unicode_offset_of(TextPosKind::Bytes, 10), std::nullopt);
  // Event positions count UTF-16 units here: 5 falls between the two halves of the emoji, whereas
  // counted in characters it would be the valid end of the text.
  EXPECT_EQ(e.unicode_offset_of(TextPosKind::Event, 5), std::nullopt);
  EXPECT_EQ(e.unicode_offset_of(TextPosKind::Event, 4), 4u);
  EXPECT_EQ(slice_chars(kText, 1, 3), "\xC3\xA9 ");
  // An end past the fifth character gives no result; the slice is not shortened to fit.
  EXPECT_EQ(slice_chars(kText, 4, 6), std::nullopt);
}

TEST(TextChunkTest, ConversionCasesOfThreeCharacters) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  const std::pair<uint64_t, CharIndex> utf8[] = {{0, {0, true}},  {1, {1, true}}, {2, {1, false}}, {3, {2, true}},
                                                 {5, {2, false}}, {7, {3, true}}, {8, {3, false}}};
  for (const auto& [pos, want] : utf8) EXPECT_EQ(utf8_pos_to_unicode_index(s, pos), want) << pos;
  const std::string two = "a\xF0\x9F\x98\x80";
  const std::pair<uint64_t, CharIndex> utf16[] = {{1, {1, true}}, {2, {1, false}}, {3, {2, true}}, {4, {2, false}}};
  for (const auto& [pos, want] : utf16) EXPECT_EQ(utf16_pos_to_unicode_index(two, pos), want) << pos;
}

TEST(TextChunkTest, SplitSliceAndDelete) {
  TextChunk c = chunk_of("h\xC3\xA9llo");
  // The split point is in characters: 2 keeps "hé", which is 3 bytes. The right part's id moves on
  // by the same 2, from 10 and 20 to 12 and 22.
  TextChunk right = c.split(2);
  EXPECT_EQ(c.as_str(), "h\xC3\xA9");
  EXPECT_EQ(c.utf16_len(), 2u);
  EXPECT_EQ(right.as_str(), "llo");
  EXPECT_EQ(right.id(), (IdFull{1, 12, 22}));

  TextChunk s = chunk_of(kText).slice(1, 5);
  EXPECT_EQ(s.as_str(), "\xC3\xA9 b\xF0\x9F\x98\x80");
  EXPECT_EQ(s.utf16_len(), 5u);
  EXPECT_EQ(s.id(), (IdFull{1, 11, 21}));

  struct Case {
    uint64_t offset, len;
    std::string kept, returned;
    IdFull kept_id;
  };
  // Deleting in the middle keeps the left part in place and returns the right one. Deleting at the
  // front moves the id past the removed characters, at the back leaves it alone, and deleting
  // everything leaves an empty chunk with the id shown in the last row.
  const Case cases[] = {
      {1, 2, "a", "de", IdFull{1, 10, 20}},
      {0, 2, "cde", "", IdFull{1, 12, 22}},
      {3, 2, "abc", "", IdFull{1, 10, 20}},
      {0, 5, "", "", IdFull{~PeerID{0}, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    TextChunk d = chunk_of("abcde");
    std::optional<TextChunk> r = d.delete_range(k.offset, k.len);
    EXPECT_EQ(d.as_str(), k.kept);
    // Comparing with a byte count works because these rows are plain ASCII.
    EXPECT_EQ(d.unicode_len(), k.kept.size());
    EXPECT_EQ(d.id(), k.kept_id);
    EXPECT_EQ(r.has_value(), !k.returned.empty());
    if (r) {
      EXPECT_EQ(r->as_str(), k.returned);
      EXPECT_EQ(r->id(), (IdFull{1, 13, 23}));
    }
  }
}

// The literal below is cut before "ab" because a and b are hex digits and would otherwise be read
// as part of the \x80 escape.
TEST(TextChunkTest, DeletingAtAnEdgeKeepsEveryLength) {
  // kText is "a", "é", " ", "b", "😀": 1, 2, 1, 1, 4 bytes; 1, 1, 1, 1, 2 UTF-16 units.
  const std::string kEmojiFirst =
      "\xF0\x9F\x98\x80"
      "ab";
  struct Case {
    const std::string& text;
    uint64_t offset, len;
    std::string kept;
    uint32_t utf16;
    IdFull kept_id;
  };
  // In the first row "aé" goes, 3 bytes and 2 UTF-16 units, so 6 - 2 = 4 units remain and the id
  // moves on by 2 characters, not 3 bytes.
  const Case cases[] = {
      {kText, 0, 2, " b\xF0\x9F\x98\x80", 4, IdFull{1, 12, 22}},
      {kText, 0, 4, "\xF0\x9F\x98\x80", 2, IdFull{1, 14, 24}},
      {kText, 1, 4, "a", 1, IdFull{1, 10, 20}},
      {kText, 4, 1, "a\xC3\xA9 b", 4, IdFull{1, 10, 20}},
      {kEmojiFirst, 0, 1, "ab", 2, IdFull{1, 11, 21}},
      {kEmojiFirst, 1, 2, "\xF0\x9F\x98\x80", 2, IdFull{1, 10, 20}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.text << " " << k.offset << "+" << k.len);
    TextChunk d = chunk_of(k.text);
    // Read before the deletion, which changes d in place.
    uint32_t n = d.unicode_len();
    EXPECT_FALSE(d.delete_range(k.offset, k.len).has_value());
    EXPECT_EQ(d.as_str(), k.kept);
    EXPECT_EQ(d.bytes_len(), k.kept.size());
    EXPECT_EQ(d.unicode_len(), n - k.len);
    EXPECT_EQ(d.utf16_len(), k.utf16);
    EXPECT_EQ(d.id(), k.kept_id);
  }
}

TEST(TextChunkTest, MergesOnlyContinuedTyping) {
  // Two pushes in a row lie next to each other in the buffer, so b starts where a ends. Merging
  // depends on this.
  AppendOnlyBytes buf;
  BytesSlice a = buf.push_slice("ab");
  BytesSlice b = buf.push_slice("c\xC3\xA9");
  TextChunk first = TextChunk::new_chunk(a, IdFull{1, 10, 20});
  struct Case {
    const char* name;
    IdFull id;
    bool same_buffer;
    bool merges;
  };
  // The first chunk has 2 characters from 10 and 20, so only a chunk of the same peer starting at
  // 12 and 22 continues it.
  const Case cases[] = {
      {"continues", IdFull{1, 12, 22}, true, true},      {"other peer", IdFull{2, 12, 22}, true, false},
      {"lamport gap", IdFull{1, 13, 22}, true, false},   {"counter gap", IdFull{1, 12, 23}, true, false},
      {"other buffer", IdFull{1, 12, 22}, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TextChunk next = TextChunk::new_chunk(k.same_buffer ? b : BytesSlice::from_copy("c\xC3\xA9"), k.id);
    EXPECT_EQ(first.can_merge(next), k.merges);
    if (k.merges) {
      // Works on a copy, since first is needed again for merge_left and for the following rows.
      TextChunk m = first;
      m.merge(next);
      EXPECT_EQ(m.as_str(), "abc\xC3\xA9");
      EXPECT_EQ(m.unicode_len(), 4u);
      TextChunk l = next;
      l.merge_left(first);
      EXPECT_EQ(l.as_str(), "abc\xC3\xA9");
      EXPECT_EQ(l.id(), first.id());
    }
  }
  // 0xC3 opens a two-byte UTF-8 sequence, and the second byte is absent.
  EXPECT_FALSE(TextChunk::try_from_bytes(BytesSlice::from_copy("\xC3"), IdFull{}).has_value());
}

}  // namespace
}  // namespace kelp
