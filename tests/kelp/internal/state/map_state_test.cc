/*
 * Exercises MapState, a sorted map whose entries hold an optional value with the lamport and peer
 * of its writer; an entry without a value is a tombstone. The first tests write and read states in
 * memory: which write wins, key order, deletes and child containers. The later ones go through the
 * stored body: live entries, tombstone keys, a peer table, then one identity (peer index, lamport)
 * per distinct key in key order. Bodies are read in two steps, in one pass or by a visitor, and
 * merged with new writes, and these paths are held against each other. Tests share helpers but no
 * state.
 */
#include "kelp/internal/state/map_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/kelp/internal/state/test_util.h"

namespace kelp {
namespace {

using test::bytes;

// Makes a live entry only, with lamport before peer, the order in which entries are ranked.
// Tombstones are spelled out below as a MapValue holding std::nullopt.
MapValue mv(int64_t v, Lamport lamp, PeerID peer) { return MapValue{KelpValue::from_i64(v), lamp, peer}; }

// Lamports rank first and peers only break ties, so arrival order must not matter. Lamport 5 from
// peers 1 and 2 leaves peer 2 whichever comes first, while lamport 6 from peer 1 beats lamport 5
// from peer 2.
TEST(MapStateTest, LastWriterWinsByLamportThenPeer) {
  struct Case {
    const char* name;
    std::vector<MapValue> writes;  // imported in this order
    PeerID winner;
  };
  const Case cases[] = {
      {"equal lamport, peer 1 then 2", {mv(1, 5, 1), mv(2, 5, 2)}, 2},
      {"equal lamport, peer 2 then 1", {mv(2, 5, 2), mv(1, 5, 1)}, 2},
      {"lower lamport loses after", {mv(2, 5, 2), mv(9, 4, 9)}, 2},
      {"lower lamport loses before", {mv(9, 4, 9), mv(1, 5, 1)}, 1},
      {"higher lamport beats higher peer", {mv(1, 6, 1), mv(2, 5, 2)}, 1},
  };
  for (const Case& c : cases) {
    MapState s(ContainerIdx{});
    for (const MapValue& w : c.writes) s.apply_update("k", w, MapApplyRule::LastWriterWins, false);
    // Fatal, because the next line reads through the pointer. A failure here also ends the loop,
    // so the remaining cases are not run.
    ASSERT_NE(s.get("k"), nullptr) << c.name;
    EXPECT_EQ(s.get("k")->peer, c.winner) << c.name;
  }
}

TEST(MapStateTest, ApplyReportsWritesAndSkips) {
  MapState s(ContainerIdx{});
  EXPECT_TRUE(s.apply_update("k", mv(1, 5, 2), MapApplyRule::LastWriterWins, false));
  // An equal entry is applied again and reported; a smaller one is skipped.
  EXPECT_TRUE(s.apply_update("k", mv(1, 5, 2), MapApplyRule::LastWriterWins, false));
  // Lamport 4 is below the held 5, so the higher peer 9 does not help. The held entry stays, which
  // gives the overwrite below something newer to replace.
  EXPECT_FALSE(s.apply_update("k", mv(3, 4, 9), MapApplyRule::LastWriterWins, false));
  // Checkout takes what it is given and may remove a key outright.
  EXPECT_TRUE(s.apply_update("k", mv(3, 4, 9), MapApplyRule::Overwrite, true));
  // The very entry refused under LastWriterWins is now the one held, although its lamport is the
  // lower.
  EXPECT_EQ(s.get("k")->peer, 9u);
  // Passing no entry at all is not the same as writing a tombstone: the key itself goes. The call
  // still reports a write, so the result is set while the entry inside it is not.
  auto w = s.apply_update("k", std::nullopt, MapApplyRule::Overwrite, true);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->entry);
  // No key is left, so the state is empty. A tombstone would give size 0 too, but not an empty
  // state, which is why both are checked.
  EXPECT_TRUE(s.is_state_empty());
  EXPECT_EQ(s.size(), 0u);
}

TEST(MapStateTest, KeysInUnsignedByteOrder) {
  MapState s(ContainerIdx{});
  // The last key in the expected order starts with byte 0xC3, which is 195 unsigned and so comes
  // after 'z' (122). Compared as signed chars it would be negative and come first.
  for (const char* k : {"b", "\xc3\xa9", "ab", "z", "a"}) s.insert(k, mv(1, 1, 1));
  std::vector<std::string> keys;
  for (const auto& [k, e] : s.entries()) keys.push_back(k.to_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "z", "\xc3\xa9"}));
}

