/*
 * Runs the difference calculator on small hand-built logs of map writes and checks which changes
 * it reports between two versions. Helpers turn short step descriptions into changes, insert them
 * into a log, and replay the reported map diffs into a plain key-to-value table that can be
 * compared. The tests cover convergence under different delivery orders, child maps that reappear,
 * checkout to an older version, filtering, and the mode chosen for an import. A calculator built
 * with false serves one real calculation, so the helpers make a new one for each diff, while one
 * built with true can be kept.
 */
#include "kelp/internal/diff_calc/diff_calculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {
namespace {

// One map write: key and value (nullopt deletes) in container `map`.
struct Write {
  std::string map;  // root map name, or "child" for the child map
  std::string key;
  std::optional<KelpValue> value;
};

// A change of one op per write.
struct Step {
  ID id;
  Lamport lamport;
  std::vector<ID> deps;
  std::vector<Write> writes;
};

// Equal to child_at(0), so a case using it needs peer 1's op 0 to be the write that stores this
// child in its parent.
const ContainerID kChild = ContainerID::new_normal(ID{1, 0}, ContainerType::Map);

// "child:<n>": the child map made by peer 1's op <n>.
ContainerID child_at(Counter n) { return ContainerID::new_normal(ID{1, n}, ContainerType::Map); }

ContainerIdx container(OpLog& log, const std::string& name) {
  if (name == "child") return log.arena.register_container(kChild);
  // The six characters of "child:" are cut off and the rest is read as a number; std::stoi throws
  // if no number follows.
  if (name.rfind("child:", 0) == 0) return log.arena.register_container(child_at(std::stoi(name.substr(6))));
  return log.arena.register_container(ContainerID::new_root(name, ContainerType::Map));
}

// Ops are numbered upward from the step's own counter, one per write. A step with id {1, 0} and
// three writes uses counters 0, 1 and 2, and child container ids rely on this numbering. Without
// deps the change keeps its default, empty frontier, which makes it concurrent with other such
// changes from other peers.
void apply(OpLog& log, const Step& s) {
  Change c;
  c.id = s.id;
  c.lamport = s.lamport;
  if (s.deps.size() == 1) c.deps = Frontiers(s.deps[0]);
  if (s.deps.size() > 1) {
    Frontiers f;
    for (const ID& d : s.deps) f.push(d);
    c.deps = f;
  }
  Counter ctr = s.id.counter;
  for (const Write& w : s.writes) {
    ContainerIdx idx = container(log, w.map);
    if (w.value && w.value->is_container()) {
      // The op only carries the child's id as its value, so the link from child to parent map is
      // recorded in the arena separately.
      log.arena.set_parent(log.arena.register_container(w.value->as_container()), idx);
    }
    c.push_op(Op(ctr++, idx, MapOpContent{w.key, w.value}));
  }
  log.insert_new_change(std::move(c), false);
}

// Values per "map/key" after applying every map diff of `entries` to `base`.
using Values = std::map<std::string, std::optional<KelpValue>>;

void apply_entries(OpLog& log, const std::vector<ContainerDiffEntry>& entries, Values& v) {
  for (const ContainerDiffEntry& e : entries) {
    const StateDiff* d = std::get_if<StateDiff>(&e.diff);
    // Entries without a state diff carry no values to apply, such as those of revived children
    // that have no ops.
    if (!d) continue;
    const MapDelta& m = std::get<MapDelta>(*d);
    std::string name = log.arena.idx_to_id(e.idx)->to_string();
    for (const auto& [key, val] : m.updated) {
      std::string k = name + "/" + std::string(key.as_str());
      // A key can be absent in two ways: no map value at all, when no write exists at the target
      // version, or a map value with an empty value, when the winning write is a delete. Both
      // remove the key from the table.
      if (!val || !val->value) {
        v.erase(k);
      } else {
        v[k] = val->value;
      }
    }
  }
}

// Replays the whole log in one diff from the empty version to the latest one.
Values from_empty(const std::vector<Step>& steps) {
  OpLog log;
  SharedHistoryCache history(log);
  for (const Step& s : steps) apply(log, s);
  DiffCalculator calc(false, history);
  auto [entries, mode] = *calc.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
  Values v;
  apply_entries(log, entries, v);
  return v;
}

// The version after `prefix` steps, then the rest as an import.
Values prefix_then_rest(const std::vector<Step>& steps, size_t prefix) {
  OpLog log;
  SharedHistoryCache history(log);
  for (size_t i = 0; i < prefix; ++i) apply(log, steps[i]);
  // The old version is copied before the remaining steps go in, because the log's own version
  // moves on with each inserted change.
  VersionVector vv = log.dag.vv();
  Frontiers f = log.dag.frontiers();
  Values v;
  {
    DiffCalculator first(false, history);
    apply_entries(log, (*first.calc_diff(log, VersionVector(), Frontiers(), vv, f)).first, v);
  }
  for (size_t i = prefix; i < steps.size(); ++i) apply(log, steps[i]);
  DiffCalculator calc(false, history);
  // The second diff is laid over the first result without comparing Lamport times or peers. If
  // peer 2's winning write is already there and peer 1's losing write arrives, the diff itself
  // must leave the loser out, or the table ends up wrong.
  apply_entries(log, (*calc.calc_diff(log, vv, f, log.dag.vv(), log.dag.frontiers())).first, v);
  return v;
}

KelpValue I(int64_t n) { return KelpValue::from_i64(n); }

TEST(DiffCalculatorTest, MapsConverge) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // a causal order; every rotation is one too
    Values want;
  };
  const std::string root = ContainerID::new_root("m", ContainerType::Map).to_string();
  const std::string child = kChild.to_string();
  // In the second case peer 1's change starts at Lamport 0, so its second write, to "k", has
  // Lamport 1 and beats peer 2's write at 0 despite the smaller peer. In the third, the delete at
  // Lamport 3 beats the set at 2, so nothing remains.
  const Case cases[] = {
      {"equal lamport: greater peer wins",
       {{{1, 0}, 0, {}, {{"m", "k", I(1)}}}, {{2, 0}, 0, {}, {{"m", "k", I(2)}}}},
       {{root + "/k", I(2)}}},
      {"greater lamport wins over greater peer",
       {{{2, 0}, 0, {}, {{"m", "k", I(2)}}}, {{1, 0}, 0, {}, {{"m", "j", I(0)}, {"m", "k", I(1)}}}},
       {{root + "/k", I(1)}, {root + "/j", I(0)}}},
      {"concurrent set and delete",
       {{{1, 0}, 3, {}, {{"m", "k", std::nullopt}}}, {{2, 0}, 2, {}, {{"m", "k", I(2)}}}},
       {}},
      {"child maps on both sides",
       {{{1, 0}, 0, {}, {{"m", "c", KelpValue::from_container(kChild)}, {"child", "x", I(1)}}},
        {{2, 0}, 0, {}, {{"m", "d", I(4)}}}},
       {{root + "/c", KelpValue::from_container(kChild)}, {child + "/x", I(1)}, {root + "/d", I(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reversing is allowed only because no step here names a dependency; a case with deps would be
    // inserted before the change it builds on.
    std::vector<Step> reversed(c.steps.rbegin(), c.steps.rend());
    EXPECT_EQ(from_empty(c.steps), c.want);
    EXPECT_EQ(from_empty(reversed), c.want);
    for (size_t p = 1; p < c.steps.size(); ++p) {
      EXPECT_EQ(prefix_then_rest(c.steps, p), c.want) << "prefix " << p;
      EXPECT_EQ(prefix_then_rest(reversed, p), c.want) << "reversed prefix " << p;
    }
  }
}

TEST(DiffCalculatorTest, RevivedChildren) {
  struct Case {
    const char* name;
    int children;  // child maps put into the root map by one change
    bool child_has_ops;
  };
  // Many: more than a calculation searches without an index.
  const Case cases[] = {{"child with ops", 1, true},
                        {"child without ops", 1, false},
                        {"many children with ops", 40, true},
                        {"many children without ops", 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpLog log;
    SharedHistoryCache history(log);
    Step s{{1, 0}, 0, {}, {}};
    std::vector<ContainerID> children;
    for (int k = 0; k < c.children; ++k) {
      // Taken before the push, this is the counter the next write will get, as the change starts
      // at 0. With child ops, the children sit at 0, 2, 4 and so on; without them at 0, 1, 2.
      Counter at = static_cast<Counter>(s.writes.size());
      children.push_back(child_at(at));
      s.writes.push_back({"m", "c" + std::to_string(k), KelpValue::from_container(children.back())});
      if (c.child_has_ops) s.writes.push_back({"child:" + std::to_string(at), "x", I(k)});
    }
    apply(log, s);
    // A Reuse calculator runs its maps in Checkout mode, which reports
    // children through the callback, yet returns the replay's mode.
    DiffCalculator calc(true, history);
    auto [entries, mode] = *calc.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
    EXPECT_EQ(mode, DiffMode::Linear);
    // One entry per container, in order.
    ASSERT_EQ(entries.size(), children.size() + 1);
    // Strictly rising indexes also rule out two entries for one container.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].idx, entries[i].idx);
    size_t revived = 0;
    for (const ContainerDiffEntry& e : entries) {
      std::optional<ContainerID> id = log.arena.idx_to_id(e.idx);
      if (std::find(children.begin(), children.end(), id) == children.end()) {
        EXPECT_FALSE(e.revived);
        continue;
      }
      ++revived;
      EXPECT_TRUE(e.revived);
      // A revived child without ops still gets an entry, but one that holds no state diff and only
      // tells that the child is back.
      EXPECT_EQ(std::holds_alternative<StateDiff>(e.diff), c.child_has_ops);
      if (!c.child_has_ops) {
        EXPECT_EQ(e.calc_mode, DiffMode::Checkout);
      }
    }
    EXPECT_EQ(revived, children.size());
    // The kept calculator takes the same again (its maps' calculators made
    // anew).
    auto again = calc.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->first.size(), entries.size());
  }
}

TEST(DiffCalculatorTest, CheckoutToOlderVersionGivesNoEntryMarkers) {
  OpLog log;
  SharedHistoryCache history(log);
  apply(log, {{1, 0}, 0, {}, {{"m", "a", I(1)}}});
  VersionVector old_vv = log.dag.vv();
  Frontiers old_f = log.dag.frontiers();
  apply(log, {{1, 1}, 1, {ID{1, 0}}, {{"m", "b", I(2)}, {"m", "a", I(1)}}});
  DiffCalculator calc(true, history);
  // The versions are passed newest first, so the diff undoes the second change.
  auto [entries, mode] = *calc.calc_diff(log, log.dag.vv(), log.dag.frontiers(), old_vv, old_f);
  ASSERT_EQ(entries.size(), 1u);
  const MapDelta& d = std::get<MapDelta>(std::get<StateDiff>(entries[0].diff));
  // "a" holds an equal value at both versions and is left out.
  ASSERT_EQ(d.updated.size(), 1u);
  ASSERT_TRUE(d.updated.count("b"));
  // The empty optional says that "b" had no write at all at the older version, unlike a delete,
  // which would appear as a map value without content.
  EXPECT_FALSE(d.updated.at("b").has_value());
}

TEST(DiffCalculatorTest, EqualVersionsAndFilter) {
  OpLog log;
  SharedHistoryCache history(log);
  apply(log, {{1, 0}, 0, {}, {{"m", "a", I(1)}, {"n", "a", I(1)}}});
  DiffCalculator once(false, history);
  // The filter limits the result to map "n", although the same change also wrote to "m".
  auto [all, mode] = *once.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers(),
                                     [&](ContainerIdx i) { return i == container(log, "n"); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].idx, container(log, "n"));
  EXPECT_EQ(mode, DiffMode::Linear);
  // Equal versions return at once, even on a used Once calculator.
  auto [none, eq_mode] = *once.calc_diff(log, log.dag.vv(), log.dag.frontiers(), log.dag.vv(), log.dag.frontiers());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(eq_mode, DiffMode::Linear);
}

TEST(DiffCalculatorTest, ImportsNewerThanTheOldVersionSkipTheHistoryCache) {
  // Base: 1 writes k; every case imports one change of peer 2 after it.
  struct Case {
    const char* name;
    // It is applied before the old version is taken, so it belongs to the state that the import
    // meets.
    Step base2;  // a second base step
    Step import;
    DiffMode want_mode;
    std::optional<KelpValue> want_k;
  };
  // In the last case the import has Lamport 9 against the old version's 1, yet it depends on {1,
  // 0} rather than on the old frontier {1, 1}. That makes it concurrent, so Import is wanted even
  // though its write wins.
  const Case cases[] = {
      {"on top of the old version",
       {{1, 1}, 1, {ID{1, 0}}, {{"m", "j", I(0)}}},
       {{2, 0}, 2, {ID{1, 1}}, {{"m", "k", I(2)}}},
       DiffMode::ImportGreaterUpdates,
       I(2)},
      {"concurrent and older: the old entry stays",
       {{3, 0}, 5, {ID{1, 0}}, {{"m", "k", I(3)}}},
       {{2, 0}, 1, {ID{1, 0}}, {{"m", "k", I(2)}}},
       DiffMode::Import,
       I(3)},
      {"concurrent but newer: replay starts below the old version",
       {{1, 1}, 1, {ID{1, 0}}, {{"m", "j", I(0)}}},
       {{2, 0}, 9, {ID{1, 0}}, {{"m", "k", I(2)}}},
       DiffMode::Import,
       I(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpLog log;
    SharedHistoryCache history(log);
    apply(log, {{1, 0}, 0, {}, {{"m", "k", I(1)}}});
    apply(log, c.base2);
    VersionVector vv = log.dag.vv();
    Frontiers f = log.dag.frontiers();
    apply(log, c.import);
    DiffCalculator calc(false, history);
    auto [entries, mode] = *calc.calc_diff(log, vv, f, log.dag.vv(), log.dag.frontiers());
    EXPECT_EQ(mode, c.want_mode);
    // Only the Import mode may build the history cache. The log and cache are made anew for each
    // case, so an earlier case cannot influence this check.
    EXPECT_EQ(history.has_history_cache(), c.want_mode == DiffMode::Import);
    // Applied last-writer-wins over the old version, as the state does.
    std::optional<KelpValue> k = c.base2.writes[0].key == "k" ? c.base2.writes[0].value : I(1);
    Lamport k_lamp = c.base2.writes[0].key == "k" ? c.base2.lamport : 0;
    // Correct for all cases, because base2 either writes "k" itself or comes from peer 1, which
    // also made the first write of "k".
    PeerID k_peer = c.base2.id.peer;
    for (const ContainerDiffEntry& e : entries) {
      // A map compared through the history cache reports Checkout.
      EXPECT_EQ(e.calc_mode, c.want_mode == DiffMode::Import ? DiffMode::Checkout : c.want_mode);
      for (const auto& [key, val] : std::get<MapDelta>(std::get<StateDiff>(e.diff)).updated) {
        if (key.as_str() != "k" || !val) continue;
        // A reported write replaces the held one only if it is newer. In the second case the held
        // value 3 has Lamport 5, so a reported 2 with Lamport 1 would be passed over.
        if (MapValue{k, k_lamp, k_peer}.wins_over(*val)) continue;
        k = val->value;
      }
    }
    EXPECT_EQ(k, c.want_k);
  }
}

TEST(DiffCalculatorDeathTest, OnceCalculatorUsedTwice) {
  OpLog log;
  SharedHistoryCache history(log);
  apply(log, {{1, 0}, 0, {}, {{"m", "a", I(1)}}});
  DiffCalculator once(false, history);
  (void)once.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers());
  // The two versions must differ here, since a call with equal versions returns early even on a
  // used calculator and would not abort. The first call stays outside the macro, so the expected
  // death can only come from the second.
  EXPECT_DEATH((void)once.calc_diff(log, VersionVector(), Frontiers(), log.dag.vv(), log.dag.frontiers()),
               "DiffCalculator with retain_mode Once can only be used once");
}

}  // namespace
}  // namespace kelp
