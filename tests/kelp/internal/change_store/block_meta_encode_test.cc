#include "kelp/internal/change_store/block_meta_encode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kelp/columnar/delta_of_delta.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/internal/change_store/block_encode.h"

namespace kelp {
namespace {

constexpr PeerID kSelf = 7;

struct In {
  In(Counter l, Lamport lam, std::vector<ID> d = {}, int64_t ts = 0, std::optional<std::string> m = std::nullopt)
      : len(l), lamport(lam), deps(std::move(d)), timestamp(ts), msg(std::move(m)) {}
  Counter len;
  Lamport lamport;
  std::vector<ID> deps;
  int64_t timestamp;
  std::optional<std::string> msg;
};

// Lays out consecutive changes from counter `start` and encodes a whole
// envelope around their metadata sections.
std::vector<uint8_t> encode(const std::vector<In>& in, Counter start, std::vector<Frontiers>& deps_out) {
  deps_out.clear();
  for (const In& c : in) deps_out.push_back(Frontiers::from_ids(c.deps));
  std::vector<BlockChangeMeta> metas;
  Counter at = start;
  for (size_t i = 0; i < in.size(); i++) {
    BlockChangeMeta m;
    m.counter = at;
    m.atom_len = in[i].len;
    m.lamport = in[i].lamport;
    m.deps = &deps_out[i];
    m.timestamp = in[i].timestamp;
    if (in[i].msg) m.commit_msg = *in[i].msg;
    metas.push_back(m);
    at += in[i].len;
  }
  std::vector<PeerID> peers = {kSelf};
  BlockMetaBytes mb = encode_block_meta(metas, peers);
  EncodedBlock b;
  b.ranges.counter_start = static_cast<uint32_t>(start);
  b.ranges.counter_len = static_cast<uint32_t>(at - start);
  b.ranges.lamport_start = in[0].lamport;
  b.ranges.lamport_len = in.back().lamport + in.back().len - in[0].lamport;
  b.ranges.n_changes = static_cast<uint32_t>(in.size());
  b.header = mb.header;
  b.change_meta = mb.change_meta;
  std::vector<uint8_t> out;
  write_encoded_block(b, out);
  return out;
}

TEST(BlockMeta, RoundTrip) {
  struct Case {
    std::string name;
    Counter start;
    std::vector<In> changes;
    std::vector<Frontiers> want_deps;
  } cases[] = {
      {"one change", 0, {{5, 0, {}, 100, "first"}}, {Frontiers()}},
      {"own predecessor is a flag",
       10,
       {{3, 20, {ID{kSelf, 9}}, 1, std::nullopt}, {2, 23, {ID{kSelf, 12}}, 2, ""}},
       {Frontiers(ID{kSelf, 9}), Frontiers(ID{kSelf, 12})}},
      {"other peers and a large peer id",
       0,
       {{1, 4, {ID{3, 2}, ID{~PeerID{0}, 2147483646}}}, {4, 9, {ID{kSelf, 0}, ID{3, 5}}, -7, "é"}},
       {Frontiers::from_ids({ID{3, 2}, ID{~PeerID{0}, 2147483646}}), Frontiers::from_ids({ID{kSelf, 0}, ID{3, 5}})}},
  };
  for (const auto& c : cases) {
    std::vector<Frontiers> deps;
    std::vector<uint8_t> bytes = encode(c.changes, c.start, deps);
    auto h = decode_block_header(bytes);
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().to_string();
    EXPECT_EQ(h->peer, kSelf) << c.name;
    EXPECT_EQ(h->n_changes, c.changes.size()) << c.name;
    Counter at = c.start;
    for (size_t i = 0; i < c.changes.size(); i++) {
      EXPECT_EQ(h->counters[i], at) << c.name;
      EXPECT_EQ(h->lamports[i], c.changes[i].lamport) << c.name;
      EXPECT_TRUE(h->deps[i] == c.want_deps[i]) << c.name << " deps of " << i;
      at += c.changes[i].len;
    }
    EXPECT_EQ(h->counters.back(), at) << c.name;
    auto env = parse_encoded_block(bytes);
    ASSERT_TRUE(env.ok());
    auto meta = decode_change_meta(env->change_meta, c.changes.size());
    ASSERT_TRUE(meta.ok()) << c.name;
    for (size_t i = 0; i < c.changes.size(); i++) {
      EXPECT_EQ((*meta)[i].timestamp, c.changes[i].timestamp) << c.name;
      std::optional<std::string> want = c.changes[i].msg;
      if (want && want->empty()) want.reset();  // "" reads back as none
      EXPECT_EQ((*meta)[i].commit_msg, want) << c.name;
    }
    auto span = decode_block_range(bytes);
    ASSERT_TRUE(span.ok());
    EXPECT_EQ(span->counter_start, c.start);
    EXPECT_EQ(span->counter_end, at);
    EXPECT_EQ(span->lamport_start, c.changes[0].lamport);
  }
}

TEST(BlockMeta, TwoIdsOfOnePeerKeepTheLarger) {
  // Frontiers hold one id per peer, so the header is laid out by hand with
  // two listed dependencies on peer 3.
  std::vector<uint8_t> h;
  write_uleb128(h, 2);
  write_u64_le(h, kSelf);
  write_u64_le(h, 3);
  auto put = [&h](const ColumnWriter& c) { h.insert(h.end(), c.begin(), c.end()); };
  BoolRleEncoder on_self;
  on_self.append(false);
  put(on_self.finish());
  AnyRleEncoder<uint64_t> len, idx;
  len.append(2);
  put(len.finish());
  idx.append(1);
  idx.append(1);
  put(idx.finish());
  DeltaOfDeltaEncoder counters, lamports;
  ASSERT_TRUE(counters.append(4).ok());
  ASSERT_TRUE(counters.append(9).ok());
  put(counters.finish());
  put(lamports.finish());
  auto hd = decode_block_meta(h, BlockRanges{0, 1, 0, 1, 1});
  ASSERT_TRUE(hd.ok()) << hd.error().to_string();
  EXPECT_TRUE(hd->deps[0] == Frontiers(ID{3, 9}));
}

TEST(BlockMeta, RefusesInconsistentHeaders) {
  std::vector<Frontiers> deps;
  auto env_of = [&](std::vector<In> in, Counter start) {
    std::vector<uint8_t> bytes = encode(in, start, deps);
    return bytes;
  };
  auto reencode = [](std::vector<uint8_t> bytes, auto edit) {
    EncodedBlock b = *parse_encoded_block(bytes);
    std::vector<uint8_t> header(b.header.begin(), b.header.end());
    edit(b, header);
    b.header = header;
    std::vector<uint8_t> out;
    write_encoded_block(b, out);
    return out;
  };
  std::vector<uint8_t> good = env_of({{2, 0, {}}, {3, 2, {ID{kSelf, 1}}}}, 0);
  ASSERT_TRUE(decode_block_header(good).ok());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated envelope", std::vector<uint8_t>(good.begin(), good.begin() + 7)},
      {"first change depends on counter -1", env_of({{2, 0, {ID{kSelf, 4}}}}, 0)},
      {"counter range past 2^31", reencode(good, [](EncodedBlock& b, auto&) { b.ranges.counter_start = 0x7FFFFFFE; })},
      {"lamport range overflows", reencode(good, [](EncodedBlock& b, auto&) { b.ranges.lamport_start = 0xFFFFFFFE; })},
      {"more changes than lengths", reencode(good, [](EncodedBlock& b, auto&) { b.ranges.n_changes = 40; })},
      {"no changes", reencode(good, [](EncodedBlock& b, auto&) { b.ranges.n_changes = 0; })},
      {"lengths pass the block end", reencode(good, [](EncodedBlock& b, auto&) { b.ranges.counter_len = 2; })},
      {"empty peer table", reencode(good, [](EncodedBlock&, std::vector<uint8_t>& h) { h[0] = 0; })},
      {"zero change length", reencode(good, [](EncodedBlock&, std::vector<uint8_t>& h) { h[9] = 0; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_block_header(c.bytes).ok()) << c.name;
}

TEST(BlockMeta, CommitMessageMustBeUtf8) {
  std::vector<Frontiers> deps;
  std::vector<uint8_t> bytes = encode({{1, 0, {}, 0, std::string("\xff\xfe")}}, 0, deps);
  auto env = parse_encoded_block(bytes);
  ASSERT_TRUE(env.ok());
  auto meta = decode_change_meta(env->change_meta, 1);
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

TEST(BlockMeta, TimestampsWhoseDifferencesWrapAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(timestamp_fits_after(0, 0, kMax));
  EXPECT_FALSE(timestamp_fits_after(kMax, 0, kMin));  // the difference does not fit
  EXPECT_FALSE(timestamp_fits_after(0, kMin, 1));     // its change does not
  EXPECT_TRUE(timestamp_fits_after(kMin, 0, -1));
  // Timestamps 0, 1 with the head rewritten to the largest value: the
  // decoder's wrapping arithmetic makes the second one the smallest.
  std::vector<Frontiers> deps;
  std::vector<uint8_t> bytes = encode({{1, 0, {}, 0}, {1, 1, {}, 1}}, 0, deps);
  auto env = parse_encoded_block(bytes);
  ASSERT_TRUE(env.ok());
  std::vector<uint8_t> meta(env->change_meta.begin(), env->change_meta.end());
  ASSERT_EQ(meta[0], 1);
  ASSERT_EQ(meta[1], 0);
  std::vector<uint8_t> head = {1};
  write_zigzag(head, kMax);
  meta.erase(meta.begin(), meta.begin() + 2);
  meta.insert(meta.begin(), head.begin(), head.end());
  auto rows = decode_change_meta(meta, 2);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

TEST(BlockMeta, FlippedBytesNeverCrash) {
  std::vector<Frontiers> deps;
  std::vector<uint8_t> good =
      encode({{2, 0, {ID{3, 1}}, 5, "m"}, {1, 9, {ID{kSelf, 1}, ID{4, 8}}, 6}, {4, 10, {ID{kSelf, 2}}}}, 0, deps);
  for (size_t i = 0; i < good.size(); i++) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= mask;
      auto h = decode_block_header(bad);
      if (h.ok()) {
        // Whatever decodes is self-consistent.
        ASSERT_EQ(h->counters.size(), h->n_changes + 1);
        for (size_t k = 0; k + 1 < h->counters.size(); k++) ASSERT_LT(h->counters[k], h->counters[k + 1]);
      }
      auto env = parse_encoded_block(bad);
      if (env.ok()) (void)decode_change_meta(env->change_meta, 3);
    }
  }
}

TEST(BlockEncode, KeysAndContainers) {
  std::vector<InternalString> keys = {"name", "a-much-longer-key", ""};
  std::vector<uint8_t> kb;
  encode_keys(keys, kb);
  auto back = decode_keys(kb);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, keys);
  EXPECT_TRUE(decode_keys({}).ok());
  std::vector<uint8_t> bad_utf8 = {2, 0xC3, 0x28};
  EXPECT_FALSE(decode_keys(bad_utf8).ok());

  std::vector<PeerID> peers = {7, 99};
  std::vector<uint8_t> cb;
  encode_cids({{true, 0, 0, 0}, {false, 4, 1, 12}}, cb);
  auto cids = decode_cids(cb, peers, keys);
  ASSERT_TRUE(cids.ok());
  ASSERT_EQ(cids->size(), 2u);
  EXPECT_TRUE((*cids)[0] == ContainerID::new_root("name", ContainerType::from_code(0)));
  EXPECT_TRUE((*cids)[1] == ContainerID::new_normal(ID{99, 12}, ContainerType::from_code(4)));
  struct Case {
    std::string name;
    EncodedContainer row;
  } cases[] = {
      {"root name index outside the key table", {true, 0, 0, 3}},
      {"peer index outside the peer table", {false, 1, 2, 0}},
      {"negative counter", {false, 1, 0, -1}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b;
    encode_cids({c.row}, b);
    EXPECT_FALSE(decode_cids(b, peers, keys).ok()) << c.name;
  }
}

}  // namespace
}  // namespace kelp
