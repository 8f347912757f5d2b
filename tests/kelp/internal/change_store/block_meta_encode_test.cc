/*
 * Checks the metadata of a change block: the header with peers, lengths, dependencies and
 * Lamports, the section with timestamps and messages, and the key and container tables. Most tests
 * lay out changes with encode, which wraps the metadata in an envelope, then decode the bytes and
 * compare. Others edit the ranges or single bytes and expect a refusal, or at least a consistent
 * result. Blocks of one change have a faster path for reading and writing, which is held against
 * the general path for results, bytes and error texts.
 */
#include "kelp/internal/change_store/block_meta_encode.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelp/columnar/delta_of_delta.h"
#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "kelp/internal/change_store/block_encode.h"

namespace kelp {
namespace {

// The author of the encoded blocks. It comes first in the peer table, so index 0 means the block's
// own peer.
constexpr PeerID kSelf = 7;

// One change as a test describes it. The counter is left out because encode derives it from the
// lengths of the changes before.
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
  // The caller owns the frontiers, since the metadata only points at them while encoding.
  deps_out.clear();
  // All frontiers are built before any address is taken below. Growing the vector while metas
  // already point into it could move the elements and leave the pointers dangling.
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
    // Each change starts where the one before ends, so lengths 3 and 2 from counter 10 give starts
    // 10 and 13 and the end 15.
    at += in[i].len;
  }
  // The table has to start with the author; encoding adds the other peers it meets in the
  // dependencies.
  std::vector<PeerID> peers = {kSelf};
  BlockMetaBytes mb = encode_block_meta(metas, peers);
  EncodedBlock b;
  b.ranges.counter_start = static_cast<uint32_t>(start);
  b.ranges.counter_len = static_cast<uint32_t>(at - start);
  b.ranges.lamport_start = in[0].lamport;
  // Spans from the first Lamport to the end of the last change and so includes gaps. One atom at 4
  // and four atoms at 9 give 9 + 4 - 4 = 9, though there are five atoms.
  b.ranges.lamport_len = in.back().lamport + in.back().len - in[0].lamport;
  b.ranges.n_changes = static_cast<uint32_t>(in.size());
  // The sections are views into mb, which must outlive the write below. The key, container and op
  // sections stay empty, so just the metadata of such a block can be decoded.
  b.header = mb.header;
  b.change_meta = mb.change_meta;
  std::vector<uint8_t> out;
  write_encoded_block(b, out);
  return out;
}

// The second case starts at counter 10, so its first change depends on 9 and the next, after three
// atoms, on 12. Those are the counters right before each change, which is why a flag is enough to
// store them. The third case adds the largest peer id and a counter near the top of its range.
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
    // Recomputes each expected start from the lengths, in the same way encode laid them out.
    Counter at = c.start;
    for (size_t i = 0; i < c.changes.size(); i++) {
      EXPECT_EQ(h->counters[i], at) << c.name;
      EXPECT_EQ(h->lamports[i], c.changes[i].lamport) << c.name;
      EXPECT_TRUE(h->deps[i] == c.want_deps[i]) << c.name << " deps of " << i;
      at += c.changes[i].len;
    }
    // The decoded counters hold one entry more than there are changes; the extra last one is the
    // end of the block.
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
  // The peer table: a count, then each id in eight bytes. The author has index 0 and peer 3 has
  // index 1.
  write_uleb128(h, 2);
  write_u64_le(h, kSelf);
  write_u64_le(h, 3);
  // Columns follow one another without a separator, so they must be put in the order in which the
  // decoder reads them.
  auto put = [&h](const ColumnWriter& c) { h.insert(h.end(), c.begin(), c.end()); };
  BoolRleEncoder on_self;
  // No dependency on the author's own previous change, so both dependencies have to come from the
  // listed ones.
  on_self.append(false);
  put(on_self.finish());
  AnyRleEncoder<uint64_t> len, idx;
  // The change lists two other dependencies, so the index and counter columns must hold two
  // entries each.
  len.append(2);
  put(len.finish());
  // Both entries name index 1 of the peer table, which is peer 3.
  idx.append(1);
  idx.append(1);
  put(idx.finish());
  // The two counters are 4 and 9. The Lamport column stays empty because a lone change takes its
  // Lamport from the block's ranges.
  DeltaOfDeltaEncoder counters, lamports;
  ASSERT_TRUE(counters.append(4).ok());
  ASSERT_TRUE(counters.append(9).ok());
  put(counters.finish());
  put(lamports.finish());
  auto hd = decode_block_meta(h, BlockRanges{0, 1, 0, 1, 1});
  ASSERT_TRUE(hd.ok()) << hd.error().to_string();
  // Of the two counters the larger, 9, is kept.
  EXPECT_TRUE(hd->deps[0] == Frontiers(ID{3, 9}));
}

