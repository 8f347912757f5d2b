/*
 * Builds small sorted tables in memory and checks what import accepts, what lookups return and
 * what range iterators yield from either end. An image is a four-byte magic and a version byte,
 * the blocks, then a meta section: block count, one entry per block, a checksum over the entries
 * and, in the last four bytes, the offset where that section starts. The damage tests edit a valid
 * image and import it again. The flag passed to import decides whether block checksums are
 * verified too; without it, damage inside a block surfaces only when that block is read.
 */
#include "kelp/kv_store/sstable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Zero padding makes byte order equal numeric order, so keys made in a counting loop are already
// sorted. Each key is eight characters long, which the offset arithmetic in ImportErrors relies
// on.
std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%05d", i);
  return buf;
}

// A table of n keys "key00000"... with values "v{i}", small blocks.
SsTablePtr numbered_table(int n, size_t block_size = 128, CompressionType t = CompressionType::LZ4) {
  SsTableBuilder b(block_size, t, false);
  for (int i = 0; i < n; i++) b.add(B(key(i)), B("v" + std::to_string(i)));
  return b.build();
}

// Drains the iterator from one end only; backwards yields the pairs in descending key order.
Pairs collect(SsTableIter it, bool backwards) {
  Pairs got;
  while (auto kv = backwards ? it.next_back() : it.next()) got.emplace_back(S(kv->first), S(kv->second));
  return got;
}

TEST(SsTable, EmptyImage) {
  SsTableBuilder b(4096, CompressionType::LZ4, false);
  SsTablePtr t = b.build();
  // Magic, version 0, a block count of 0, the checksum over no entries, then meta offset 5, where
  // the 4 + 1 header bytes end. Integers are little-endian.
  std::vector<uint8_t> golden = {'K', 'E', 'L', 'P', 0, 0, 0, 0, 0, 0x52, 0xD6, 0xAE, 0x37, 5, 0, 0, 0};
  EXPECT_EQ(V(t->data()), golden);
  auto back = SsTable::import_all(Bytes(golden), true);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->meta().empty());
  EXPECT_TRUE((*back)->first_key().empty());
  EXPECT_TRUE((*back)->last_key().empty());
  EXPECT_FALSE((*back)->get(B("a")));
  EXPECT_TRUE(collect(SsTableIter(*back, Bound::unbounded(), Bound::unbounded()), false).empty());
}

