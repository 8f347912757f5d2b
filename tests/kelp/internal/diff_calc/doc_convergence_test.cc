// Two replicas of one map edit it concurrently from a shared snapshot; every
// road that brings both edits together must give the same value: importing
// each other's updates, a snapshot plus both updates in either order, a
// snapshot of the merged replica, and the whole history from an empty
// document. Three replicas writing one key, two of them an equal value,
// must agree on the write that won in every order of delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {
namespace {

using Edit = std::function<void(KelpDocImpl&)>;

MapHandler root(KelpDocImpl& d) { return d.get_map("m"); }

void set(KelpDocImpl& d, const char* key, int64_t v) { ASSERT_TRUE(root(d).insert(key, KelpValue::from_i64(v)).ok()); }

// The child map under `key`, created when absent.
MapHandler child(KelpDocImpl& d, const char* key) {
  auto c = root(d).get_child_handler(key);
  if (c.ok()) {
    if (auto* m = c->as_map()) return *m;
  }
  return root(d).insert_container(key, MapHandler::new_detached()).value();
}

std::string json(const KelpDocImpl& d) { return d.get_deep_value().to_json_value().dump(); }

std::vector<uint8_t> must(Result<std::vector<uint8_t>, KelpEncodeError> r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>();
}

KelpDocImpl load(const std::vector<uint8_t>& snapshot, PeerID peer) {
  KelpDocImpl d = KelpDocImpl::from_snapshot_public(snapshot).value();
  EXPECT_TRUE(d.set_peer_id(peer).ok());
  return d;
}

TEST(DocConvergenceTest, MapsConvergeOnEveryRoad) {
  struct Case {
    const char* name;
    Edit base, a, b;   // a runs on peer 1, b on peer 2
    std::string want;  // deep value of root "m" as JSON
  };
  const Case cases[] = {
      {"set/set at equal Lamport times: greater peer", [](KelpDocImpl&) {}, [](KelpDocImpl& d) { set(d, "k", 1); },
       [](KelpDocImpl& d) { set(d, "k", 2); }, R"({"k":2})"},
      {"delete against a set: greater peer", [](KelpDocImpl& d) { set(d, "k", 0); },
       [](KelpDocImpl& d) { ASSERT_TRUE(root(d).delete_("k").ok()); }, [](KelpDocImpl& d) { set(d, "k", 5); },
       R"({"k":5})"},
      {"set against a delete: greater peer", [](KelpDocImpl& d) { set(d, "k", 0); },
       [](KelpDocImpl& d) { set(d, "k", 5); }, [](KelpDocImpl& d) { ASSERT_TRUE(root(d).delete_("k").ok()); }, R"({})"},
      {"newer set wins over the greater peer", [](KelpDocImpl&) {},
       [](KelpDocImpl& d) {
         set(d, "j", 0);
         set(d, "k", 1);
       },
       [](KelpDocImpl& d) { set(d, "k", 2); }, R"({"j":0,"k":1})"},
      {"child maps created on both sides", [](KelpDocImpl&) {},
       [](KelpDocImpl& d) { ASSERT_TRUE(child(d, "a").insert("x", KelpValue::from_i64(1)).ok()); },
       [](KelpDocImpl& d) { ASSERT_TRUE(child(d, "b").insert("y", KelpValue::from_i64(2)).ok()); },
       R"({"a":{"x":1},"b":{"y":2}})"},
      {"edits inside a child deleted concurrently",
       [](KelpDocImpl& d) { ASSERT_TRUE(child(d, "c").insert("f", KelpValue::from_i64(1)).ok()); },
       [](KelpDocImpl& d) { ASSERT_TRUE(root(d).delete_("c").ok()); },
       [](KelpDocImpl& d) {
         ASSERT_TRUE(child(d, "c").insert("f", KelpValue::from_i64(2)).ok());
         set(d, "other", 3);
       },
       R"({"other":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelpDocImpl base = KelpDocImpl::new_public();
    ASSERT_TRUE(base.set_peer_id(9).ok());
    c.base(base);
    std::vector<uint8_t> snapshot = must(base.export_(ExportMode::snapshot()));
    std::vector<uint8_t> base_updates = must(base.export_(ExportMode::updates(VersionVector())));
    KelpDocImpl a = load(snapshot, 1);
    KelpDocImpl b = load(snapshot, 2);
    VersionVector base_vv = a.oplog_vv();
    c.a(a);
    c.b(b);
    std::vector<uint8_t> ua = must(a.export_(ExportMode::updates(base_vv)));
    std::vector<uint8_t> ub = must(b.export_(ExportMode::updates(base_vv)));
    std::string want = std::string(R"({"m":)") + c.want + "}";

    ASSERT_TRUE(a.import(ub).ok());
    ASSERT_TRUE(b.import(ua).ok());
    EXPECT_EQ(json(a), want) << "a after b's update";
    EXPECT_EQ(json(b), want) << "b after a's update";
    for (bool a_first : {true, false}) {
      KelpDocImpl s = load(snapshot, 3);
      ASSERT_TRUE(s.import(a_first ? ua : ub).ok());
      ASSERT_TRUE(s.import(a_first ? ub : ua).ok());
      EXPECT_EQ(json(s), want) << "snapshot plus updates, a first: " << a_first;
      EXPECT_EQ(s.oplog_vv(), a.oplog_vv());
    }
    EXPECT_EQ(json(load(must(a.export_(ExportMode::snapshot())), 4)), want) << "merged snapshot";
    KelpDocImpl empty = KelpDocImpl::new_public();
    ASSERT_TRUE(empty.import(ub).ok());  // waits for the base
    ASSERT_TRUE(empty.import(base_updates).ok());
    ASSERT_TRUE(empty.import(ua).ok());
    EXPECT_EQ(json(empty), want) << "from an empty document";
  }
}

// What one replica shows of the contested key: the document's value and the
// peer whose write of "k" won, which a later concurrent write is weighed
// against.
struct Shown {
  std::string value;
  std::optional<PeerID> winner;
};

Shown shown(KelpDocImpl& d) { return Shown{json(d), root(d).get_last_editor("k")}; }

std::string text(const Shown& s) {
  return s.value + " won by " + (s.winner ? std::to_string(*s.winner) : std::string("nobody"));
}

TEST(DocConvergenceTest, EqualValuesStillTakeTheWinningWrite) {
  // Peers 1, 2 and 3 write "k" concurrently (one Lamport time), 1 and 3 an
  // equal value: peer 3's write wins. A replica that holds peer 1's write
  // and then receives peer 3's must take peer 3's as the winner although
  // the value stays, or peer 2's write, arriving last, wins there alone.
  struct Case {
    const char* name;
    Edit equal, other;  // `equal` runs on peers 1 and 3, `other` on peer 2
  };
  const Case cases[] = {
      {"plain values", [](KelpDocImpl& d) { set(d, "k", 1); }, [](KelpDocImpl& d) { set(d, "k", 2); }},
      {"against a child map", [](KelpDocImpl& d) { set(d, "k", 1); },
       [](KelpDocImpl& d) { ASSERT_TRUE(child(d, "k").insert("x", KelpValue::from_i64(2)).ok()); }},
      {"deletes", [](KelpDocImpl& d) { ASSERT_TRUE(root(d).delete_("k").ok()); },
       [](KelpDocImpl& d) { set(d, "k", 2); }},
  };
  for (const Case& c : cases) {
    // Alone, the map ops take the import's own last-writer path; beside a
    // list op the difference calculation compares the two versions.
    for (bool with_list : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_list ? ", beside list ops" : ""));
      KelpDocImpl base = KelpDocImpl::new_public();
      ASSERT_TRUE(base.set_peer_id(9).ok());
      set(base, "k", 0);
      ASSERT_TRUE(base.get_list("l").push(KelpValue::from_i64(0)).ok());
      std::vector<uint8_t> snapshot = must(base.export_(ExportMode::snapshot()));
      VersionVector base_vv = base.oplog_vv();
      std::vector<KelpDocImpl> peers;
      std::vector<std::vector<uint8_t>> updates;
      for (PeerID p : {1, 2, 3}) {
        KelpDocImpl d = load(snapshot, p);
        (p == 2 ? c.other : c.equal)(d);
        if (with_list) {
          ASSERT_TRUE(d.get_list("l").push(KelpValue::from_i64(static_cast<int64_t>(p))).ok());
        }
        updates.push_back(must(d.export_(ExportMode::updates(base_vv))));
        peers.push_back(std::move(d));
      }

      KelpDocImpl newcomer = KelpDocImpl::new_public();
      std::vector<std::vector<uint8_t>> all = updates;
      all.push_back(must(base.export_(ExportMode::updates(VersionVector()))));
      ASSERT_TRUE(newcomer.import_batch(all).ok());
      const Shown want = shown(newcomer);
      EXPECT_EQ(want.winner, std::optional<PeerID>(3));

      std::array<size_t, 3> order = {0, 1, 2};
      do {
        std::string name =
            "order " + std::to_string(order[0] + 1) + std::to_string(order[1] + 1) + std::to_string(order[2] + 1);
        // A replica loaded from the base, its map still a stored record, and
        // the live replica of the first peer, which receives the other two.
        KelpDocImpl fresh = load(snapshot, 10);
        for (size_t i : order) ASSERT_TRUE(fresh.import(updates[i]).ok());
        EXPECT_EQ(text(shown(fresh)), text(want)) << name;
        KelpDocImpl live = peers[order[0]].fork().value();
        for (size_t i : {order[1], order[2]}) ASSERT_TRUE(live.import(updates[i]).ok());
        EXPECT_EQ(text(shown(live)), text(want)) << name << ", live";
        // The snapshots written afterwards hold the winner too.
        KelpDocImpl reloaded = load(must(fresh.export_(ExportMode::snapshot())), 11);
        EXPECT_EQ(text(shown(reloaded)), text(want)) << name << ", reloaded";
        if (!with_list) continue;
        // Where the versions are compared, an import that only changes the
        // winner of an equal value reports nothing of "k".
        KelpDocImpl watched = load(snapshot, 13);
        bool reported = false;
        Subscription sub = watched.subscribe_all(
            std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
              for (const TargetDiff* d : e.diffs) {
                const auto* m = std::get_if<ResolvedMapDelta>(&d->diff);
                if (d->id.is_root() && m && m->updated.count("k")) reported = true;
              }
            }));
        auto k_value = [&] {
          nlohmann::json m = watched.get_deep_value().to_json_value()["m"];
          return m.contains("k") ? m["k"].dump() : std::string("absent");
        };
        for (size_t i : order) {
          std::string before = k_value();
          reported = false;
          ASSERT_TRUE(watched.import(updates[i]).ok());
          EXPECT_EQ(reported, k_value() != before) << name << ", update of peer " << i + 1;
        }
        EXPECT_EQ(text(shown(watched)), text(want)) << name << ", watched";
      } while (std::next_permutation(order.begin(), order.end()));

      // A checkout to each peer's own version shows that peer's winner,
      // also where the value there equals the one shown before.
      for (KelpDocImpl& p : peers) {
        ASSERT_TRUE(newcomer.checkout(p.oplog_frontiers()).ok());
        EXPECT_EQ(text(shown(newcomer)), text(shown(p))) << "checkout to peer " << p.peer_id();
        KelpDocImpl at = load(must(newcomer.export_(ExportMode::snapshot_at(p.oplog_frontiers()))), 12);
        EXPECT_EQ(text(shown(at)), text(shown(p))) << "snapshot at peer " << p.peer_id();
      }
      ASSERT_TRUE(newcomer.checkout_to_latest().ok());
      EXPECT_EQ(text(shown(newcomer)), text(want));
    }
  }
}

}  // namespace
}  // namespace kelp
