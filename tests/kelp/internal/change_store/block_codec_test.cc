/*
 * Checks that a block of one peer's changes survives encoding and decoding, and that damaged bytes
 * are refused or still give valid changes. Sample changes are built through the shared fixture,
 * encoded against its arena, decoded into the same arena and compared as text. Further tests look
 * at single sections of the envelope, at encoding on a thread that has encoded other blocks
 * before, and at a header whose change lengths disagree with the ops.
 */
#include "kelp/internal/change_store/block_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/op/tree_op.h"
#include "tests/kelp/internal/change_store/change_fixture.h"

namespace kelp {
namespace {

using Fixture = testing::ChangeFixture;
// A block holds changes of a single peer, so every change built here is authored by this one.
constexpr PeerID kPeer = Fixture::kPeer;

// Fixes the author; the caller must choose counters that follow on from the change before, since a
// block covers one unbroken counter range.
Change make_change(Counter counter, Lamport lamport, std::vector<ID> deps, int64_t ts, std::optional<std::string> msg,
                   std::vector<Op> ops) {
  return Fixture::change(kPeer, counter, lamport, std::move(deps), ts, std::move(msg), std::move(ops));
}

// Ops by what they hold: inserted values and text are compared by content,
// since decoding copies them to fresh places in the arena.
std::string describe_op(const SharedArena& arena, const Op& op) {
  // Only inserts need special care: a slice's place in the arena differs after decoding, so the
  // values or the text it points at are printed instead.
  if (const StoredListOp* l = op.content.as_list()) {
    if (auto* ins = l->get<StoredListOp::Insert>()) {
      std::string s = "Insert at " + std::to_string(ins->pos) + ":";
      for (const KelpValue& v : arena.get_values(ins->slice.start, ins->slice.end)) s += " " + v.debug_string();
      return s;
    }
    if (auto* t = l->get<StoredListOp::InsertText>()) {
      return "InsertText " + std::string(t->slice.as_str()) + " len " + std::to_string(t->unicode_len) + " at " +
             std::to_string(t->pos);
    }
  }
  // The other kinds hold no arena slice, so their own debug text can be compared directly.
  return op.content.debug_string();
}

// Prints the whole change into one string, so one comparison covers id, Lamport, timestamp,
// dependencies, message and ops. A missing message prints as "-" and therefore differs from an
// empty one.
std::string describe(const SharedArena& arena, const Change& c) {
  std::string s = std::to_string(c.id.counter) + "@" + std::to_string(c.id.peer) + " l" + std::to_string(c.lamport) +
                  " t" + std::to_string(c.timestamp) + " deps " + c.deps.debug_string() + " msg " +
                  (c.commit_msg ? *c.commit_msg : std::string("-"));
  for (const Op& op : c.ops)
    s += "\n  " + std::to_string(op.counter) + " " + op.container.to_string() + " " + describe_op(arena, op);
  return s;
}

// Four changes covering counters 0 to 21 without a gap: 0-2, 3-12, 13-17 and 18-21. Lamports
// follow on from 10 to 22 and then jump to 40, so the encoding can't derive them from the counters
// alone.
std::vector<Change> every_op_kind(Fixture& f) {
  std::vector<Change> cs;
  cs.push_back(make_change(0, 10, {ID{5, 3}}, 1000, "first",
                           {f.map_set(0, "title", KelpValue::from_text("hello")), f.map_set(1, "gone", std::nullopt),
                            f.map_set(2, "n", KelpValue::from_i64(-7))}));
  // Atoms, not ops, advance the counter: two list values take 3 and 4, the delete takes 5, the
  // five characters of the text take 6 to 10 though they are six bytes, and the backward delete of
  // two takes 11 and 12.
  cs.push_back(make_change(
      3, 13, {ID{kPeer, 2}}, 1000, std::nullopt,
      {f.list_insert(3, f.list, {KelpValue::from_i64(1), KelpValue::from_text("x")}, 0),
       f.del(5, f.list, ID{9, 2}, 1, 1), f.text_insert(6, "héllo", 0), f.del(11, f.text, ID{kPeer, 7}, 3, -2)}));
  // The insert at counter 13 has Lamport 40, so the element it makes is the {kPeer, 40} that the
  // move and the set name.
  cs.push_back(make_change(
      13, 40, {ID{kPeer, 12}, ID{7, 0}}, 2000, "",
      {f.list_insert(13, f.mlist, {KelpValue::from_bool(true)}, 0),
       Op(14, f.mlist, OpContent(StoredListOp(StoredListOp::Move{0, IdLp{kPeer, 40}, 1}))),
       Op(15, f.mlist, OpContent(StoredListOp(StoredListOp::Set{IdLp{kPeer, 40}, KelpValue::from_double(2.5)}))),
       Op(16, f.text, OpContent(StoredListOp(StoredListOp::StyleStart{0, 3, "bold", KelpValue::from_bool(true), 1}))),
       Op(17, f.text, OpContent(StoredListOp(StoredListOp::StyleEnd{})))}));
  // A create's target carries the id of the op itself, so nodes 18 and 19 match the counters of
  // their ops.
  cs.push_back(make_change(18, 45, {ID{kPeer, 17}}, 2000, std::nullopt,
                           {f.tree_op(18, TreeOp::Create, TreeID{kPeer, 18}, std::nullopt, {0x80}),
                            f.tree_op(19, TreeOp::Create, TreeID{kPeer, 19}, TreeID{kPeer, 18}, {0x80, 0x10}),
                            f.tree_op(20, TreeOp::Move, TreeID{kPeer, 19}, std::nullopt, {0x80}),
                            f.tree_op(21, TreeOp::Delete, TreeID{kPeer, 18}, std::nullopt, {})}));
  return cs;
}

TEST(BlockCodec, EveryOpKindRoundTrips) {
  Fixture f;
  std::vector<Change> in = every_op_kind(f);
  std::vector<uint8_t> bytes = encode_block(in, f.arena);
  auto out = decode_block(bytes, f.arena);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The loops below index both vectors by the same i, so the sizes have to agree first.
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); i++) {
    Change want = in[i];
    if (want.commit_msg && want.commit_msg->empty()) want.commit_msg = nullptr;  // "" reads as none
    EXPECT_EQ(describe(f.arena, (*out)[i]), describe(f.arena, want));
  }
  // Header-only, range and full decode agree.
  auto h = decode_block_header(bytes);
  ASSERT_TRUE(h.ok());
  auto r = decode_block_range(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->counter_start, 0);
  // Ends are exclusive: the last change has four atoms from counter 18 and Lamport 45, so the
  // ranges end at 22 and 49.
  EXPECT_EQ(r->counter_end, in.back().ctr_end());
  EXPECT_EQ(r->lamport_start, 10u);
  EXPECT_EQ(r->lamport_end, in.back().lamport + in.back().atom_len());
  ASSERT_EQ(h->n_changes, in.size());
  for (size_t i = 0; i < in.size(); i++) {
    EXPECT_EQ(h->counters[i], (*out)[i].id.counter);
    EXPECT_EQ(h->lamports[i], (*out)[i].lamport);
    EXPECT_TRUE(h->deps[i] == (*out)[i].deps);
  }
  // Handing in the header decoded above must not change the result. The third change is compared
  // because it has two dependencies, one on its own peer and one on another.
  auto with_header = decode_block(bytes, f.arena, &*h);
  ASSERT_TRUE(with_header.ok());
  EXPECT_EQ(describe(f.arena, (*with_header)[2]), describe(f.arena, (*out)[2]));
  // The tree delete put the deleted-root peer into the peer table.
  EXPECT_NE(std::find(h->peers.begin(), h->peers.end(), kDeletedTreeRoot.peer), h->peers.end());
}