// Short keys are compared by their inline words, long ones by text: mixed,
// zero bytes and prefixes at the 7/8 byte edge keep plain byte order, and
// every key is found again.
TEST(MapStateTest, KeyOrderAcrossShortAndLongKeys) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes that a plain literal would be cut at. "abcdefg" has 7 bytes;
  // with a zero byte, 'g' or 'h' added it has 8, and those three differ only in the last byte.
  // Keep the keys distinct: a repeated one would be held once and no longer match the sorted list.
  const std::vector<std::string> keys = {
      "", "\0"s, "\0\0"s, "a", "a\0"s, "a\0b"s, "ab", "abcdefg", "abcdefg\0"s, "abcdefgh", "abcdefgg",
      "abcdefh", "\x7f", "\x80", "\xff\xff", "\xff", "b", "ba", "b0123456789", "\xc3\xa9",
  };
  MapState s(ContainerIdx{});
  // Each value is the key's place in the list, so the lookups below show that the right entry was
  // found and not merely some entry.
  for (size_t i = 0; i < keys.size(); ++i) s.insert(keys[i], mv(static_cast<int64_t>(i), 1, 1));
  std::vector<std::string> want = keys;
  // std::string compares its chars as unsigned bytes, so a plain sort is a reference for the key
  // order that does not depend on MapState.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& [k, e] : s.entries()) got.push_back(k.to_string());
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < keys.size(); ++i) {
    const MapValue* e = s.get(keys[i]);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(*e->value, KelpValue::from_i64(static_cast<int64_t>(i))) << i;
  }
  // Absent keys right beside held ones: this differs from "abcdefgh" in its last byte, and the
  // next extends "a\0" by one more zero byte. A comparison that ignored length or the last byte
  // would find a neighbour.
  EXPECT_EQ(s.get("abcdefgi"), nullptr);
  EXPECT_EQ(s.get("a\0\0"s), nullptr);
}

// An edit reads its key, then writes it: the write lands on the key it
// names whatever was read before, in the state it is made on.
TEST(MapStateTest, WriteAfterReadTakesItsOwnKey) {
  struct Case {
    const char* name;
    const char* read;  // read just before the write of "k"
    bool remove_read;  // the key read is removed in between
    bool on_copy;      // the write goes to a copy made after the read
  };
  const Case cases[] = {
      {"same key", "k", false, false},
      {"other key", "j", false, false},
      {"other long key", "jjjjjjjjjj", false, false},
      {"same key removed in between", "k", true, false},
      {"other key removed in between", "j", true, false},
      {"same key, write to a copy", "k", false, true},
  };
  for (const Case& c : cases) {
    MapState s(ContainerIdx{});
    for (const char* k : {"j", "jjjjjjjjjj", "k", "l"}) s.insert(k, mv(1, 1, 1));
    // The order of steps is the point of the test: read, perhaps remove, copy, then write. A place
    // remembered from this read may no longer fit the key or the state by the time of the write.
    ASSERT_NE(s.get(c.read), nullptr) << c.name;
    if (c.remove_read) s.remove(InternalString(c.read));
    // Copied in every case, so the copy starts with the same read and removal behind it; only the
    // last case writes to it.
    MapState copy = s;
    MapState& target = c.on_copy ? copy : s;
    // Lamport 5 is above the 1 of every entry inserted, so the write is the newest on "k" in each
    // case.
    target.apply_local_op("k", KelpValue::from_i64(9), IdFull{2, 5, 0});
    ASSERT_NE(target.get("k"), nullptr) << c.name;
    EXPECT_EQ(*target.get("k")->value, KelpValue::from_i64(9)) << c.name;
    // The state copied from must still hold the old value: a write to the copy may not reach
    // entries of the original.
    if (c.on_copy) EXPECT_EQ(*s.get("k")->value, KelpValue::from_i64(1)) << c.name;
    // A write landing on the wrong key would show here as a 9 in place of a 1, or as a removed key
    // that came back.
    for (const char* k : {"j", "jjjjjjjjjj", "l"}) {
      if (c.remove_read && std::string(k) == c.read) {
        EXPECT_EQ(target.get(k), nullptr) << c.name;
      } else {
        ASSERT_NE(target.get(k), nullptr) << c.name << " " << k;
        EXPECT_EQ(*target.get(k)->value, KelpValue::from_i64(1)) << c.name << " " << k;
      }
    }
    // Four keys go in. Removing "j" leaves 3, and writing "k" adds none; removing "k" itself is
    // made good by the write, so the count is 4 again.
    EXPECT_EQ(target.size(), c.remove_read && std::string(c.read) != "k" ? 3u : 4u) << c.name;
  }
}

