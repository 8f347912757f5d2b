/*
 * Builds blocks from ordered key-value entries, stores them raw or as LZ4, decodes them and checks
 * that iteration, seeks and key lookups agree with the input. Keys after the first are stored as a
 * prefix length and a suffix relative to the first key. The first key and the large flag are not
 * in the stored bytes, so they are handed to the decoder separately. Encoding reports the
 * compression it really used, and that answer must be passed on to decoding. Damaged bodies and
 * the compression functions are also tested on their own.
 */
#include "kelp/kv_store/block.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/kelp/kv_store/test_util.h"

namespace kelp {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries must come in key order and fit the block size. A refused entry fails the test but does
// not stop the build, so the block would then simply lack it.
BlockPtr build(const Entries& entries, size_t block_size = 4096) {
  BlockBuilder b(block_size);
  for (auto& [k, v] : entries) EXPECT_TRUE(b.add(B(k), B(v)));
  return b.build();
}

// Stores a block and decodes it back, as a table reader would.
BlockPtr roundtrip(const BlockPtr& block, CompressionType t, CompressionType* used = nullptr) {
  std::vector<uint8_t> out;
  // Decoding has to use u and not t: a body that LZ4 would lengthen is stored raw even when LZ4
  // was asked for.
  CompressionType u = block->encode(out, t);
  if (used) *used = u;
  auto d = Block::decode(Bytes(out), block->is_large(), block->first_key(), u);
  EXPECT_TRUE(d.ok());
  // A fatal assertion can't be used in a function that returns a value, so a failed decode gives
  // null and callers check for it.
  return d.ok() ? *d : nullptr;
}

// Takes the iterator by value and copies each pair into owned strings; draining backwards yields
// the entries in reverse order.
Entries drain(BlockIter it, bool backwards) {
  Entries got;
  while (auto kv = backwards ? it.next_back() : it.next()) got.emplace_back(S(kv->first), S(kv->second));
  return got;
}

TEST(BlockBuilder, BodyLayout) {
  // a b c -> value "1"; a b d shares 2 bytes with the first key: p=2, s=1, "d".
  BlockPtr b = build({{"abc", "1"}, {"abd", "22"}});
  std::vector<uint8_t> out;
  EXPECT_EQ(b->encode(out, CompressionType::None), CompressionType::None);
  // The first entry is just its value, '1', since its key is kept elsewhere. The second starts at
  // offset 1: prefix 2, suffix length 1 in two bytes, 'd', then "22". The offsets 0 and 1 and the
  // count 2 follow, each in two bytes with the low byte first. No value length is stored; a value
  // ends where the next entry or the offsets begin.
  std::vector<uint8_t> body = {'1', 2, 1, 0, 'd', '2', '2', 0, 0, 1, 0, 2, 0};
  ASSERT_EQ(out.size(), body.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 4), body);
  // The trailing four bytes hold the checksum of the body alone.
  EXPECT_EQ(get_u32(out.data() + body.size()), kelp_checksum(body));
}

TEST(BlockBuilder, SizeLimits) {
  struct Case {
    std::string name;
    size_t first_value_len;
    bool large;
  } cases[] = {
      {"value of exactly the block size stays normal", 64, false},
      {"one byte longer becomes large", 65, true},
  };
  // The limit is compared with the value's length, not with the whole entry: 64 bytes stay normal
  // in a 64-byte block although the offset and count come on top.
  for (const auto& c : cases) {
    BlockBuilder b(64);
    ASSERT_TRUE(b.add(B("k"), B(std::string(c.first_value_len, 'x')))) << c.name;
    EXPECT_EQ(b.build()->is_large(), c.large) << c.name;
  }
  BlockBuilder b(64);
  ASSERT_TRUE(b.add(B("a"), B(std::string(10, 'x'))));
  // estimated 10 + 2 + 6 = 18; 18 + 1 + v + 3 > 64 refuses v = 43.
  EXPECT_FALSE(b.add(B("b"), B(std::string(43, 'y'))));
  // Now 18 + 1 + 42 + 3 is exactly 64, which is allowed. The refused attempt left the builder
  // unchanged, so the same key can be offered again.
  EXPECT_TRUE(b.add(B("b"), B(std::string(42, 'y'))));
  BlockBuilder large(8);
  // Nine bytes exceed the block size of 8 and make the block large; it then takes no second entry,
  // not even one with an empty value.
  ASSERT_TRUE(large.add(B("a"), B(std::string(9, 'x'))));
  EXPECT_FALSE(large.add(B("b"), B("")));
}