TEST(BlockMeta, RefusesInconsistentHeaders) {
  std::vector<Frontiers> deps;
  auto env_of = [&](std::vector<In> in, Counter start) {
    std::vector<uint8_t> bytes = encode(in, start, deps);
    return bytes;
  };
  // Takes a good block apart, lets edit change the ranges or a copy of the header, and writes the
  // envelope again. The outer structure stays valid, so it is the metadata check that has to
  // notice the damage.
  auto reencode = [](std::vector<uint8_t> bytes, auto edit) {
    EncodedBlock b = *parse_encoded_block(bytes);
    std::vector<uint8_t> header(b.header.begin(), b.header.end());
    edit(b, header);
    b.header = header;
    std::vector<uint8_t> out;
    write_encoded_block(b, out);
    return out;
  };
  // Two changes of 2 and 3 atoms from counter 0. With one peer the header holds the count at index
  // 0, the peer id at 1 to 8 and the first length at 9, which the last two cases overwrite.
  std::vector<uint8_t> good = env_of({{2, 0, {}}, {3, 2, {ID{kSelf, 1}}}}, 0);
  ASSERT_TRUE(decode_block_header(good).ok());
  // A dependency on the own peer is stored as a flag and read as the counter before the change,
  // which is -1 for a change at 0. Five atoms from 0x7FFFFFFE pass 2^31, and from Lamport
  // 0xFFFFFFFE they pass 2^32. With a block length of 2 the first change takes both atoms and
  // leaves none for the second.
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
  // The encoder writes the message bytes as they are, so the check for valid text is made on
  // decoding.
  std::vector<uint8_t> bytes = encode({{1, 0, {}, 0, std::string("\xff\xfe")}}, 0, deps);
  auto env = parse_encoded_block(bytes);
  ASSERT_TRUE(env.ok());
  auto meta = decode_change_meta(env->change_meta, 1);
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

TEST(BlockMeta, TimestampsWhoseDifferencesWrapAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // The arguments act as the previous timestamp, the previous difference and the next timestamp.
  // Both the new difference and its change from the previous one must fit in 64 bits. From the
  // smallest value to -1 the difference is exactly the largest value, so it just fits.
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
  // The section opens with a byte saying that a first value follows, then that value, here 0. The
  // test rests on this layout because it replaces these two bytes.
  ASSERT_EQ(meta[0], 1);
  ASSERT_EQ(meta[1], 0);
  std::vector<uint8_t> head = {1};
  write_zigzag(head, kMax);
  // The old head goes out and the longer one goes in; the stored difference of 1 stays as it was
  // and is now added to the largest value.
  meta.erase(meta.begin(), meta.begin() + 2);
  meta.insert(meta.begin(), head.begin(), head.end());
  auto rows = decode_change_meta(meta, 2);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), KelpError::Kind::DecodeDataCorruptionError);
}