TEST(MapStateTest, ChildIndexAndDeletedContainers) {
  ContainerID child = test::normal_map(7, 1);
  MapState s(ContainerIdx{});
  // Writes one key, "c", with rising lamports, and returns the child containers that the write
  // deleted.
  auto set = [&](KelpValue v, Lamport l) { return s.apply_local_op("c", std::move(v), IdFull{7, l, 0}); };
  EXPECT_TRUE(set(KelpValue::from_container(child), 1).empty());
  // The child is found by its id and leads back to the key that holds it, so this lookup must
  // follow each change of the entry.
  EXPECT_EQ(s.get_child_index(child), Index::key("c"));
  // The same child again keeps its entry, and nothing was deleted.
  EXPECT_TRUE(set(KelpValue::from_container(child), 2).empty());
  EXPECT_TRUE(s.contains_child(child));
  // A plain value replaces it: the child is reported deleted.
  EXPECT_EQ(set(KelpValue::from_i64(1), 3), std::vector<ContainerID>{child});
  EXPECT_FALSE(s.contains_child(child));
  // A delete keeps a tombstone: not live, still a key.
  EXPECT_TRUE(s.apply_local_op("c", std::nullopt, IdFull{7, 4, 0}).empty());
  // size() counts live entries only, whereas is_state_empty() also looks at tombstones. The value
  // given to readers leaves the tombstone out.
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.is_state_empty());
  EXPECT_TRUE(s.get_value().as_map().empty());
}

// Records what a visit hands over, as owned values.
struct EntryLog : ContainerValueVisitor {
  // Kept as a list and not a map, so that the order of the visit and any repeated key stay visible
  // to the tests.
  std::vector<std::pair<std::string, KelpValue>> entries;
  bool begin(const ContainerID&) override { return true; }
  void entry(std::string_view key, const ValueView& value) override {
    entries.emplace_back(std::string(key), value.to_value());
  }
  void end() override {}
};

// The two-step read: decode_value takes the live entries off the front, and decode_snapshot turns
// its two results into a state. Pass only bodies that are expected to decode, as the checks here
// do not stop the function. MapState::decode_body is the separate one-pass read compared with this
// one.
MapState decode_body(std::span<const uint8_t> body) {
  auto v = MapState::decode_value(body);
  EXPECT_TRUE(v.ok());
  auto s = MapState::decode_snapshot(ContainerIdx{}, v->first, v->second);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return std::move(*s);
}