TEST(BlockBuilder, LongSharedPrefixIsCappedAt255) {
  std::string first(300, 'k'), second = std::string(300, 'k') + "z";
  BlockPtr b = roundtrip(build({{first, "a"}, {second, "b"}}), CompressionType::None);
  EXPECT_EQ(S(b->last_key()), second);
  const uint8_t* entry1 = b->data().data() + 1;  // after value "a"
  // The prefix length has a single byte. The keys share 300 bytes, but only 255 can be recorded,
  // so the other 301 - 255 = 46 bytes go into the suffix.
  EXPECT_EQ(entry1[0], 255);
  EXPECT_EQ(get_u16(entry1 + 1), 46);
}

TEST(Block, RoundTripAndIteration) {
  // "apricot" has an empty value and "banana" shares nothing with the first key, so zero lengths
  // of both kinds are covered.
  Entries entries = {{"apple", "1"}, {"apricot", ""}, {"banana", "333"}, {"band", "4"}};
  for (CompressionType t : {CompressionType::None, CompressionType::LZ4}) {
    BlockPtr b = roundtrip(build(entries), t);
    ASSERT_TRUE(b);
    EXPECT_EQ(drain(BlockIter(b), false), entries);
    Entries rev(entries.rbegin(), entries.rend());
    EXPECT_EQ(drain(BlockIter(b), true), rev);
    EXPECT_EQ(S(b->last_key()), "band");
  }
}

TEST(Block, Seeks) {
  BlockPtr b = build({{"b", "1"}, {"d", "2"}, {"f", "3"}});
  struct Case {
    std::string name, key;
    Entries from_seek, to_back;
  } cases[] = {
      {"below every key", "a", {{"b", "1"}, {"d", "2"}, {"f", "3"}}, {}},
      {"on a key", "d", {{"d", "2"}, {"f", "3"}}, {{"b", "1"}, {"d", "2"}}},
      {"between keys", "e", {{"f", "3"}}, {{"b", "1"}, {"d", "2"}}},
      {"above every key", "g", {}, {{"b", "1"}, {"d", "2"}, {"f", "3"}}},
  };
  // As built and as decoded from its stored form (whose keys are read
  // from the buffer the decode fills).
  for (const BlockPtr& block : {b, roundtrip(b, CompressionType::None)}) {
    ASSERT_TRUE(block);
    for (const auto& c : cases) {
      // Both iterators are drained forwards. The seek starts at the first key not below the
      // target, while the other keeps the front and ends at the last key not above it. An exact
      // hit such as "d" therefore appears in both results, and "e" splits the block into b, d and
      // f.
      EXPECT_EQ(drain(BlockIter::new_seek_to_key(block, B(c.key)), false), c.from_seek) << c.name;
      EXPECT_EQ(drain(BlockIter::new_back_to_key(block, B(c.key)), false), c.to_back) << c.name;
    }
  }
}

TEST(Block, AlternatingEndsReturnEachEntryOnce) {
  for (const Entries& entries : {Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}, Entries{{"k", std::string(20, 'v')}}}) {
    // A 20-byte value against a block size of 8 gives a large block, so the single-entry case
    // takes that path too.
    BlockPtr b = build(entries, entries.size() == 1 ? 8 : 64);  // one long value: large
    BlockIter it(b);
    Entries got;
    bool front = true;
    while (true) {
      // With three entries the calls return a, c and b; the fourth, from the back, must notice
      // that the two ends have met.
      auto kv = front ? it.next() : it.next_back();
      if (!kv) break;
      got.emplace_back(S(kv->first), S(kv->second));
      front = !front;
    }
    EXPECT_EQ(got.size(), entries.size());
    // An exhausted iterator stays exhausted from both ends.
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next_back());
  }
}

