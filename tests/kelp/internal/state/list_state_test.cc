/*
 * Exercises ListState first through its edits (direct inserts and deletes, local ops, applied
 * diffs) and then through its snapshot bytes. Each edit test checks list contents together with
 * what must move along with them: element ids, child container positions, deleted children or
 * event deltas. The snapshot tests share a two-step path: decode_value takes the values off the
 * front of a body, then decode_snapshot joins them with the id table in the remaining bytes.
 * Splitting those steps lets a test pair the values of one body with the id table of another, or
 * with one built by hand. Bad bytes must come back as a DecodeError, while a bad insert index ends
 * the process.
 */
#include "kelp/internal/state/list_state.h"

#include <random>

#include <gtest/gtest.h>

#include "kelp/columnar/rle.h"
#include "kelp/common/compact.h"
#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::bytes;

KelpValue i64(int64_t v) { return KelpValue::from_i64(v); }
// The peer is fixed, so the counter alone tells children apart: two calls with the same counter
// name the same container.
ContainerID child(Counter c) { return ContainerID::new_normal(ID{9, c}, ContainerType::Map); }

KelpValue values_of(const ListState& s) { return s.get_value(); }

KelpValue list_of(std::vector<int64_t> vs) {
  std::vector<KelpValue> out;
  for (int64_t v : vs) out.push_back(i64(v));
  return KelpValue::from_list(std::move(out));
}

std::vector<uint8_t> encode(const ListState& s) {
  std::vector<uint8_t> out;
  s.encode_snapshot(out);
  return out;
}

// Runs both decoding steps and passes on the error of whichever fails, so callers need not know
// which part of the body was refused.
Result<ListState> decode(std::span<const uint8_t> body) {
  auto v = ListState::decode_value(body);
  if (!v) return std::move(v).error();
  return ListState::decode_snapshot(ContainerIdx{}, v->first, v->second);
}

// Element ids in list order.
std::vector<IdFull> ids_of(const ListState& s) {
  std::vector<IdFull> out;
  s.for_each([&](const ListElem& e) { out.push_back(e.id); });
  return out;
}

TEST(ListStateTest, InsertBatchNumbersItsValues) {
  ListState s(ContainerIdx{});
  s.insert(0, i64(0), IdFull{1, 0, 0});
  s.insert(1, i64(1), IdFull{1, 1, 1});
  // One starting id covers the batch: lamport and counter both go up by one per value, so 12, the
  // third value, gets lamport 22 and counter 12. The old element at index 1 moves to index 4 and
  // keeps its id.
  s.insert_batch(1, {i64(10), i64(11), i64(12)}, IdFull{7, 20, 10});
  EXPECT_EQ(values_of(s), list_of({0, 10, 11, 12, 1}));
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(*s.get_id_at(1 + k), (IdFull{7, static_cast<Lamport>(20 + k), static_cast<Counter>(10 + k)}));
  }
  EXPECT_FALSE(s.get_id_at(5).has_value());
  EXPECT_TRUE(s.contains_id(7, 11));
  // The batch used counters 10 to 12, so 13 is the first one past it.
  EXPECT_FALSE(s.contains_id(7, 13));
  // An index equal to the length is a valid append, as the second insert above shows; 7 is beyond
  // the length of 5. The process dies here instead of returning an error, so callers must check
  // positions first.
  EXPECT_DEATH(s.insert(7, i64(0), IdFull{}), "Index 7 out of range. The length is 5");
}