TEST(MapStateTest, SnapshotBytesByHand) {
  // Live x (peer 7, lamport 1) and z (peer 7, lamport 3), tombstone y
  // (peer 3, lamport 2).
  std::vector<uint8_t> body =
      bytes({0x02, 0x01, 'x',  0x03, 0x02, 0x01, 'z', 0x04, 0x01, 'a',                       // live
             0x01, 0x01, 'y',                                                                // tombstones
             0x02, 7,    0,    0,    0,    0,    0,   0,    0,    3,   0, 0, 0, 0, 0, 0, 0,  // peers
             0x00, 0x01, 0x01, 0x02, 0x00, 0x03});                                           // identities
  // The identities pair up with the keys in merged order x, y, z, not live keys first. (0, 1)
  // gives x peer 7 and lamport 1, (1, 2) gives the tombstone y peer 3 and lamport 2, and (0, 3)
  // gives z peer 7 and lamport 3.
  MapState s = decode_body(body);
  ASSERT_EQ(s.entries().size(), 3u);
  EXPECT_EQ(*s.get("x"), mv(1, 1, 7));
  EXPECT_EQ(*s.get("y"), (MapValue{std::nullopt, 2, 3}));
  EXPECT_EQ(*s.get("z"), (MapValue{KelpValue::from_text("a"), 3, 7}));
  EXPECT_EQ(s.size(), 2u);
  std::vector<uint8_t> again;
  s.encode_snapshot(again);
  // Writing back must give the same bytes, which also pins the peer table: 7 comes before 3
  // because x uses it first.
  EXPECT_EQ(again, body);

  // Three zero counts, for live entries, tombstones and peers. With no keys there are no
  // identities, so nothing follows them.
  std::vector<uint8_t> empty;
  MapState(ContainerIdx{}).encode_snapshot(empty);
  EXPECT_EQ(empty, bytes({0, 0, 0}));
}

// Takes the widest peer, 2^64 - 1, and the widest lamport, 2^32 - 1, through a body, along with a
// child container, a double and a tombstone.
TEST(MapStateTest, RoundTripTwoPeersAndTombstones) {
  MapState s(ContainerIdx{});
  s.insert("title", MapValue{KelpValue::from_text("write tests"), 4, 0xFFFFFFFFFFFFFFFFull});
  s.insert("labels", MapValue{KelpValue::from_container(test::normal_map(1, 2)), 2, 1});
  s.insert("gone", MapValue{std::nullopt, 9, 1});
  s.insert("ab", MapValue{KelpValue::from_double(0.5), 0xFFFFFFFFu, 2});
  std::vector<uint8_t> body;
  s.encode_snapshot(body);
  MapState d = decode_body(body);
  EXPECT_EQ(d.entries(), s.entries());
  EXPECT_EQ(d.size(), 3u);
  // The body has no list of children, so decoding has to rebuild the child lookup from the values
  // it reads.
  EXPECT_TRUE(d.contains_child(test::normal_map(1, 2)));
}

TEST(MapStateTest, CorruptBodiesAreErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    // Null where only the kind of error is fixed and not its text.
    const char* error;
  };
  // Each body breaks one thing. For a peer index out of range, the table holds one peer, so index
  // 0 is the only valid one and the identity names 1. For the second missing identity, "a" takes
  // the only pair, and the tombstone "b" finds none.
  const Case cases[] = {
      {"empty", {}, "Decode map value failed"},
      {"live key cut short", bytes({0x01, 0x05, 'a'}), "Decode map value failed"},
      {"live value missing", bytes({0x01, 0x01, 'a'}), "Decode map value failed"},
      {"no tombstone count", bytes({0x00}), "Decode map keys_with_none_value failed"},
      {"tombstone cut short", bytes({0x00, 0x02, 0x01, 'a'}), "Decode map keys_with_none_value failed"},
      {"peer table past the end", bytes({0x00, 0x01, 0x01, 'a', 0x01, 7}), nullptr},
      {"peer index out of range", bytes({0x00, 0x01, 0x01, 'a', 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01}), nullptr},
      {"identity missing", bytes({0x00, 0x01, 0x01, 'a', 0x00}), nullptr},
      {"lamport missing", bytes({0x00, 0x01, 0x01, 'a', 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x00}), nullptr},
      {"second identity missing",
       bytes({0x01, 0x01, 'a', 0x00, 0x01, 0x01, 'b', 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}), nullptr},
      {"live key not UTF-8", bytes({0x01, 0x01, 0xFF, 0x00, 0x00, 0x00}), "Decode map value failed"},
      {"live value bad variant", bytes({0x01, 0x01, 'a', 0x09, 0x00, 0x00}), "Decode map value failed"},
  };
  for (const Case& c : cases) {
    auto v = MapState::decode_value(c.body);
    std::optional<KelpError> err;
    // The first step sees only the live entries, so damage after them passes it and has to be
    // caught by the second. The error is kept from whichever step fails first.
    if (!v) {
      err = v.error();
    } else {
      auto s = MapState::decode_snapshot(ContainerIdx{}, v->first, v->second);
      if (!s) err = s.error();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind(), KelpError::Kind::DecodeError) << c.name;
    if (c.error) {
      EXPECT_EQ(err->text(), c.error) << c.name;
    }
    // The one-pass decode fails alike; the visit reads the live entries only.
    auto one = MapState::decode_body(ContainerIdx{}, c.body);
    ASSERT_FALSE(one.ok()) << c.name;
    EXPECT_EQ(one.error().to_string(), err->to_string()) << c.name;
    EntryLog log;
    auto visited = MapState::visit_value(c.body, log);
    // The visit succeeds exactly when the first step does. The body {0x00}, for example, is
    // visited without error as an empty map, though decoding it fails for want of a tombstone
    // count.
    EXPECT_EQ(visited.ok(), v.ok()) << c.name;
    if (!v) {
      EXPECT_EQ(visited.error().to_string(), err->to_string()) << c.name;
    }
  }
}