TEST(Block, LargeBlockSeeks) {
  BlockPtr b = roundtrip(build({{"m", std::string(100, 'v')}}, 16), CompressionType::LZ4);
  ASSERT_TRUE(b->is_large());
  // The only key is "m": seeking to "n" passes it and going back to "l" stops before it, while an
  // exact match keeps it in either direction.
  EXPECT_EQ(drain(BlockIter::new_seek_to_key(b, B("n")), false).size(), 0u);
  EXPECT_EQ(drain(BlockIter::new_seek_to_key(b, B("m")), false).size(), 1u);
  EXPECT_EQ(drain(BlockIter::new_back_to_key(b, B("l")), false).size(), 0u);
  EXPECT_EQ(drain(BlockIter::new_back_to_key(b, B("m")), true).size(), 1u);
}

// Built blocks hand keys out through the scratch; decoded ones from the
// keys they keep. Either way each view holds the key at that index.
TEST(Block, KeyViewMatchesKeyAt) {
  const std::string long_prefix(300, 'k');
  struct Case {
    const char* name;
    Entries entries;
    size_t block_size;
  };
  // The long-prefix keys exceed what a one-byte prefix length can express, so their suffixes
  // repeat part of the shared text. In the fourth case a 26-byte key is rebuilt from a one-byte
  // prefix and a 25-byte suffix.
  const Case cases[] = {
      {"shared prefixes", {{"apple", "1"}, {"apricot", ""}, {"banana", "333"}, {"band", "4"}, {"bandana", "5"}}, 4096},
      {"one entry", {{"only", "v"}}, 4096},
      {"prefix over 255 bytes", {{long_prefix, "a"}, {long_prefix + "y", "b"}, {long_prefix + "z", ""}}, 4096},
      {"key longer than the first", {{"a", "1"}, {"abcdefghijklmnopqrstuvwxyz", "2"}}, 4096},
      {"large", {{"big", std::string(100, 'v')}}, 16},
  };
  for (const Case& c : cases) {
    BlockPtr built = build(c.entries, c.block_size);
    for (auto [form, b] : {std::pair{"built", built}, std::pair{"stored raw", roundtrip(built, CompressionType::None)},
                           std::pair{"stored lz4", roundtrip(built, CompressionType::LZ4)}}) {
      ASSERT_TRUE(b) << c.name << ", " << form;
      ASSERT_EQ(b->len(), c.entries.size()) << c.name << ", " << form;
      // One scratch per key: every view must still read right at the end.
      std::vector<Bytes> scratch(b->len());
      std::vector<ByteView> views;
      for (size_t i = 0; i < b->len(); ++i) views.push_back(b->key_view(i, scratch[i]));
      for (size_t i = 0; i < b->len(); ++i) {
        SCOPED_TRACE(std::string(c.name) + ", " + form + ", entry " + std::to_string(i));
        EXPECT_EQ(std::string(views[i].begin(), views[i].end()), c.entries[i].first);
        EXPECT_EQ(S(b->key_at(i)), c.entries[i].first);
      }
    }
  }
}

TEST(Block, StoredForm) {
  // Incompressible body: LZ4 would make it longer, so it is stored raw.
  std::string noise;
  // 251 is prime, so the 40 values are all different and LZ4 finds no repeats to shorten.
  for (int i = 0; i < 40; i++) noise.push_back(static_cast<char>((i * 97 + 13) % 251));
  CompressionType used;
  roundtrip(build({{"k", noise}}), CompressionType::LZ4, &used);
  EXPECT_EQ(used, CompressionType::None);
  // A repetitive body compresses.
  BlockPtr rep = roundtrip(build({{"k", std::string(1000, 'a')}}), CompressionType::LZ4, &used);
  EXPECT_EQ(used, CompressionType::LZ4);
  // A decoded block re-stored with its own type appends its stored bytes.
  std::vector<uint8_t> first, second;
  // Encoding a fresh build of the same entry gives the bytes that the decoded block must
  // reproduce.
  build({{"k", std::string(1000, 'a')}})->encode(first, CompressionType::LZ4);
  rep->encode(second, CompressionType::LZ4);
  EXPECT_EQ(first, second);
}