// A negative length deletes towards the front and includes the element at pos: pos 5 with length
// -3 removes indexes 5, 4 and 3. A positive length of 3 at pos 2 removes 2, 3 and 4.
TEST(ListStateTest, LocalDeletesForwardAndBackward) {
  struct Case {
    const char* name;
    int64_t pos, signed_len;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"forward", 2, 3, {0, 1, 5, 6, 7}},
      {"backward", 5, -3, {0, 1, 2, 6, 7}},
      {"one", 7, 1, {0, 1, 2, 3, 4, 5, 6}},
  };
  SharedArena arena;
  for (const Case& c : cases) {
    ListState s(ContainerIdx{});
    for (int64_t i = 0; i < 8; ++i) s.push(i64(i), IdFull{1, static_cast<Lamport>(i), static_cast<Counter>(i)});
    // The span's position picks what is removed, not the id beside it: the id is {1, 0} in each
    // case, yet element 0 stays in the list.
    StoredListOp del(DeleteSpanWithId{ID{1, 0}, DeleteSpan{c.pos, c.signed_len}});
    // The returned vector names deleted child containers, so it is empty for a list of plain
    // integers.
    EXPECT_TRUE(s.apply_local_op(del, IdFull{2, 50, 0}, arena).empty()) << c.name;
    EXPECT_EQ(values_of(s), list_of(c.want)) << c.name;
  }
}

TEST(ListStateTest, ChildContainersFollowEdits) {
  ListState s(ContainerIdx{});
  SharedArena arena;
  for (int64_t i = 0; i < 20; ++i) s.push(i64(i), IdFull{1, static_cast<Lamport>(i), static_cast<Counter>(i)});
  s.insert(10, KelpValue::from_container(child(1)), IdFull{2, 30, 0});
  s.insert(15, KelpValue::from_container(child(2)), IdFull{2, 31, 1});
  EXPECT_EQ(s.get_child_index(child(1)), Index::seq(10));
  EXPECT_EQ(s.get_child_position(child(2)), 15u);
  // Removing four elements in front of the children shifts both down by four, child(1) from 10 to
  // 6 and child(2) from 15 to 11. The lookup by container has to follow such shifts.
  s.delete_range(0, 4, nullptr);
  EXPECT_EQ(s.get_child_index(child(1)), Index::seq(6));
  EXPECT_EQ(s.get_child_containers(), (std::vector<ContainerID>{child(1), child(2)}));

  // Seven elements from index 5 cover indexes 5 to 11, which takes in both children at 6 and 11.
  // Of the 18 elements, 11 stay. The deleted children are reported in list order.
  std::vector<ContainerID> deleted =
      s.apply_local_op(StoredListOp(DeleteSpanWithId{ID{1, 4}, DeleteSpan{5, 7}}), IdFull{3, 40, 0}, arena);
  EXPECT_EQ(deleted, (std::vector<ContainerID>{child(1), child(2)}));
  EXPECT_FALSE(s.contains_child(child(1)));
  EXPECT_FALSE(s.get_child_index(child(2)).has_value());
  EXPECT_EQ(s.len(), 11u);
}

SliceWithId inline_value(KelpValue v, IdFull id) { return SliceWithId{std::move(v), std::nullopt, id}; }

TEST(ListStateTest, AppliedDiffsBecomeEventDeltas) {
  SharedArena arena;
  ListState s(ContainerIdx{});
  for (int64_t i = 0; i < 4; ++i) s.push(i64(i), IdFull{1, static_cast<Lamport>(i), static_cast<Counter>(i)});
  // The delete comes before the insert here, while the expected event below lists the insert
  // first. Both orders give the same list: 2 goes away and 9 takes its place.
  Delta d = Delta().retain(2).del(1).insert(inline_value(i64(9), IdFull{2, 9, 0}));
  StateEventDiff ev = s.apply_diff_and_convert(d, arena);
  EXPECT_EQ(values_of(s), list_of({0, 1, 9, 3}));
  ASSERT_FALSE(ev.empty);
  // This reference points into ev, which is assigned again further down, so it must be read before
  // then.
  const ListEventDiff& le = std::get<ListEventDiff>(ev.diff);
  ListDeltaRope want;
  want.push_retain(2, ListDeltaMeta{});
  ListDeltaKind<KelpValue>::Value nine;
  nine.push(i64(9));
  want.push_insert(std::move(nine), ListDeltaMeta{});
  want.push_delete(1);
  EXPECT_EQ(le.delta, want) << le.delta.debug_string();

  // Twenty values from the arena come in events of 8, 8 and 4.
  std::vector<KelpValue> twenty;
  for (int64_t i = 0; i < 20; ++i) twenty.push_back(i64(100 + i));
  // The values live in the arena and the slice carries only their start and end, so the diff has
  // to be applied with this same arena.
  auto [start, end] = arena.alloc_values(twenty);
  ListState t(ContainerIdx{});
  ev = t.apply_diff_and_convert(Delta().insert(SliceWithId{SliceRange{start, end}, std::nullopt, IdFull{3, 0, 0}}),
                                arena);
  std::vector<size_t> sizes;
  for (const auto& item : std::get<ListEventDiff>(ev.diff).delta.items()) sizes.push_back(item.data_len());
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));
  EXPECT_EQ(t.len(), 20u);
  // The single id {3, 0, 0} on the slice numbers all twenty values, across the event pieces too,
  // so the last one has lamport and counter 19.
  EXPECT_EQ(*t.get_id_at(19), (IdFull{3, 19, 19}));
}