// Equal entries are not enough: the live count and the child lookup are kept beside them, and a
// decoder could fill the entries correctly and still leave those wrong.
void expect_same_state(const MapState& got, const MapState& want, const std::string& name) {
  EXPECT_EQ(got.entries(), want.entries()) << name;
  EXPECT_EQ(got.size(), want.size()) << name;
  EXPECT_EQ(got.get_child_containers(), want.get_child_containers()) << name;
  for (const ContainerID& c : want.get_child_containers()) {
    EXPECT_EQ(got.get_child_index(c), want.get_child_index(c)) << name;
  }
  EXPECT_EQ(got.get_value(), want.get_value()) << name;
}

// A repeated key is folded into its last value here, so a caller that must notice repeats has to
// compare the number of entries as well.
KelpValue map_of(const std::vector<std::pair<std::string, KelpValue>>& entries) {
  KelpValueMap m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return KelpValue::from_map(std::move(m));
}

TEST(MapStateTest, OnePassDecodeMatchesTwoSteps) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, MapValue>> entries;
  };
  const KelpValue child_a = KelpValue::from_container(test::normal_map(1, 2));
  const KelpValue child_b = KelpValue::from_container(test::root_map("labels"));
  const Case cases[] = {
      {"empty", {}},
      {"live only", {{"x", mv(1, 1, 7)}, {"y", MapValue{KelpValue::from_text("t"), 2, 7}}}},
      {"tombstones only", {{"a", MapValue{std::nullopt, 3, 7}}, {"b", MapValue{std::nullopt, 4, 8}}}},
      {"mixed", {{"a", mv(1, 1, 7)}, {"b", MapValue{std::nullopt, 2, 7}}, {"c", mv(3, 3, 7)}}},
      {"keys in byte order",
       {{"b", mv(1, 1, 1)},
        {"ab", mv(2, 2, 2)},
        {"a", mv(3, 3, 3)},
        {"\xc3\xa9", mv(4, 4, 4)},
        {"z", MapValue{std::nullopt, 5, 5}},
        {"", mv(6, 6, 6)}}},
      {"child containers",
       {{"c1", MapValue{child_a, 1, 7}}, {"c2", MapValue{child_b, 2, 7}}, {"gone", MapValue{std::nullopt, 3, 7}}}},
      {"several peers",
       {{"a", mv(1, 9, 30)},
        {"b", mv(2, 9, 10)},
        {"c", mv(3, 0xFFFFFFFFu, 30)},
        {"d", MapValue{std::nullopt, 1, 20}},
        {"e", mv(5, 2, 0xFFFFFFFFFFFFFFFFull)}}},
  };
  for (const Case& c : cases) {
    MapState s(ContainerIdx{});
    for (const auto& [k, v] : c.entries) s.insert(InternalString(k), v);
    std::vector<uint8_t> body;
    s.encode_snapshot(body);
    auto one = MapState::decode_body(ContainerIdx{}, body);
    ASSERT_TRUE(one.ok()) << c.name << ": " << one.error().to_string();
    // Compared with both the two-step read and the state that was encoded, so a mistake shared by
    // the two readers is caught too.
    expect_same_state(*one, decode_body(body), c.name);
    expect_same_state(*one, s, c.name);
    // The visit hands over the live entries, each once.
    EntryLog log;
    ASSERT_TRUE(MapState::visit_value(body, log).ok()) << c.name;
    // The size is checked before the maps because map_of would hide a key handed over twice.
    EXPECT_EQ(log.entries.size(), s.size()) << c.name;
    EXPECT_EQ(map_of(log.entries), s.get_value()) << c.name;
    EntryLog from_state;
    // Visiting the decoded state must give the same list as visiting the bytes, order included,
    // though the two go through different code.
    one->visit_entries(from_state);
    EXPECT_EQ(from_state.entries, log.entries) << c.name << ": written in key order";
  }
}