TEST(SsTable, ImportErrors) {
  std::vector<uint8_t> good = V(numbered_table(30)->data());
  // Overwrites bytes in a copy of the valid image without changing its length, so pos plus the new
  // bytes must stay inside the image.
  auto with = [&](size_t pos, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> v = good;
    for (size_t i = 0; i < bytes.size(); i++) v[pos + i] = bytes[i];
    return v;
  };
  auto u32 = [](uint32_t x) {
    return std::vector<uint8_t>{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
  };
  const size_t len = good.size();
  const size_t meta_offset = get_u32(good.data() + len - 4);
  // The bad compression code goes 4 + 4 + 2 + 8 bytes into the meta section: past the count, the
  // first block's offset, its key length and the eight characters of "key00000". That edit also
  // upsets the meta checksum, yet the compression type is the error expected, so the order of the
  // checks matters here. Editing the count leaves the checksum valid, because it covers the
  // entries alone.
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    std::string text;
  } cases[] = {
      {"eight bytes", {'K', 'E', 'L', 'P', 0, 0, 0, 0}, "Decode error: (Invalid sstable bytes)"},
      {"wrong magic", with(0, {'K', 'E', 'L', 'X'}), "Decode error: (Invalid magic number)"},
      {"schema version 1", with(4, {1}), "Decode error: (Invalid schema version 1, current support max version is 0)"},
      {"meta offset at the last four bytes", with(len - 4, u32(uint32_t(len - 4))), "Decode error: (Invalid bytes)"},
      {"block count 10000001", with(meta_offset, u32(10000001)), "Decode error: (Invalid bytes)"},
      {"block count beyond the entries", with(meta_offset, u32(1000)), "Decode error: (Invalid bytes)"},
      {"bad compression code", with(meta_offset + 4 + 4 + 2 + 8, {0x05}),
       "Decode error: (Invalid compression type: 5)"},
      {"meta checksum", with(len - 8, {0, 0, 0, 0}), "Decode error: Checksum mismatch. The data is corrupted."},
      {"block checksum", with(5, {uint8_t(good[5] ^ 0xFF)}), "Decode error: Checksum mismatch. The data is corrupted."},
  };
  for (const auto& c : cases) {
    auto r = SsTable::import_all(Bytes(c.image), true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // The count passes its limit check at exactly 10,000,000 (then the entries run out).
  auto r = SsTable::import_all(Bytes(with(meta_offset, u32(10000000))), false);
  EXPECT_EQ(r.error().to_string(), "Decode error: (Invalid bytes)");
  // A damaged payload passes when block checksums are not checked, and the
  // damaged block then reads as empty instead of giving wrong data.
  auto lax = SsTable::import_all(Bytes(with(10, {0xEE, 0xEE, 0xEE})), false);
  ASSERT_TRUE(lax.ok());
  // Blocks start at offset 5, so bytes 10 to 12 lie in the first block, which holds key 0. Key 29
  // sits in the last block and stays readable.
  EXPECT_FALSE((*lax)->get(B(key(0))));
  EXPECT_TRUE((*lax)->get(B(key(29))));
}

// Block offsets that do not ascend, or leave a block shorter than its
// checksum, are refused even though the meta checksum matches.
TEST(SsTable, ImportChecksBlockPlacement) {
  SsTablePtr t = numbered_table(30, 64, CompressionType::None);
  ASSERT_GE(t->meta().size(), 3u);
  // Keeps the header and blocks as they are and writes a new meta section with the given offsets
  // and a fresh checksum, so only the placement rules can refuse the image. It reads last_key of
  // every block, which a large block does not have; the short values here produce none.
  auto rebuild = [&](std::vector<size_t> offsets) {
    std::vector<uint8_t> img(t->data().data(), t->data().data() + t->meta_offset());
    std::vector<uint8_t> entries;
    for (size_t i = 0; i < t->meta().size(); i++) {
      const BlockMeta& m = t->meta()[i];
      put_u32(entries, uint32_t(offsets[i]));
      put_u16(entries, uint16_t(m.first_key.size()));
      entries.insert(entries.end(), m.first_key.data(), m.first_key.data() + m.first_key.size());
      entries.push_back(static_cast<uint8_t>(m.compression_type));
      put_u16(entries, uint16_t(m.last_key->size()));
      entries.insert(entries.end(), m.last_key->data(), m.last_key->data() + m.last_key->size());
    }
    put_u32(img, uint32_t(t->meta().size()));
    img.insert(img.end(), entries.begin(), entries.end());
    put_u32(img, kelp_checksum(entries));
    put_u32(img, uint32_t(t->meta_offset()));
    return SsTable::import_all(Bytes(img), false);
  };
  std::vector<size_t> offs;
  for (const auto& m : t->meta()) offs.push_back(m.offset);
  // The unchanged offsets must import, which proves that rebuild itself writes a valid image.
  ASSERT_TRUE(rebuild(offs).ok());
  // Each case moves one block's start. Offset 2 falls within the five header bytes, and
  // meta_offset - 1 leaves the last block a single byte.
  struct Case {
    std::string name;
    size_t idx, offset;
  } cases[] = {
      {"offsets descend", 1, offs[2] + 1},
      {"block of two bytes", 1, offs[2] - 2},
      {"block inside the header", 0, 2},
      {"last block past the meta section", offs.size() - 1, t->meta_offset() - 1},
  };
  for (const auto& c : cases) {
    auto o = offs;
    o[c.idx] = c.offset;
    auto r = rebuild(o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), "Decode error: (Invalid bytes)") << c.name;
  }
}

TEST(SsTable, FlippingAnyByteFailsTheImport) {
  SsTablePtr t = numbered_table(12, 48);
  std::vector<uint8_t> good = V(t->data());
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<uint8_t> bad = good;
    // XOR with a nonzero value changes every byte it touches. Block checksums must be on, or a
    // flip inside a block would pass.
    bad[i] ^= 0x5A;
    EXPECT_FALSE(SsTable::import_all(Bytes(bad), true).ok()) << "byte " << i;
  }
}