// The three changes mix dependencies on the own peer and on others, timestamps and a message, so
// that flips reach each of the columns.
TEST(BlockMeta, FlippedBytesNeverCrash) {
  std::vector<Frontiers> deps;
  std::vector<uint8_t> good =
      encode({{2, 0, {ID{3, 1}}, 5, "m"}, {1, 9, {ID{kSelf, 1}, ID{4, 8}}, 6}, {4, 10, {ID{kSelf, 2}}}}, 0, deps);
  for (size_t i = 0; i < good.size(); i++) {
    // The masks change the lowest bit, the highest bit, which marks a continued varint, and the
    // whole byte.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= mask;
      auto h = decode_block_header(bad);
      if (h.ok()) {
        // Whatever decodes is self-consistent.
        ASSERT_EQ(h->counters.size(), h->n_changes + 1);
        // Strictly rising counters mean that no decoded change is empty.
        for (size_t k = 0; k + 1 < h->counters.size(); k++) ASSERT_LT(h->counters[k], h->counters[k + 1]);
      }
      auto env = parse_encoded_block(bad);
      // The result doesn't matter here; the call just has to return for damaged input too.
      if (env.ok()) (void)decode_change_meta(env->change_meta, 3);
    }
  }
}

// decode_block_meta_into and decode_change_meta_into read a lone change in
// one pass; whatever the bytes, they give what the general way gives.
void expect_reads_as_general(std::span<const uint8_t> header, std::span<const uint8_t> meta, const BlockRanges& r,
                             const std::string& name) {
  BlockHeader fast, general;
  // The first call may take the short path for one change, the second is the general decoder it
  // has to match.
  auto a = decode_block_meta_into(header, r, fast);
  auto b = decode_block_meta_general_into(header, r, general);
  // Stops before the fields are compared when one decoder accepts what the other refuses.
  ASSERT_EQ(a.ok(), b.ok()) << name << ": header";
  if (a.ok()) {
    EXPECT_EQ(fast.peer, general.peer) << name;
    EXPECT_EQ(fast.peers, general.peers) << name;
    EXPECT_EQ(fast.counters, general.counters) << name;
    EXPECT_EQ(fast.lamports, general.lamports) << name;
    EXPECT_TRUE(fast.deps == general.deps) << name;
    EXPECT_EQ(fast.n_changes, general.n_changes) << name;
    EXPECT_EQ(fast.counter_start, general.counter_start) << name;
  } else {
    // Even the error text has to match, so the short path must find the same fault first as the
    // general one.
    EXPECT_EQ(a.error().to_string(), b.error().to_string()) << name;
  }
  // Reading one row uses the short path even when the ranges claim more changes, and the second
  // count reads as many rows as they claim.
  for (size_t n : {size_t{1}, size_t{r.n_changes}}) {
    // The fast side starts with three leftover rows, so a decoder that doesn't resize or overwrite
    // its output shows up in the comparison.
    std::vector<ChangeMetaRow> fast_rows(3), general_rows;
    auto c = decode_change_meta_into(meta, n, fast_rows);
    auto d = decode_change_meta_general_into(meta, n, general_rows);
    ASSERT_EQ(c.ok(), d.ok()) << name << ": meta of " << n;
    if (!c.ok()) {
      EXPECT_EQ(c.error().to_string(), d.error().to_string()) << name;
      // After a failure the contents of the rows are not compared.
      continue;
    }
    ASSERT_EQ(fast_rows.size(), general_rows.size()) << name;
    for (size_t i = 0; i < fast_rows.size(); i++) {
      EXPECT_EQ(fast_rows[i].timestamp, general_rows[i].timestamp) << name;
      EXPECT_EQ(fast_rows[i].commit_msg, general_rows[i].commit_msg) << name;
    }
  }
}