TEST(MapStateTest, BodiesNotWrittenByThisEncoder) {
  const std::vector<uint8_t> one_peer = bytes({0x01, 7, 0, 0, 0, 0, 0, 0, 0});
  // Joins the key part (live entries and tombstones), a table holding only peer 7, and the
  // identities. With one peer, each identity here has peer index 0.
  auto body = [&](std::vector<uint8_t> keys, std::vector<uint8_t> identities) {
    keys.insert(keys.end(), one_peer.begin(), one_peer.end());
    keys.insert(keys.end(), identities.begin(), identities.end());
    return keys;
  };
  const ContainerID child = test::normal_map(1, 2);
  std::vector<uint8_t> child_bytes;
  KelpValue::from_container(child).serialize(child_bytes);
  std::vector<uint8_t> dup_child = bytes({0x02, 0x01, 'c'});
  dup_child.insert(dup_child.end(), child_bytes.begin(), child_bytes.end());
  // Completes a body with "c" live twice, first as the child and then as the integer 1, and no
  // tombstones.
  dup_child.insert(dup_child.end(), {0x01, 'c', 0x03, 0x02, 0x00});
  std::vector<uint8_t> dead_child = bytes({0x01, 0x01, 'c'});
  dead_child.insert(dead_child.end(), child_bytes.begin(), child_bytes.end());
  // The same child under "c", followed by one tombstone that names "c" again.
  dead_child.insert(dead_child.end(), {0x01, 0x01, 'c'});

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::vector<std::pair<std::string, MapValue>> want;
  };
  // Identities go to distinct keys in sorted order, whatever order the body lists them in. Live
  // entries b=1, ab=2, a=3 with lamports 1, 2, 3 become a=3 at 1, ab=2 at 2 and b=1 at 3. A key
  // listed twice takes one identity, so a=1, b=2, a=3 needs only two.
  const Case cases[] = {
      {"live key twice: the later value",
       body(bytes({0x02, 0x01, 'a', 0x03, 0x02, 0x01, 'a', 0x03, 0x04, 0x00}), bytes({0x00, 0x05})),
       {{"a", mv(2, 5, 7)}}},
      {"live and tombstone: the tombstone",
       body(bytes({0x02, 0x01, 'a', 0x03, 0x02, 0x01, 'b', 0x03, 0x04, 0x01, 0x01, 'a'}),
            bytes({0x00, 0x01, 0x00, 0x02})),
       {{"a", MapValue{std::nullopt, 1, 7}}, {"b", mv(2, 2, 7)}}},
      {"live entries out of key order",
       body(bytes({0x03, 0x01, 'b', 0x03, 0x02, 0x02, 'a', 'b', 0x03, 0x04, 0x01, 'a', 0x03, 0x06, 0x00}),
            bytes({0x00, 0x01, 0x00, 0x02, 0x00, 0x03})),
       {{"a", mv(3, 1, 7)}, {"ab", mv(2, 2, 7)}, {"b", mv(1, 3, 7)}}},
      {"tombstone sorting before the live keys",
       body(bytes({0x01, 0x01, 'b', 0x03, 0x02, 0x01, 0x01, 'a'}), bytes({0x00, 0x01, 0x00, 0x02})),
       {{"a", MapValue{std::nullopt, 1, 7}}, {"b", mv(1, 2, 7)}}},
      {"key twice out of order",
       body(bytes({0x03, 0x01, 'a', 0x03, 0x02, 0x01, 'b', 0x03, 0x04, 0x01, 'a', 0x03, 0x06, 0x00}),
            bytes({0x00, 0x01, 0x00, 0x02})),
       {{"a", mv(3, 1, 7)}, {"b", mv(2, 2, 7)}}},
      {"child replaced by a later value", body(dup_child, bytes({0x00, 0x01})), {{"c", mv(1, 1, 7)}}},
      {"child under a tombstone", body(dead_child, bytes({0x00, 0x01})), {{"c", MapValue{std::nullopt, 1, 7}}}},
  };
  for (const Case& c : cases) {
    MapState want(ContainerIdx{});
    for (const auto& [k, v] : c.want) want.insert(InternalString(k), v);
    auto one = MapState::decode_body(ContainerIdx{}, c.body);
    ASSERT_TRUE(one.ok()) << c.name << ": " << one.error().to_string();
    expect_same_state(*one, want, c.name);
    expect_same_state(decode_body(c.body), want, c.name);
    // In the last two cases the child was read and then displaced by a later value or a tombstone.
    // It must not stay behind in the child lookup.
    EXPECT_FALSE(one->contains_child(child)) << c.name;
  }
}