TEST(BlockCodec, EmptySectionsAndSharedTables) {
  Fixture f;
  // A single map op needs neither tree positions nor delete targets, so those two sections come
  // out empty.
  std::vector<Change> in = {make_change(0, 0, {}, 0, std::nullopt, {f.map_set(0, "tasks", KelpValue::from_i64(1))})};
  std::vector<uint8_t> bytes = encode_block(in, f.arena);
  auto env = parse_encoded_block(bytes);
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->positions.empty());
  EXPECT_TRUE(env->delete_id_starts.empty());
  // The root name "tasks" and the map key "tasks" share one key entry.
  auto keys = decode_keys(env->keys);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 1u);
}

// A thread's encodes share their tables: a block encodes to the same bytes
// whatever blocks the thread encoded before it (one with more keys, peers
// and containers than a few, whose tables outgrow a plain scan, included),
// and appended behind its length as a fresh thread encodes it alone.
TEST(BlockCodec, EncodingDependsOnNothingEncodedBefore) {
  Fixture f;
  std::vector<Op> many_keys;
  std::vector<ID> many_deps;
  // Counters 0 to 11 use twelve different keys, and the change depends on twelve other peers, 100
  // to 111.
  for (int i = 0; i < 12; i++) {
    many_keys.push_back(f.map_set(i, ("k" + std::to_string(i)).c_str(), KelpValue::from_i64(i)));
    many_deps.push_back(ID{static_cast<PeerID>(100 + i), i});
  }
  // Counters 12 to 21 each write to a container of their own under the known key "k0", which grows
  // the container table without adding keys.
  for (int i = 0; i < 10; i++) {
    ContainerIdx c = f.arena.register_container(ContainerID::new_normal(ID{7, i}, ContainerType::Map));
    many_keys.push_back(Op(12 + i, c, OpContent(MapOpContent{"k0", KelpValue::from_bool(true)})));
  }
  std::vector<Change> wide = {make_change(0, 0, many_deps, 5, "wide", std::move(many_keys))};
  std::vector<Change> kinds = every_op_kind(f);
  std::vector<Change> small = {make_change(0, 0, {}, 0, std::nullopt, {f.map_set(0, "n", KelpValue::from_i64(1))})};
  struct Case {
    const char* name;
    std::vector<const std::vector<Change>*> order;
  } cases[] = {
      {"wide then small", {&wide, &small}},
      {"every kind then small", {&kinds, &small}},
      {"small then wide then every kind", {&small, &wide, &kinds}},
  };
  // Encodes on a new thread, whose tables hold nothing yet, to get the reference bytes. The join
  // makes the result complete before it is read and keeps the arena from being used by two threads
  // at once.
  auto alone = [&](const std::vector<Change>& block) {
    std::vector<uint8_t> bytes;
    std::thread([&] { bytes = encode_block(block, f.arena); }).join();
    return bytes;
  };
  for (const Case& c : cases) {
    for (const std::vector<Change>* block : c.order) {
      std::vector<uint8_t> want = alone(*block);
      EXPECT_EQ(encode_block(*block, f.arena), want) << c.name;
      // The leading byte stands for output already in the buffer: appending must keep it and put
      // the length and the block after it.
      std::vector<uint8_t> appended = {0xEE}, expected = {0xEE};
      append_encoded_block(*block, f.arena, appended);
      write_len_bytes(expected, want);
      EXPECT_EQ(appended, expected) << c.name;
    }
  }
}