TEST(BlockMeta, LoneChangesReadAsTheGeneralWayReadsThem) {
  struct Case {
    std::string name;
    Counter start;
    In change;
  } cases[] = {
      {"first change of a peer", 0, {5, 0, {}, 100, "first"}},
      {"after its predecessor", 12, {1, 40, {ID{kSelf, 11}}, -3, std::nullopt}},
      {"on other peers", 3, {2, 9, {ID{kSelf, 2}, ID{4, 8}, ID{~PeerID{0}, 2147483646}}, 7, "é"}},
      {"empty message", 1, {3, 1, {ID{kSelf, 0}}, std::numeric_limits<int64_t>::min(), ""}},
      {"message not utf-8", 0, {1, 0, {}, 0, std::string("\xff\xfe")}},
      {"large numbers", 2147483000, {600, 4000000000u, {ID{kSelf, 2147482999}}, std::numeric_limits<int64_t>::max()}},
  };
  for (const auto& c : cases) {
    std::vector<Frontiers> deps;
    std::vector<uint8_t> bytes = encode({c.change}, c.start, deps);
    EncodedBlock b = *parse_encoded_block(bytes);
    expect_reads_as_general(b.header, b.change_meta, b.ranges, c.name);
    // Numbers that disagree with the sections.
    const BlockRanges r = b.ranges;
    // Each row changes one number of the true ranges. Start 0 leaves no predecessor for a change
    // that depends on one, a length of 0 leaves it without atoms, and counter_len - 1 gives it
    // fewer Lamports than atoms. The starts at 0xFFFFFFFF and 0x7FFFFFFF push the ends past their
    // limits, and the count of 2 asks for a change the sections don't hold.
    const BlockRanges ranges[] = {
        {0, r.counter_len, r.lamport_start, r.lamport_len, 1},
        {r.counter_start + 1, r.counter_len, r.lamport_start, r.lamport_len, 1},
        {r.counter_start, 0, r.lamport_start, r.lamport_len, 1},
        {r.counter_start, r.counter_len, r.lamport_start + 1, r.lamport_len, 1},
        {r.counter_start, r.counter_len, r.lamport_start, r.lamport_len + 1, 1},
        {r.counter_start, r.counter_len, r.lamport_start, r.counter_len - 1, 1},
        {r.counter_start, r.counter_len, 0xFFFFFFFF, r.lamport_len, 1},
        {0x7FFFFFFF, r.counter_len, r.lamport_start, r.lamport_len, 1},
        {r.counter_start, r.counter_len, r.lamport_start, r.lamport_len, 2},
    };
    for (const BlockRanges& other : ranges) expect_reads_as_general(b.header, b.change_meta, other, c.name + " ranges");
    // Every byte flipped, and every cut.
    for (size_t i = 0; i < b.header.size() + b.change_meta.size(); i++) {
      for (uint8_t mask : {0x01, 0x02, 0x40, 0x80, 0xFF}) {
        std::vector<uint8_t> header(b.header.begin(), b.header.end());
        std::vector<uint8_t> meta(b.change_meta.begin(), b.change_meta.end());
        // The index i runs over the header and then on into the metadata: with a header of 20
        // bytes, i = 23 flips byte 3 of the metadata.
        if (i < header.size()) {
          header[i] ^= mask;
        } else {
          meta[i - header.size()] ^= mask;
        }
        expect_reads_as_general(header, meta, b.ranges, c.name + " flip " + std::to_string(i));
      }
    }
    // Cuts one section at a time and leaves the other whole, starting with an empty section.
    for (size_t len = 0; len < b.header.size(); len++) {
      expect_reads_as_general(b.header.first(len), b.change_meta, b.ranges, c.name + " header cut");
    }
    for (size_t len = 0; len < b.change_meta.size(); len++) {
      expect_reads_as_general(b.header, b.change_meta.first(len), b.ranges, c.name + " meta cut");
    }
  }
}

TEST(BlockMeta, LoneChangesAreWrittenAsTheGeneralWayWritesThem) {
  // Long enough that its length needs two varint bytes, since one byte reaches only 127.
  const std::string long_msg(300, 'm');
  struct Case {
    std::string name;
    std::vector<ID> deps;
    int64_t timestamp;
    std::optional<std::string> msg;
  } cases[] = {
      {"no deps", {}, 0, std::nullopt},
      {"own predecessor", {ID{kSelf, 11}}, -3, "é"},
      {"own predecessor, long message", {ID{kSelf, 2147483646}}, std::numeric_limits<int64_t>::max(), long_msg},
      {"empty message", {}, std::numeric_limits<int64_t>::min(), ""},
      {"another peer", {ID{4, 8}}, 7, std::nullopt},
      {"own and another peer", {ID{kSelf, 2}, ID{4, 8}}, 7, "x"},
  };
  for (const auto& c : cases) {
    Frontiers deps = Frontiers::from_ids(c.deps);
    BlockChangeMeta m;
    // With the change at counter 12, the own predecessor is counter 11.
    m.counter = 12;
    m.atom_len = 3;
    m.lamport = 40;
    m.deps = &deps;
    m.timestamp = c.timestamp;
    if (c.msg) m.commit_msg = *c.msg;
    // Each encoder gets its own peer table, as encoding may add the peers of the dependencies. The
    // tables are compared as well, because the indexes in the header refer to them.
    std::vector<PeerID> fast_peers = {kSelf}, general_peers = {kSelf};
    BlockMetaBytes fast, general;
    fast.header = {0xAA};  // replaced, not appended to
    encode_block_meta_into(std::span<const BlockChangeMeta>(&m, 1), fast_peers, fast);
    encode_block_meta_general_into(std::span<const BlockChangeMeta>(&m, 1), general_peers, general);
    EXPECT_EQ(fast.header, general.header) << c.name;
    EXPECT_EQ(fast.change_meta, general.change_meta) << c.name;
    EXPECT_EQ(fast_peers, general_peers) << c.name;
  }
}