// The writes of an import merged into a stored body give the body that
// decoding, applying and encoding give, and fail where decoding fails.
TEST(MapStateTest, MergeIntoBodyMatchesDecodeApplyEncode) {
  // The slow way that defines the right answer, success or error. The writes are copied since
  // apply_diff takes them by rvalue and the same list is used again for the next body.
  auto reference = [](std::span<const uint8_t> body, const MapDelta& writes) -> Result<std::vector<uint8_t>> {
    auto s = MapState::decode_body(ContainerIdx{}, body);
    if (!s) return std::move(s).error();
    MapDelta copy = writes;
    s->apply_diff(std::move(copy), DiffMode::Import);
    std::vector<uint8_t> out;
    s->encode_snapshot(out);
    return out;
  };
  auto delta = [](std::vector<std::pair<std::string, MapValue>> w) {
    MapDelta d;
    for (auto& [k, v] : w) d.updated.insert_or_assign(InternalString(k), std::move(v));
    return d;
  };
  // Adds writes to id_only, the delta's second map beside updated. Both maps can be filled in one
  // delta, and the merge has to handle them together.
  auto with_id_only = [](MapDelta d, std::vector<std::pair<std::string, MapValue>> w) {
    for (auto& [k, v] : w) d.id_only.insert_or_assign(InternalString(k), std::move(v));
    return d;
  };
  const KelpValue child = KelpValue::from_container(test::normal_map(1, 2));
  // The notes on outcomes are for the body written from s below, where x is at lamport 1, peer 7,
  // the tombstone y at (2, 3) and z at (3, 7). The fourth delta brings y back, as 5 is above 2,
  // and the fifth deletes x and adds a key at each end of the key order.
  const MapDelta writes[] = {
      delta({}),
      delta({{"x", mv(9, 1, 7)}}),                      // an equal identity: written again
      delta({{"x", mv(9, 1, 6)}, {"z", mv(8, 3, 8)}}),  // beaten by x; wins on z
      delta({{"y", MapValue{KelpValue::from_text("back"), 5, 3}}, {"new", MapValue{child, 4, 9}}}),
      delta({{"x", MapValue{std::nullopt, 7, 2}}, {"", mv(1, 1, 1)}, {"\xc3\xa9", mv(2, 2, 2)}}),
      // Writers of equal values: x's changes to (4, 9), an older one of y's
      // tombstone is kept out, a key not held is added.
      with_id_only(delta({{"z", mv(8, 3, 8)}}), {{"x", mv(1, 4, 9)}, {"y", MapValue{std::nullopt, 1, 1}}}),
      with_id_only(delta({}), {{"a", mv(5, 2, 2)}}),
  };

  // Bodies: written here, not in key order, with duplicate keys, cut short.
  MapState s(ContainerIdx{});
  s.insert("x", mv(1, 1, 7));
  s.insert("y", MapValue{std::nullopt, 2, 3});
  s.insert("z", MapValue{KelpValue::from_text("a"), 3, 7});
  s.insert("list",
           MapValue{KelpValue::from_list({KelpValue::from_i64(1), KelpValue::null()}), 2, 0xFFFFFFFFFFFFFFFFull});
  std::vector<uint8_t> written;
  s.encode_snapshot(written);
  // In the long forms, 0x81 0x00 is a length of 1 and 0x85 0x00 a lamport of 5. 0x80 0x80 0x80
  // 0x80 0x10 is 16 << 28, or 2^32, one more than 32 bits hold. The first key there uses peer
  // index 1, so the table is not in order of first use. Copying such pieces through unchanged
  // would differ from what encoding writes.
  std::vector<std::vector<uint8_t>> bodies = {
      bytes({0, 0, 0}),
      written,
      bytes({0x03, 0x01, 'b', 0x03, 0x02, 0x01, 'a', 0x03, 0x04, 0x01, 'a',  0x03, 0x06, 0x00,  // 'a' twice
             0x01, 7,    0,   0,    0,    0,    0,   0,    0,    0x00, 0x01, 0x00, 0x02}),
      bytes({0x02, 0x01, 'a', 0x03, 0x02, 0x01, 'b', 0x03, 0x04, 0x01, 0x01, 'a',  // 'a' live and deleted
             0x01, 7,    0,   0,    0,    0,    0,   0,    0,    0x00, 0x01, 0x00, 0x02}),
      // Forms a reader takes that are not the shortest ones written, around
      // entries in their shortest forms: lengths, peer places and times too
      // long; a time beyond 32 bits; peers not in order of first use.
      bytes({0x03, 0x81, 0x00, 'a', 0x03, 0x02, 0x01, 'b', 0x03, 0x04, 0x01, 'x', 0x04, 0x01, 'v',  //
             0x02, 0x01, 'c',  0x81, 0x00, 'd',                                                    //
             0x02, 9,    0,    0,    0,    0,    0,   0,    0,    7,    0,    0,    0,   0,   0, 0, 0,  //
             0x01, 0x85, 0x00, 0x80, 0x00, 0x06, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x07, 0x01, 0x08}),
      bytes({0x03, 0x01, 'a', 0x03, 0x02, 0x01, 'm', 0x03, 0x06, 0x01, 'z', 0x03, 0x04, 0x00,  //
             0x01, 7,    0,   0,    0,    0,    0,   0,    0,                                  //
             0x00, 0x87, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x05}),
  };
  // Every proper prefix, from the empty body up to one byte short; the whole body is already in
  // the list.
  for (size_t cut = 0; cut < written.size(); ++cut) bodies.emplace_back(written.begin(), written.begin() + cut);
  for (size_t at = 0; at < written.size(); ++at) {
    std::vector<uint8_t> flipped = written;
    // Flips the lowest and the highest bit of one byte. In a variable-length number the high bit
    // says that another byte follows, so 0x02 turns into the start of a longer number. Whether the
    // result still decodes is left to the reference.
    flipped[at] ^= 0x81;
    bodies.push_back(std::move(flipped));
  }

  for (size_t b = 0; b < bodies.size(); ++b) {
    for (size_t w = 0; w < std::size(writes); ++w) {
      std::string name = "body " + std::to_string(b) + ", writes " + std::to_string(w);
      auto want = reference(bodies[b], writes[w]);
      // The marker byte shows that the merge adds to the output and does not clear it; it is put
      // in front of the expected bytes below.
      std::vector<uint8_t> got = {0xAA};  // appended to
      auto merged = MapState::merge_into_body(bodies[b], writes[w], got);
      ASSERT_EQ(merged.ok(), want.ok()) << name;
      if (!want.ok()) {
        EXPECT_EQ(merged.error().to_string(), want.error().to_string()) << name;
        // After a failure only the error is compared, not what the output holds.
        continue;
      }
      want->insert(want->begin(), 0xAA);
      EXPECT_EQ(got, *want) << name;
    }
  }
}

}  // namespace
}  // namespace kelp
