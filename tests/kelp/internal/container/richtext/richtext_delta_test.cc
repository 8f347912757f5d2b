/*
 * Checks how delta items split and join, using a replace that inserts text and deletes a length,
 * and a sequence built by pushes.
 */
#include "kelp/internal/container/richtext/richtext_delta.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using Item = DeltaItem<RichtextDeltaKind>;

TEST(RichtextDeltaTest, SplittingAReplace) {
  struct Case {
    uint64_t at;
    const char* left;
    uint64_t left_delete;
    const char* right;
    uint64_t right_delete;
  };
  // A split counts the inserted characters first and the deleted length after them. At 6, five go
  // to "abcde" and one to the deletion, leaving 1 on the right; at 3 the whole deletion stays
  // right.
  const Case cases[] = {{7, "abcde", 2, "", 0}, {3, "abc", 0, "de", 2}, {6, "abcde", 1, "", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.at);
    Item item =
        Item::replace(RichtextElem(TextChunk::new_chunk(BytesSlice::from_copy("abcde"), IdFull{1, 0, 0})), {}, 2);
    Item right = item.split(k.at);
    EXPECT_EQ(item.as_replace()->value.text()->as_str(), k.left);
    EXPECT_EQ(item.as_replace()->delete_, k.left_delete);
    EXPECT_EQ(right.as_replace()->value.text()->as_str(), k.right);
    EXPECT_EQ(right.as_replace()->delete_, k.right_delete);
  }
}

TEST(RichtextDeltaTest, OnlyPureDeletionsJoin) {
  RichtextRaw d;
  d.push_delete(2);
  d.push_delete(3);
  d.push_retain(1, {});
  d.push_retain(4, {});
  // Both chunks are adjacent in one buffer with continuing ids, and the inserts still stay two
  // items.
  AppendOnlyBytes buf;
  d.push_insert(RichtextElem(TextChunk::new_chunk(buf.push_slice("a"), IdFull{1, 0, 0})), {});
  d.push_insert(RichtextElem(TextChunk::new_chunk(buf.push_slice("b"), IdFull{1, 1, 1})), {});
  std::vector<Item> items = d.items();
  ASSERT_EQ(items.size(), 4u) << d.debug_string();
  EXPECT_EQ(items[0].as_replace()->delete_, 5u);
  EXPECT_EQ(items[1].as_retain()->len, 5u);
}

}  // namespace
}  // namespace kelp