TEST(BlockMeta, LoneChangesInUnusualLayoutsReadAsTheGeneralWayReadsThem) {
  // Layouts no encoder writes but a reader takes: zero runs before the first
  // flag, literal groups, runs longer than the column, columns that follow.
  auto header_of = [](std::vector<uint8_t> flag_runs, std::vector<uint8_t> dep_len, std::vector<uint8_t> rest) {
    // Every header names the author at index 0 and peer 3 at index 1; the three arguments are the
    // raw bytes after that, so a case can write columns the encoders wouldn't.
    std::vector<uint8_t> h;
    write_uleb128(h, 2);
    write_u64_le(h, kSelf);
    write_u64_le(h, 3);
    h.insert(h.end(), flag_runs.begin(), flag_runs.end());
    h.insert(h.end(), dep_len.begin(), dep_len.end());
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };
  // A column of differences without entries: no first value, and no bits after it.
  const std::vector<uint8_t> no_counters = {0, 0}, no_lamports = {0, 0};
  auto both = [&](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> empty_columns = both(no_counters, no_lamports);
  // Flag runs alternate and start with false, so {0, 1} is no false and then one true. In the
  // count columns the group size is zigzag coded: 0x14 is a run of ten equal values, and 5 is -3,
  // a group of three literal values. In the case of one other dependency, the count is 1, the peer
  // index 1 and the counter 5, coded as 10, which gives counter 5 of peer 3.
  struct Case {
    std::string name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> meta;
  } cases[] = {
      {"zero run then a flag", header_of({0, 1}, {2, 0}, empty_columns), {1, 4, 0, 2, 0}},
      {"two zero runs", header_of({0, 0, 1}, {2, 0}, empty_columns), {1, 4, 0, 0}},
      {"long run", header_of({9}, {0x14, 0}, empty_columns), {1, 4, 0, 0x13, 1, 2, 'h', 'i'}},
      {"literal group of counts", header_of({1}, {5, 0, 1, 2}, empty_columns), {1, 4, 0, 3, 1, 'x', 'y'}},
      {"literal group of one other dependency",
       header_of({1}, {1, 1, 2, 1}, both({1, 10, 0}, no_lamports)),
       {1, 4, 0, 1, 0}},
      {"run length too large", header_of({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {2, 0}, empty_columns), {1, 4, 9, 2, 0}},
      {"count group zero", header_of({1}, {0}, empty_columns), {0, 0, 2, 0}},
      {"counters with a head", header_of({1}, {2, 0}, both({1, 6, 0}, no_lamports)), {1, 2, 0, 2, 5}},
      {"bit count past a byte", header_of({1}, {2, 0}, both({0, 9}, no_lamports)), {1, 2, 9, 2, 0}},
      {"lamports with a head", header_of({1}, {2, 0}, both(no_counters, {1, 4, 0})), {1, 2, 0, 2, 2}},
      {"bad column tag", header_of({1}, {2, 0}, both({2, 0}, no_lamports)), {2, 2, 0, 2, 0}},
      {"columns cut", header_of({1}, {2, 0}, {0}), {1, 2}},
      {"bad varint",
       header_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1}, {2, 0}, empty_columns),
       {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1, 0, 2, 0}},
      {"timestamps without a head", header_of({0}, {2, 0}, empty_columns), {0, 0, 2, 0}},
      {"timestamps with bits", header_of({0}, {2, 0}, empty_columns), {1, 4, 3, 0xE0, 2, 0}},
      {"message past the end", header_of({0}, {2, 0}, empty_columns), {1, 4, 0, 2, 5, 'a'}},
  };
  for (const auto& c : cases) {
    // The same bytes are read at counter 0, where a set flag would point before the first counter,
    // and at 5, where it means counter 4. Only agreement of the two readers is asked for, not
    // success.
    for (const BlockRanges& r : {BlockRanges{0, 4, 0, 4, 1}, BlockRanges{5, 4, 7, 4, 1}}) {
      expect_reads_as_general(c.header, c.meta, r, c.name);
    }
  }
}