TEST(ListStateTest, EmptyListSnapshotBytes) {
  ListState s(ContainerIdx{});
  // In order: no values, no peers, one field, three columns, and a zero length for each column.
  // The column headers are written even when there are no rows.
  EXPECT_EQ(encode(s), bytes({0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}));
  Result<ListState> back = decode(encode(s));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->is_empty());
}

TEST(ListStateTest, SnapshotsRoundTrip) {
  // A fixed seed gives the same lists on each run, so a failing round number is enough to find the
  // case again.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    ListState s(ContainerIdx{});
    int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // Positions run from 0 up to and including the length, so appends are covered as well as
      // inserts in the middle.
      uint64_t pos = s.len() == 0 ? 0 : rng() % (s.len() + 1);
      PeerID peer = rng() % 3 + 1;
      Counter c = static_cast<Counter>(rng() % 1000);
      // Lamport below the counter too: a negative offset column.
      Lamport l = static_cast<Lamport>(rng() % 2000);
      // The loop index serves as the child's counter, which keeps containers distinct within a
      // round. Element ids are random and may repeat.
      KelpValue v = rng() % 5 == 0 ? KelpValue::from_container(child(static_cast<Counter>(i)))
                                   : i64(static_cast<int64_t>(rng() % 50));
      s.insert(pos, v, IdFull{peer, l, c});
    }
    std::vector<uint8_t> body = encode(s);
    Result<ListState> back = decode(body);
    ASSERT_TRUE(back.ok()) << round;
    EXPECT_EQ(back->get_value(), s.get_value()) << round;
    EXPECT_EQ(ids_of(*back), ids_of(s)) << round;
    EXPECT_EQ(back->get_child_containers(), s.get_child_containers()) << round;
    // Encoding the decoded state must give the same bytes, which also catches differences that the
    // three comparisons above do not look at.
    EXPECT_EQ(encode(*back), body) << round;
  }
}

TEST(ListStateTest, CorruptBodiesAreRefused) {
  ListState s(ContainerIdx{});
  for (int64_t i = 0; i < 3; ++i) s.push(i64(i), IdFull{5, static_cast<Lamport>(i), static_cast<Counter>(i)});
  std::vector<uint8_t> good = encode(s);
  // Every cut is refused, none stops the process.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    Result<ListState> r = decode(cut);
    EXPECT_FALSE(r.ok()) << n;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only when there is
    // one.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << n;
    }
  }

  // Hand-made bodies: 3 values (i64 1, 2, 3 in the compact form 03 xx).
  auto body = [](std::vector<int> peers_and_ids) {
    // The first byte is the value count. Each integer then has a 03 tag and its value doubled, so
    // 1 is 02 and 3 is 06.
    std::vector<uint8_t> out = bytes({0x03, 0x03, 0x02, 0x03, 0x04, 0x03, 0x06});
    for (int b : peers_and_ids) out.push_back(static_cast<uint8_t>(b));
    return out;
  };
  // Shows that the value part decodes by itself, so the refusals below come from the id table that
  // follows it.
  ASSERT_TRUE(ListState::decode_value(body({})).ok());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // One peer (8 bytes of 1), then 01 03 and three columns.
  const std::vector<int> one_peer = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x03};
  auto with = [&](std::vector<int> cols) {
    std::vector<int> all = one_peer;
    all.insert(all.end(), cols.begin(), cols.end());
    return body(all);
  };
  std::vector<uint8_t> empty_cols = with({0x00, 0x00, 0x00});
  // Each case breaks one rule of the id table. A peer count of 9 needs 72 bytes but two follow; a
  // column length of 5 has a single byte behind it; three empty columns give no ids for three
  // values.
  const Case cases[] = {
      {"no id rows for three values", empty_cols},
      {"peer table past the end", body({0x09, 1, 2})},
      {"two columns", body({0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x00})},
      {"no fields", body({0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x00, 0x00, 0x00})},
      {"column past the end", with({0x05, 0x00})},
  };
  for (const Case& c : cases) {
    Result<ListState> r = decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError) << c.name;
  }

  // A value count far beyond the bytes reserves nothing and fails.
  EXPECT_FALSE(ListState::decode_value(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03})).ok());
}

