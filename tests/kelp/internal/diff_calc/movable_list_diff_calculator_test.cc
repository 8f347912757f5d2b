// The movable-list calculation: each touched element's slot and value
// between two versions from the history cache, and concurrent moves and
// sets decided by (Lamport, peer) whatever order they arrive in.
#include "kelp/internal/diff_calc/movable_list_diff_calculator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/diff_calc/movable_list_element_diff.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {
// Named: the unity build joins this file with the other calculator tests.
namespace movable_list_calc_test {

KelpValue text(const char* s) { return KelpValue::from_text(s); }
std::string json(const KelpValue& v) { return v.to_json_value().dump(); }

KelpDocImpl doc_with_peer(PeerID peer) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  EXPECT_TRUE(doc.set_peer_id(peer).ok());
  return doc;
}

// Peer 1's history of one movable list, a version after each step:
//   v0 empty; v1 [a, b] (a = L0@1, b = L1@1); v2 a moved after b (L2@1);
//   v3 a set to "A" (L3@1); v4 a set back to "a" (L4@1); v5 a child map
//   inserted (L5@1).
struct History {
  KelpDocImpl doc = doc_with_peer(1);
  std::vector<VersionVector> v;
  ContainerIdx idx;

  History() {
    MovableListHandler l = doc.get_movable_list("ml");
    idx = l.idx();
    auto step = [&](const std::function<void()>& edit) {
      edit();
      doc.commit();
      v.push_back(doc.oplog_vv());
    };
    v.push_back(doc.oplog_vv());
    step([&] {
      EXPECT_TRUE(l.push(text("a")).ok());
      EXPECT_TRUE(l.push(text("b")).ok());
    });
    step([&] { EXPECT_TRUE(l.move_element(0, 1).ok()); });
    step([&] { EXPECT_TRUE(l.set(1, text("A")).ok()); });
    step([&] { EXPECT_TRUE(l.set(1, text("a")).ok()); });
    step([&] { EXPECT_TRUE(l.insert_container(0, Handler(MapHandler::new_detached())).ok()); });
  }

  // The table `keys` resolved from version `from` to `to`, with the new
  // containers met.
  std::unordered_map<IdLp, ElementDelta, IdLpHash> resolve(std::vector<IdLp> keys, size_t from, size_t to,
                                                           std::vector<ContainerID>* made = nullptr) {
    std::unordered_map<IdLp, ElementDelta, IdLpHash> table;
    for (IdLp k : keys) table.emplace(k, ElementDelta{});
    OpLogGuard og = doc.inner()->oplog.lock();
    SharedHistoryCache history(**og);
    HistoryCacheGuard cache = history.lock();
    EXPECT_TRUE(cache->ensure_built().ok());
    Result<void> r = resolve_element_deltas(table, *cache, idx, v[from], v[to], **og, [&](const ContainerID& c) {
      if (made) made->push_back(c);
    });
    EXPECT_TRUE(r.ok());
    return table;
  }
};

TEST(MovableListElementDiffTest, ResolvesSlotsAndValues) {
  const IdLp a{1, 0}, b{1, 1}, child{1, 5};
  History h;
  struct Case {
    const char* name;
    IdLp e;
    size_t from, to;
    std::optional<IdLp> pos;  // none: the entry goes
    const char* value;
    bool updated;
  };
  const Case cases[] = {
      {"not yet inserted in the new version", a, 1, 0, std::nullopt, "", false},
      {"inserted with a plain value", b, 0, 1, b, R"("b")", true},
      {"only moved", a, 1, 2, IdLp{1, 2}, R"("a")", false},
      {"set to another value", a, 2, 3, IdLp{1, 2}, R"("A")", true},
      {"set back to the old version's value", a, 2, 4, IdLp{1, 2}, R"("a")", false},
      {"a slot and no value: a move's id taken for an element", IdLp{1, 2}, 0, 4, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = h.resolve({c.e}, c.from, c.to);
    if (!c.pos) {
      EXPECT_TRUE(t.empty());
      continue;
    }
    ASSERT_EQ(t.size(), 1u);
    const ElementDelta& d = t.at(c.e);
    EXPECT_EQ(d.pos, c.pos);
    EXPECT_EQ(json(d.value), c.value);
    EXPECT_EQ(d.value_updated, c.updated);
  }
  // A child container new in the new version is met; one already there is
  // not.
  std::vector<ContainerID> made;
  h.resolve({child}, 4, 5, &made);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].container_type(), ContainerType(ContainerType::Map));
  made.clear();
  h.resolve({child}, 5, 5, &made);
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(h.resolve({}, 0, 5).empty());
}