TEST(SsTable, BlocksAndMeta) {
  SsTableBuilder b(64, CompressionType::LZ4, false);
  b.add(B("a"), B("1"));
  b.add(B("b"), B(""));                     // dropped: empty value
  b.add(B("c"), B(std::string(100, 'x')));  // large, compressible
  b.add(B("d"), B("4"));
  SsTablePtr t = b.build();
  // The 100-byte value exceeds the block size of 64 and gets a block of its own, so "a" and "d"
  // end up in separate blocks on either side of it.
  ASSERT_EQ(t->meta().size(), 3u);
  EXPECT_FALSE(t->meta()[0].is_large);
  EXPECT_EQ(t->meta()[0].compression_type, CompressionType::None);  // too small to shrink
  EXPECT_TRUE(t->meta()[1].is_large);
  EXPECT_FALSE(t->meta()[1].last_key);
  EXPECT_EQ(t->meta()[1].compression_type, CompressionType::LZ4);
  EXPECT_FALSE(t->contains_key(B("b")));
  EXPECT_EQ(S(*t->get(B("c"))), std::string(100, 'x'));

  SsTableBuilder last_large(64, CompressionType::None, false);
  last_large.add(B("a"), B("1"));
  last_large.add(B("z"), B(std::string(100, 'x')));
  // A large block stores no last key in its meta, so the table's last key has to come from that
  // block's first key.
  EXPECT_EQ(S(last_large.build()->last_key()), "z");

  SsTableBuilder keep(64, CompressionType::None, true);
  keep.add(B("gone"), B(""));
  SsTablePtr tomb = keep.build();
  // With the builder's last argument true, an empty value is stored: the key is found and its
  // value is present but empty, unlike a missing key.
  ASSERT_TRUE(tomb->contains_key(B("gone")));
  EXPECT_TRUE(tomb->get(B("gone"))->empty());
}

TEST(SsTable, PointLookups) {
  SsTablePtr t = numbered_table(200);
  ASSERT_GT(t->meta().size(), 4u);
  for (int i = 0; i < 200; i++) ASSERT_EQ(S(*t->get(B(key(i)))), "v" + std::to_string(i));
  // Between the last key of one block and the first key of the next.
  std::string gap = S(*t->meta()[0].last_key) + "!";
  // If the block ends at "key00012", the gap key "key00012!" sorts after it and before "key00013",
  // so no block holds it.
  EXPECT_FALSE(t->get(B(gap)));
  EXPECT_FALSE(t->get(B("a")));
  EXPECT_FALSE(t->get(B("z")));
  SsTablePtr c = t->clone();
  // The clone shares the image bytes instead of copying them.
  EXPECT_EQ(c->data().data(), t->data().data());
  EXPECT_EQ(S(*c->get(B(key(7)))), "v7");
}

TEST(SsTableIter, Ranges) {
  SsTablePtr t = numbered_table(100);
  auto keys = [](int from, int to) {  // [from, to)
    Pairs p;
    for (int i = from; i < to; i++) p.emplace_back(key(i), "v" + std::to_string(i));
    return p;
  };
  // Bounds that match no key still cut correctly: "key00010x" sorts after key 10, so the range
  // starts at 11, and "key00020x" sorts after key 20, so 20 stays in although the bound is
  // excluded.
  struct Case {
    std::string name;
    Bound start, end;
    Pairs want;
  } cases[] = {
      {"everything", Bound::unbounded(), Bound::unbounded(), keys(0, 100)},
      {"included both", Bound::included(B(key(10))), Bound::included(B(key(60))), keys(10, 61)},
      {"excluded both", Bound::excluded(B(key(10))), Bound::excluded(B(key(60))), keys(11, 60)},
      {"between keys", Bound::included(B(key(10) + "x")), Bound::excluded(B(key(20) + "x")), keys(11, 21)},
      {"start above every key", Bound::included(B("zzz")), Bound::unbounded(), {}},
      {"end below every key", Bound::unbounded(), Bound::excluded(B("a")), {}},
      {"included start equals excluded end", Bound::included(B(key(5))), Bound::excluded(B(key(5))), {}},
      {"one key", Bound::included(B(key(99))), Bound::included(B(key(99))), keys(99, 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(SsTableIter(t, c.start, c.end), false), c.want) << c.name;
    Pairs rev(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(collect(SsTableIter(t, c.start, c.end), true), rev) << c.name;
  }
}

TEST(SsTableIter, AlternatingEnds) {
  SsTablePtr t = numbered_table(57);
  SsTableIter it(t, Bound::unbounded(), Bound::unbounded());
  std::vector<bool> seen(57, false);
  for (int step = 0;; step++) {
    // Even steps take from the front and odd ones from the back. With 57 keys the front yields 29
    // and the back 28, and the seen flags catch a pair handed out by both ends.
    auto kv = step % 2 ? it.next_back() : it.next();
    if (!kv) break;
    int i = std::stoi(S(kv->first).substr(3));
    ASSERT_FALSE(seen[i]);
    seen[i] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 57);
  // An exhausted iterator stays exhausted when asked again.
  EXPECT_FALSE(it.next_back());
}

}  // namespace
}  // namespace kelp