TEST(ListStateTest, LongRunsOfIdsAreNotExpanded) {
  // One value, but id columns holding a run of sixteen million rows in a
  // few bytes: refused without building the rows.
  ListState one(ContainerIdx{});
  one.push(i64(1), IdFull{5, 0, 0});
  std::vector<uint8_t> body = encode(one);
  auto v = ListState::decode_value(body);
  ASSERT_TRUE(v.ok());
  std::vector<uint8_t> rest = bytes({0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x03});
  // A run of zero deltas: the count doubled (a run, not literals), then 0.
  std::vector<uint8_t> run;
  // The header is 32000000, four bytes in this encoding, so each column takes five bytes to claim
  // sixteen million rows. Sizing anything by the claimed count would let a tiny body demand a huge
  // amount of memory.
  write_uleb128(run, uint64_t{16000000} << 1);
  run.push_back(0x00);
  for (int col = 0; col < 3; ++col) {
    write_uleb128(rest, run.size());
    rest.insert(rest.end(), run.begin(), run.end());
  }
  Result<ListState> r = ListState::decode_snapshot(ContainerIdx{}, v->first, rest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
}

TEST(ListStateTest, UncommonIdColumnsReadAsTheCommonOnes) {
  // Two values with ids {5, 0, 0} and {5, 1, 1}; the id columns (peer index,
  // counter, lamport minus counter) written by hand, in the form the encoder
  // writes and in longer ones the general decoder also takes.
  ListState two(ContainerIdx{});
  two.push(i64(1), IdFull{5, 0, 0});
  two.push(i64(2), IdFull{5, 1, 1});
  std::vector<uint8_t> body = encode(two);
  auto v = ListState::decode_value(body);
  ASSERT_TRUE(v.ok());
  const std::vector<IdFull> want = ids_of(two);
  struct Case {
    const char* name;
    // An even header is a run of half that many equal values; 03 introduces two literals. Counters
    // are stored as signed deltas, so 00 02 means +0, +1 and gives 0 and 1. The run past the cap
    // claims 16777217 rows, but the other columns end after two, so it is accepted. In the failing
    // case the first delta is 2147483647 and the next +1 leaves the i32 range.
    std::vector<uint8_t> peers, counters, lamports;
    bool decodes;
  } cases[] = {
      {"as encoded", {0x04, 0x00}, {0x03, 0x00, 0x02}, {0x04, 0x00}, true},
      {"ten-byte header",
       {0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       {0x03, 0x00, 0x02},
       {0x04, 0x00},
       true},
      {"ten-byte value",
       {0x04, 0x00},
       {0x03, 0x00, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       {0x04, 0x00},
       true},
      {"unreadable trailing byte", {0x04, 0x00}, {0x03, 0x00, 0x02}, {0x04, 0x00, 0x80}, true},
      // More rows than one decode may hold, but only three are read.
      {"run past the decode cap", {0x82, 0x80, 0x80, 0x10, 0x00}, {0x03, 0x00, 0x02}, {0x04, 0x00}, true},
      {"counter past i32", {0x04, 0x00}, {0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x02}, {0x04, 0x00}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rest = bytes({0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x03});
    for (const std::vector<uint8_t>* col : {&c.peers, &c.counters, &c.lamports}) {
      write_uleb128(rest, col->size());
      rest.insert(rest.end(), col->begin(), col->end());
    }
    ::testing::internal::CaptureStderr();
    Result<ListState> r = ListState::decode_snapshot(ContainerIdx{}, v->first, rest);
    // The detail of a column failure goes to stderr, while the returned error only says that a
    // column does not decode. The capture therefore has to surround the decode call, and accepted
    // columns must print nothing.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.ok(), c.decodes) << c.name;
    if (r.ok()) {
      EXPECT_EQ(ids_of(*r), want) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(r.error().to_string(), "Decode error: (Decode list ids failed: column does not decode)") << c.name;
      EXPECT_EQ(err, "Column Deserialize Error: RleDecodeError(\"2147483648 cannot be safely converted from i128\")\n")
          << c.name;
    }
  }
}

TEST(ListStateTest, FlippedBytesNeverStop) {
  ListState s(ContainerIdx{});
  for (int64_t i = 0; i < 12; ++i) {
    // Every third element is a child container and the peers alternate, so flips can land in
    // container ids and a two-peer table as well as in plain integers.
    s.push(i % 3 ? i64(i) : KelpValue::from_container(child(static_cast<Counter>(i))),
           IdFull{static_cast<PeerID>(i % 2 + 1), static_cast<Lamport>(i * 3), static_cast<Counter>(i)});
  }
  std::vector<uint8_t> good = encode(s);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> b = good;
    int flips = static_cast<int>(rng() % 3) + 1;
    // The mask is 1 to 255, never 0, so each flip changes its byte, though two flips on one byte
    // can cancel out. Success and failure are both accepted; a crash would fail the test.
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(rng() % 255 + 1);
    Result<ListState> r = decode(b);
    if (r.ok()) {
      // Whatever decodes is a whole state: it encodes and decodes again.
      EXPECT_TRUE(decode(encode(*r)).ok()) << round;
    }
  }
}

TEST(ListStateTest, ShortIdRowsAndBadPeerIndexesAreRefused) {
  ListState two(ContainerIdx{});
  two.push(i64(1), IdFull{5, 0, 0});
  two.push(i64(2), IdFull{6, 1, 1});
  ListState one(ContainerIdx{});
  one.push(i64(1), IdFull{5, 0, 0});
  // The values of `two` with the id table of `one`: one row for two values.
  std::vector<uint8_t> a = encode(two), b = encode(one);
  auto va = ListState::decode_value(a);
  auto vb = ListState::decode_value(b);
  ASSERT_TRUE(va.ok() && vb.ok());
  // The row count must match the value count exactly. This call has one row for two values, and
  // the swapped call below has two rows for one value.
  Result<ListState> r = ListState::decode_snapshot(ContainerIdx{}, va->first, vb->second);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
  // More rows than values is refused too.
  r = ListState::decode_snapshot(ContainerIdx{}, vb->first, va->second);
  ASSERT_FALSE(r.ok());

  // Peer index 1 with a one-peer table.
  ListState p1(ContainerIdx{});
  p1.push(i64(1), IdFull{5, 0, 0});
  p1.push(i64(1), IdFull{6, 0, 0});
  std::vector<uint8_t> two_peers = encode(p1);
  auto v2 = ListState::decode_value(two_peers);
  ASSERT_TRUE(v2.ok());
  // Replace the peer table (2 peers) by one peer: peer index 1 is then out
  // of range.
  std::vector<uint8_t> rest(v2->second.begin(), v2->second.end());
  ASSERT_EQ(rest[0], 0x02);
  // Byte 0 is the peer count and each peer takes eight bytes, so 1 to 8 hold the first peer and 9
  // to 16 the second. Erase the second and lower the count together, or the columns after the
  // table would be read from the wrong offset and the test would fail for another reason.
  rest.erase(rest.begin() + 9, rest.begin() + 17);
  rest[0] = 0x01;
  r = ListState::decode_snapshot(ContainerIdx{}, v2->first, rest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::DecodeError);
}

}  // namespace
}  // namespace kelp