TEST(Block, DamagedBodiesFailToDecode) {
  std::vector<uint8_t> good;
  build({{"ab", "1"}, {"ac", "2"}})->encode(good, CompressionType::None);
  auto decode = [](std::vector<uint8_t> stored, const std::string& first = "ab") {
    return Block::decode(Bytes(std::move(stored)), false, B(first), CompressionType::None).ok();
  };
  // The undamaged bytes decode with the same key and flag, so those arguments are not what makes
  // the cases below fail.
  ASSERT_TRUE(decode(good));
  // After the first case, the last four bytes are the checksum's place. In the final three, the
  // second entry starts at offset 1: a suffix length of 9 has only two bytes left before the
  // offsets, a prefix of 7 exceeds the two-byte "ab", and prefix 0 with 'a' gives a key that sorts
  // before "ab".
  struct Case {
    std::string name;
    std::vector<uint8_t> stored;
  } cases[] = {
      {"shorter than the checksum", {1, 2, 3}},
      {"body of one byte", {9, 0, 0, 0, 0}},
      {"zero entries", {0, 0, 0, 0, 0, 0}},
      {"count larger than the body", {0, 9, 0, 0, 0, 0}},
      {"first offset not zero", {'x', 1, 0, 1, 0, 0, 0, 0, 0}},
      {"suffix past its entry", {'1', 1, 9, 0, 'c', '2', 0, 0, 1, 0, 2, 0, 0, 0, 0, 0}},
      {"prefix longer than the first key", {'1', 7, 1, 0, 'c', '2', 0, 0, 1, 0, 2, 0, 0, 0, 0, 0}},
      {"keys out of order", {'1', 0, 1, 0, 'a', '2', 0, 0, 1, 0, 2, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.stored)) << c.name;
  EXPECT_FALSE(Block::decode(Bytes(good), false, B("ab"), CompressionType::LZ4).ok()) << "not a frame";
}

TEST(Compression, CodesAndFrames) {
  EXPECT_EQ(*compression_type_from_u8(0), CompressionType::None);
  EXPECT_EQ(*compression_type_from_u8(1), CompressionType::LZ4);
  auto bad = compression_type_from_u8(2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Decode error: (Invalid compression type: 2)");
  std::vector<uint8_t> body(5000, 'z'), frame, back;
  compress(frame, body, CompressionType::LZ4);
  ASSERT_TRUE(decompress(back, frame, CompressionType::LZ4).ok());
  EXPECT_EQ(back, body);
  // Losing only the last byte must be reported as an error, not accepted as a shorter body.
  frame.pop_back();
  back.clear();
  EXPECT_FALSE(decompress(back, frame, CompressionType::LZ4).ok());
}

// Bodies on both sides of the size from which the dense level is used, and
// one of several frame blocks, come back as they went in, compressed.
TEST(Compression, BodiesOfEverySizeRoundTrip) {
  // The fixed seed, with plain modulo in place of a library distribution, gives the same bodies on
  // each run and platform.
  std::mt19937 rng(3);
  const std::string words[] = {"the ", "text ", "of ", "a ", "\\section{", "paper} ", "\n"};
  for (size_t size : {size_t{100}, kDenseCompressionFrom, kDenseCompressionFrom + 1, size_t{200000}}) {
    std::vector<uint8_t> body;
    while (body.size() < size) {
      const std::string& w = words[rng() % 7];
      body.insert(body.end(), w.begin(), w.end());
    }
    // The last word may run past the target, and the sizes around the threshold must be exact.
    body.resize(size);
    std::vector<uint8_t> frame, back;
    compress(frame, body, CompressionType::LZ4);
    ASSERT_TRUE(decompress(back, frame, CompressionType::LZ4).ok()) << size;
    EXPECT_EQ(back, body) << size;
    // Even the 100-byte body must shrink, although the frame adds bytes of its own.
    EXPECT_LT(frame.size(), body.size()) << size;
  }
}

}  // namespace
}  // namespace kelp