// Two peers edit [a, b, c] concurrently; each takes the other's changes.
// Both end with `want`.
void concurrently(const std::function<void(KelpDocImpl&)>& one, const std::function<void(KelpDocImpl&)>& two,
                  const char* want) {
  KelpDocImpl p1 = doc_with_peer(1), p2 = doc_with_peer(2);
  MovableListHandler base = p1.get_movable_list("ml");
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(base.push(text(v)).ok());
  p1.commit();
  ASSERT_TRUE(p2.import(*p1.export_(ExportMode::snapshot())).ok());
  VersionVector start = p1.oplog_vv();
  one(p1);
  two(p2);
  p1.commit();
  p2.commit();
  std::vector<uint8_t> from1 = *p1.export_(ExportMode::updates(start));
  std::vector<uint8_t> from2 = *p2.export_(ExportMode::updates(start));
  ASSERT_TRUE(p1.import(from2).ok());
  ASSERT_TRUE(p2.import(from1).ok());
  EXPECT_EQ(json(p1.get_movable_list("ml").get_value()), want);
  EXPECT_EQ(json(p2.get_movable_list("ml").get_value()), want);
  // A third document taking both in either order agrees.
  for (bool first_one : {true, false}) {
    KelpDocImpl p3 = doc_with_peer(3);
    ASSERT_TRUE(p3.import(*base.doc()->export_(ExportMode::updates_up_to(start))).ok());
    ASSERT_TRUE(p3.import(first_one ? from1 : from2).ok());
    ASSERT_TRUE(p3.import(first_one ? from2 : from1).ok());
    EXPECT_EQ(json(p3.get_movable_list("ml").get_value()), want);
  }
}

MovableListHandler ml(KelpDocImpl& d) { return d.get_movable_list("ml"); }

TEST(MovableListMergeTest, ConcurrentMovesAndSets) {
  SCOPED_TRACE("two moves of a at one Lamport time: peer 2's wins");
  concurrently([](auto& d) { ASSERT_TRUE(ml(d).move_element(0, 2).ok()); },
               [](auto& d) { ASSERT_TRUE(ml(d).move_element(0, 1).ok()); }, R"(["b","a","c"])");
  SCOPED_TRACE("the later move (peer 1's, after an op of its own) wins");
  concurrently(
      [](auto& d) {
        ASSERT_TRUE(ml(d).set(2, text("c")).ok());
        ASSERT_TRUE(ml(d).move_element(0, 2).ok());
      },
      [](auto& d) { ASSERT_TRUE(ml(d).move_element(0, 1).ok()); }, R"(["b","c","a"])");
  SCOPED_TRACE("the later set wins, whatever arrives last");
  concurrently(
      [](auto& d) {
        ASSERT_TRUE(ml(d).set(2, text("x")).ok());
        ASSERT_TRUE(ml(d).set(1, text("by 1, later")).ok());
      },
      [](auto& d) { ASSERT_TRUE(ml(d).set(1, text("by 2")).ok()); }, R"(["a","by 1, later","x"])");
  SCOPED_TRACE("a move and a set of one element in one change, another set at once");
  concurrently(
      [](auto& d) {
        ASSERT_TRUE(ml(d).move_element(0, 2).ok());
        ASSERT_TRUE(ml(d).set(2, text("A")).ok());
      },
      [](auto& d) { ASSERT_TRUE(ml(d).set(0, text("not A")).ok()); }, R"(["b","c","A"])");
  SCOPED_TRACE("a delete of the slot an element moved away from keeps it");
  concurrently([](auto& d) { ASSERT_TRUE(ml(d).move_element(0, 2).ok()); },
               [](auto& d) { ASSERT_TRUE(ml(d).delete_(0, 1).ok()); }, R"(["b","c","a"])");
  SCOPED_TRACE("a delete of the slot it moved to deletes it");
  concurrently(
      [](auto& d) {
        ASSERT_TRUE(ml(d).move_element(0, 2).ok());
        d.commit();
        ASSERT_TRUE(ml(d).delete_(2, 1).ok());
      },
      [](auto& d) { ASSERT_TRUE(ml(d).set(2, text("C")).ok()); }, R"(["b","C"])");
  SCOPED_TRACE("inserts next to a moved element keep their place");
  concurrently([](auto& d) { ASSERT_TRUE(ml(d).move_element(2, 0).ok()); },
               [](auto& d) { ASSERT_TRUE(ml(d).insert(2, text("x")).ok()); }, R"(["c","a","b","x"])");
}

// Events: a move of x from 0 to the end of [x, y, z] is an insert at 3 (from
// a move) and a delete at 0, committed or imported.
TEST(MovableListMergeTest, ImportEventOfAMove) {
  KelpDocImpl p1 = doc_with_peer(1), p2 = doc_with_peer(2);
  for (const char* v : {"x", "y", "z"}) ASSERT_TRUE(ml(p1).push(text(v)).ok());
  p1.commit();
  ASSERT_TRUE(p2.import(*p1.export_(ExportMode::snapshot())).ok());
  VersionVector start = p1.oplog_vv();
  std::vector<std::string> seen;
  auto record = [&](KelpDocImpl& d) {
    return d.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
      for (const TargetDiff* t : e.diffs) seen.push_back(diff_debug_string(t->diff));
    }));
  };
  Subscription local = record(p1);
  Subscription imported = record(p2);
  ASSERT_TRUE(ml(p1).move_element(0, 2).ok());
  p1.commit();
  ASSERT_TRUE(p2.import(*p1.export_(ExportMode::updates(start))).ok());
  // The commit's event and the import's are one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("from_move: true"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(json(ml(p2).get_value()), R"(["y","z","x"])");
}

}  // namespace movable_list_calc_test
}  // namespace kelp