TEST(BlockEncode, KeysAndContainers) {
  // The empty key is included because a length of zero must still count as an entry.
  std::vector<InternalString> keys = {"name", "a-much-longer-key", ""};
  std::vector<uint8_t> kb;
  encode_keys(keys, kb);
  auto back = decode_keys(kb);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, keys);
  // Empty input is a valid table without keys.
  EXPECT_TRUE(decode_keys({}).ok());
  // A length of 2, then 0xC3, which opens a two-byte character that 0x28 can't complete.
  std::vector<uint8_t> bad_utf8 = {2, 0xC3, 0x28};
  EXPECT_FALSE(decode_keys(bad_utf8).ok());

  std::vector<PeerID> peers = {7, 99};
  std::vector<uint8_t> cb;
  // A row says whether the container is a root, its type code, a peer index, and then a key index
  // for a root or a counter otherwise. The first row names keys[0], the second counter 12 of
  // peers[1], which is 99.
  encode_cids({{true, 0, 0, 0}, {false, 4, 1, 12}}, cb);
  auto cids = decode_cids(cb, peers, keys);
  ASSERT_TRUE(cids.ok());
  ASSERT_EQ(cids->size(), 2u);
  EXPECT_TRUE((*cids)[0] == ContainerID::new_root("name", ContainerType::from_code(0)));
  EXPECT_TRUE((*cids)[1] == ContainerID::new_normal(ID{99, 12}, ContainerType::from_code(4)));
  // Index 3 of three keys and index 2 of two peers are the first ones past the end, so an
  // off-by-one in the bounds check would show here.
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

TEST(BlockEncode, KeysReadBackWhateverTablesCameBefore) {
  // Tables of keys around the inline length and the longest a reader keeps
  // aside; keys of one length share their first, middle and last bytes.
  // Read in random order, they keep replacing what was read before.
  std::vector<std::string> pool;
  for (size_t len : {0, 1, 7, 8, 9, 31, 63, 64, 65, 200}) {
    for (char mid = 'a'; mid <= 'e'; mid++) {
      std::string k(len, 'x');
      // Fills the inside by position alone, so keys of one length come out equal except for the
      // byte set next. The first and last bytes stay 'x'.
      for (size_t i = 1; i + 1 < len; i++) k[i] = static_cast<char>('a' + (i * 7) % 26);
      if (len > 3) k[1] = mid;  // keys of one length differ only there
      pool.push_back(k);
    }
  }
  // A fixed seed gives the same tables on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    std::vector<InternalString> keys;
    // Tables hold zero to five keys, and the same key may come up more than once in one table.
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; i++) keys.emplace_back(pool[rng() % pool.size()]);
    std::vector<uint8_t> bytes;
    encode_keys(keys, bytes);
    // The leftover entry must be gone after decoding, even when the table read is empty.
    std::vector<InternalString> back = {"stale"};
    ASSERT_TRUE(decode_keys_into(bytes, back).ok());
    ASSERT_EQ(back.size(), keys.size()) << "round " << round;
    // Compares the characters themselves, so a key mixed up with a similar one read earlier is
    // caught.
    for (size_t i = 0; i < n; i++) ASSERT_EQ(back[i].as_str(), keys[i].as_str()) << "round " << round;
  }
}

}  // namespace
}  // namespace kelp
