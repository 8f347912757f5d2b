// Two replicas of one map edit it concurrently from a shared snapshot; every
// road that brings both edits together must give the same value: importing
// each other's updates, a snapshot plus both updates in either order, a
// snapshot of the merged replica, and the whole history from an empty
// document.
#include <gtest/gtest.h>

#include <functional>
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

}  // namespace
}  // namespace kelp
