/*
 * Table checks of several small, separate pieces: turning text into a path step, composing map
 * deltas, trigger names, clock conversion, the time window for merging changes, decoding map
 * values and pre-commit subscribers. The tests share no state; each builds its own input and
 * compares one outcome per row. Many rows sit on either side of a limit, such as the largest
 * unsigned 64-bit number, a lamport tie or a gap one unit past the interval.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/internal/change/change.h"
#include "kelp/internal/diff/map_delta.h"
#include "kelp/internal/diff/map_value_decode.h"
#include "kelp/internal/event/doc_subscribers.h"
#include "kelp/internal/event/index_text.h"
#include "kelp/internal/event/state_diff.h"
#include "kelp/internal/event/wall_clock.h"

namespace kelp {
namespace {

TEST(IndexFromTextTest, Table) {
  struct Case {
    const char* text;
    std::string want;
  };
  // Digits alone become a sequence index as long as they fit in 64 unsigned bits: "007" gives 7,
  // 2^64 - 1 still fits, and one more falls back to a key. Counter@peer becomes a tree node. A
  // number with other characters around it stays a key as a whole, so "12a" is not cut down to 12.
  const Case cases[] = {
      {"", "Index::Key(\"\")"},
      {"tasks", "Index::Key(\"tasks\")"},
      {"007", "Index::Seq(7)"},
      {"18446744073709551615", "Index::Seq(18446744073709551615)"},
      {"18446744073709551616", "Index::Key(\"18446744073709551616\")"},
      {"3@7", "Index::Node(TreeID { peer: 7, counter: 3 })"},
      {"12a", "Index::Key(\"12a\")"},
      {"a3@7", "Index::Key(\"a3@7\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(index_from_text(c.text).debug_string(), c.want) << c.text;
}

TEST(MapDeltaTest, ComposeTable) {
  using E = std::optional<MapValue>;
  auto v = [](int64_t n, Lamport l, PeerID p) { return E(MapValue{KelpValue::from_i64(n), l, p}); };
  struct Case {
    const char* name;
    E a, b;  // std::nullopt: no-entry marker
    // These flags separate a key that is missing from a key that is present with the no-entry
    // marker.
    bool a_has, b_has;
    E want;
  };
  // The greater lamport wins and the peer decides only a tie, so (6, peer 1) beats (5, peer 9).
  // When both are equal, A's value stays. A marker loses to a real entry on either side.
  const Case cases[] = {
      {"greater peer of B wins", v(1, 5, 1), v(2, 5, 2), true, true, v(2, 5, 2)},
      {"equal entry keeps A", v(1, 5, 1), v(2, 5, 1), true, true, v(1, 5, 1)},
      {"greater lamport of A stays", v(1, 6, 1), v(2, 5, 9), true, true, v(1, 6, 1)},
      {"marker in B keeps A", v(1, 5, 1), std::nullopt, true, true, v(1, 5, 1)},
      {"marker in A yields", std::nullopt, v(2, 1, 1), true, true, v(2, 1, 1)},
      {"key only in B, a marker", E(), std::nullopt, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapDelta a, b;
    if (c.a_has) a.updated["k"] = c.a;
    if (c.b_has) b.updated["k"] = c.b;
    // A key that only B has must be carried over, so each row ends with two entries. In the last
    // row "k" counts as well, although it holds just the marker.
    b.updated["other"] = v(9, 0, 0);
    MapDelta r = MapDelta::compose(a, b);
    ASSERT_EQ(r.updated.size(), 2u);
    EXPECT_EQ(r.updated.at("k"), c.want);
  }
}

TEST(EventTest, TriggerTextAndEmptiness) {
  EXPECT_EQ(event_trigger_text(EventTrigger::Local), "local");
  EXPECT_EQ(event_trigger_text(EventTrigger::Import), "import");
  EXPECT_EQ(event_trigger_text(EventTrigger::Checkout), "checkout");
  EXPECT_TRUE(state_diff_is_empty(StateDiff(UnknownDiff{})));
  EXPECT_TRUE(state_diff_is_empty(StateDiff(MapDelta{})));
}

TEST(WallClockTest, Millis) {
  // Fractions of a millisecond are cut off, not rounded: 1,234,500,000 ns is 1234.5 ms and gives
  // 1234, and 999,999 ns gives 0.
  EXPECT_EQ(millis_since_epoch(std::chrono::nanoseconds(1234500000)), 1234.0);
  EXPECT_EQ(millis_since_epoch(std::chrono::nanoseconds(999999)), 0.0);
  // The clock moves, so only a lower bound can be checked; a result in seconds by mistake would be
  // about a thousand times too small to pass.
  EXPECT_GT(system_time_millis(), 1.7e12);
}

// The merge rule's timestamp window, one unit either side of the interval.
TEST(ChangeMergeTest, IntervalBoundary) {
  struct Case {
    int64_t gap;
    bool merges;
  };
  const int64_t interval = 1000;
  // The limit is inclusive: a gap of 1000 merges and 1001 does not. A next change with an earlier
  // timestamp (-5) merges too.
  for (const Case& c :
       {Case{interval - 1, true}, Case{interval, true}, Case{interval + 1, false}, Case{-5, true}, Case{0, true}}) {
    Change prev;
    prev.id = ID{1, 0};
    prev.timestamp = 50;
    prev.push_op(Op(0, ContainerIdx{}, MapOpContent{"k", std::nullopt}));
    Change next;
    // Everything but the time fits: prev holds one op at counter 0, next begins at counter 1 with
    // the same peer and depends on exactly that op. The timestamp gap alone therefore decides the
    // result.
    next.id = ID{1, 1};
    next.deps = Frontiers(ID{1, 0});
    next.timestamp = prev.timestamp + c.gap;
    next.push_op(Op(1, ContainerIdx{}, MapOpContent{"k", std::nullopt}));
    EXPECT_EQ(prev.can_merge_right(next, interval), c.merges) << c.gap;
  }
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(DecodeMapValueTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t entries, rest;
  };
  // In the second row 0x01 is the entry count, 0x01 the key length, then comes 'a' and a two-byte
  // value, which leaves 0xAA 0xBB as the rest. The 0x7F row claims 127 entries but has bytes for
  // one at most, and must fail like a cut-off value.
  const Case cases[] = {
      {"empty map", {0x00}, true, 0, 0},
      {"one entry and trailing bytes", {0x01, 0x01, 'a', 0x03, 0x04, 0xAA, 0xBB}, true, 1, 2},
      {"truncated value", {0x01, 0x01, 'a', 0x03}, false, 0, 0},
      {"count beyond input", {0x7F, 0x01, 'a', 0x00}, false, 0, 0},
      {"no bytes", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_map_value(c.bytes);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // Each failing row gives the same error, so a caller can't tell from it where decoding
      // stopped.
      EXPECT_EQ(r.error().to_string(), KelpError::DecodeError("Decode map value failed").to_string());
      continue;
    }
    EXPECT_EQ(r.value().first.as_map().size(), c.entries);
    // The second half of the result is the unread remainder of the input, from which a caller can
    // go on decoding.
    EXPECT_EQ(r.value().second.size(), c.rest);
  }
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

TEST(DocSubscribersTest, PreCommitModifierLaterSubscriberWins) {
  PreCommitSubscribers set;
  auto sub = [&](const char* msg) {
    // insert() returns the subscription together with a separate activation step, which the helper
    // runs at once so that the subscriber is live before the emit.
    auto [s, activate] = set.insert(UnitKey{}, [msg](const CommitNotice& n) {
      n.modifier->set_message(msg);
      return true;
    });
    std::move(activate)();
    // A structured binding is not moved implicitly on return, so the explicit move is needed to
    // avoid a copy.
    return std::move(s);
  };
  Subscription a = sub("first");
  Subscription b = sub("second");
  // Both subscribers write into this one modifier, and the change is touched only when apply()
  // runs afterwards. The second message thus overwrites the first before the change sees either.
  auto modifier = std::make_shared<ChangeModifier>();
  set.emit(UnitKey{}, CommitNotice{"origin", modifier});
  Change c;
  c.timestamp = 7;
  modifier->apply(c);
  ASSERT_TRUE(c.commit_msg);
  EXPECT_EQ(*c.commit_msg, "second");
  EXPECT_EQ(c.timestamp, 7);  // not set: unchanged
}

}  // namespace
}  // namespace kelp