TEST(BlockCodec, FlippedBytesNeverCrash) {
  Fixture f;
  std::vector<uint8_t> good = encode_block(every_op_kind(f), f.arena);
  size_t failures = 0;
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<uint8_t> bad = good;
    // Flips four bits of one byte. The result may still decode to other content, and in that case
    // each change must pass check_change.
    bad[i] ^= 0xA5;
    auto r = decode_block(bad, f.arena);
    failures += !r.ok();
    if (r.ok()) {
      for (const Change& c : *r) ASSERT_TRUE(check_change(c).ok());
    }
  }
  EXPECT_GT(failures, good.size() / 2);
  // Truncations always fail.
  for (size_t n = 0; n < good.size(); n += 7) {
    EXPECT_FALSE(decode_block(std::span<const uint8_t>(good.data(), n), f.arena).ok()) << n;
  }
}

TEST(BlockCodec, ChangesMustEndOnOpBoundaries) {
  Fixture f;
  // Two changes of 2 and 3 atoms; the header is rewritten to claim 1 and 4,
  // which cuts the first change's list insert in two.
  std::vector<Change> in = {
      make_change(0, 0, {}, 0, std::nullopt,
                  {f.list_insert(0, f.list, {KelpValue::from_i64(1), KelpValue::from_i64(2)}, 0)}),
      make_change(2, 2, {ID{kPeer, 1}}, 9999, std::nullopt,
                  {f.map_set(2, "a", KelpValue::from_i64(3)), f.map_set(3, "b", std::nullopt),
                   f.map_set(4, "c", std::nullopt)})};
  std::vector<uint8_t> bytes = encode_block(in, f.arena);
  // Shows that the block is good before the edit, so the failure below comes from the changed
  // length.
  ASSERT_TRUE(decode_block(bytes, f.arena).ok());
  auto env = *parse_encoded_block(bytes);
  // The parsed sections are views into bytes, so the header is copied before it is edited. The
  // copy has to live until the envelope is written, because env then points at it.
  std::vector<uint8_t> header(env.header.begin(), env.header.end());
  // Layout: peer count, peers (8 bytes each), then the first change length.
  size_t at = 1 + 8 * header[0];
  ASSERT_EQ(header[at], 2);
  // The last change's length isn't stored but follows from the block's total. With 5 atoms in all,
  // writing 1 for the first change leaves 4 for the second.
  header[at] = 1;
  env.header = header;
  std::vector<uint8_t> out;
  write_encoded_block(env, out);
  auto r = decode_block(out, f.arena);
  ASSERT_FALSE(r.ok());
}

}  // namespace
}  // namespace kelp
