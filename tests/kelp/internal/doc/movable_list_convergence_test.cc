// Three peers insert, move, set and delete elements of movable lists at
// random (a root movable list with maps and movable lists nested in its
// slots) and exchange what they have. Whatever the order changes arrive in,
// every peer ends with the same deep value, no element is duplicated, an
// element no peer deleted is still there, a snapshot loads to an equal
// document, and checking a document out at any version it passed through
// gives what a fresh document built from the changes up to that version
// holds.
//
// KELP_CONVERGENCE_SECONDS (default 2) bounds each run; KELP_CONVERGENCE_SEED
// runs one session only, to reproduce a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace movable_list_convergence_test {

constexpr int kPeers = 3;
constexpr size_t kMaxContainers = 12;

std::vector<uint8_t> must(Result<std::vector<uint8_t>, KelpEncodeError> r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>();
}

// An element's value is "e<peer>.<n>", a set after it "e<peer>.<n>~<k>":
// the part before '~' names the element whatever its value.
std::string element_of(const KelpValue& v) {
  if (!v.is_string()) return std::string();
  std::string s(v.as_string());
  if (s.empty() || s[0] != 'e') return std::string();
  return s.substr(0, s.find('~'));
}

// Every live movable list of `doc` (the root "ml" and the ones nested in
// it, through maps too) with its id.
std::vector<MovableListHandler> movable_lists(KelpDocImpl& doc) {
  std::vector<MovableListHandler> out;
  std::vector<Handler> stack{Handler(doc.get_movable_list("ml"))};
  while (!stack.empty()) {
    Handler h = std::move(stack.back());
    stack.pop_back();
    if (const MovableListHandler* ml = h.as_movable_list()) {
      out.push_back(*ml);
      for (uint64_t i = 0, n = ml->len(); i < n; ++i) {
        std::optional<ValueOrHandler> v = ml->get_value_or_handler(i);
        if (v && v->is_handler()) stack.push_back(v->handler());
      }
    } else if (const MapHandler* m = h.as_map()) {
      for (const ValueOrHandler& v : m->values()) {
        if (v.is_handler()) stack.push_back(v.handler());
      }
    }
  }
  return out;
}

class Session {
 public:
  explicit Session(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < kPeers; ++i) {
      peers_.push_back(testing::doc_with_peer(static_cast<PeerID>(i + 1)));
      inbox_.emplace_back();
    }
  }

  void run(int steps) {
    for (int s = 0; s < steps && !::testing::Test::HasFailure(); ++s) {
      size_t p = pick(kPeers);
      if (pick(100) < 65) {
        edit(p);
      } else {
        exchange(p, pick(kPeers));
      }
    }
  }

  // Delivers everything, then checks the agreement, the elements, the
  // snapshots and the past versions.
  void settle_and_check() {
    for (size_t p = 0; p < kPeers; ++p) {
      commit(p);
      deliver_inbox(p);
    }
    for (int round = 0; round < 2; ++round) {
      for (size_t a = 0; a < kPeers; ++a) {
        for (size_t b = 0; b < kPeers; ++b) {
          if (a != b) send_updates(a, b);
        }
      }
    }
    KelpDocImpl& first = peers_[0];
    KelpValue value0 = first.get_deep_value();
    for (KelpDocImpl& doc : peers_) {
      EXPECT_EQ(doc.oplog_vv(), first.oplog_vv());
      EXPECT_EQ(doc.get_deep_value(), value0)
          << doc.get_deep_value().to_json_value().dump() << " against " << value0.to_json_value().dump();
      Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot_public(must(doc.export_(ExportMode::snapshot())));
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(loaded->oplog_vv(), first.oplog_vv());
      EXPECT_EQ(loaded->get_deep_value(), value0);
    }
    check_elements(first);
    check_past_versions(first);
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  KelpValue new_element(size_t p) {
    return KelpValue::from_text("e" + std::to_string(p + 1) + "." + std::to_string(++made_));
  }

  Handler random_child(size_t p) {
    if (pick(2) == 0) {
      MapHandler m = MapHandler::new_detached();
      if (pick(2) == 0) {
        EXPECT_TRUE(m.insert("k", KelpValue::from_i64(static_cast<int64_t>(pick(100)))).ok());
      }
      return Handler(m);
    }
    MovableListHandler l = MovableListHandler::new_detached();
    for (uint64_t k = pick(3); k > 0; --k) EXPECT_TRUE(l.push(new_element(p)).ok());
    return Handler(l);
  }

  void edit_list(size_t p, const MovableListHandler& l, bool may_nest) {
    uint64_t n = l.len();
    uint64_t r = pick(12);
    if (r < 4 || n == 0) {
      uint64_t pos = pick(n + 1);
      for (uint64_t k = 0, run = 1 + pick(3); k < run; ++k) {
        Result<void> r = l.insert(pos + k, new_element(p));
        EXPECT_TRUE(r.ok()) << r.error().to_string();
      }
    } else if (r < 7) {
      EXPECT_TRUE(l.move_element(pick(n), pick(n)).ok());
    } else if (r < 9) {
      // A set keeps the element's name (child containers are not set).
      uint64_t at = pick(n);
      std::optional<KelpValue> old = l.get(at);
      std::string e = old ? element_of(*old) : std::string();
      if (!e.empty()) EXPECT_TRUE(l.set(at, KelpValue::from_text(e + "~" + std::to_string(++made_))).ok());
    } else if (r < 11) {
      uint64_t pos = pick(n);
      uint64_t len = 1 + pick(std::min<uint64_t>(n - pos, 2));
      for (uint64_t k = 0; k < len; ++k) {
        if (std::optional<KelpValue> v = l.get(pos + k)) deleted_.insert(element_of(*v));
      }
      EXPECT_TRUE(l.delete_(pos, len).ok());
    } else if (may_nest) {
      EXPECT_TRUE(l.insert_container(pick(n + 1), random_child(p)).ok());
    }
  }

  void edit(size_t p) {
    std::vector<MovableListHandler> all = movable_lists(peers_[p]);
    const MovableListHandler& target = all[pick(all.size())];
    edit_list(p, target, all.size() < kMaxContainers);
    // Several edits share a transaction now and then.
    if (pick(3) != 0) commit(p);
  }

  void commit(size_t p) {
    peers_[p].commit();
    versions_.emplace_back(peers_[p].oplog_frontiers(), peers_[p].oplog_vv());
  }

  void send_updates(size_t from, size_t to) {
    commit(from);
    commit(to);
    std::vector<uint8_t> u = must(peers_[from].export_(ExportMode::updates(peers_[to].oplog_vv())));
    EXPECT_TRUE(peers_[to].import(u).ok());
  }

  void deliver_inbox(size_t p) {
    std::shuffle(inbox_[p].begin(), inbox_[p].end(), rng_);
    for (const std::vector<uint8_t>& blob : inbox_[p]) EXPECT_TRUE(peers_[p].import(blob).ok());
    inbox_[p].clear();
  }

  void exchange(size_t from, size_t to) {
    commit(from);
    commit(to);
    uint64_t r = pick(100);
    if (r < 50) {
      if (from != to) send_updates(from, to);
    } else if (r < 75) {
      // Held back: later ones may arrive before the ones they depend on.
      inbox_[to].push_back(must(peers_[from].export_(ExportMode::updates(peers_[to].oplog_vv()))));
      if (pick(3) == 0) deliver_inbox(to);
    } else if (r < 85) {
      EXPECT_TRUE(peers_[to].import(must(peers_[from].export_(ExportMode::snapshot()))).ok());
    } else if (r < 92) {
      // A peer looks at an older version and comes back.
      const auto& [f, vv] = versions_[pick(versions_.size())];
      if (peers_[to].oplog_vv().includes_vv(vv)) {
        EXPECT_TRUE(peers_[to].checkout(f).ok());
        EXPECT_TRUE(peers_[to].checkout_to_latest().ok());
      }
    } else {
      Result<KelpDocImpl> reloaded =
          KelpDocImpl::from_snapshot_public(must(peers_[to].export_(ExportMode::snapshot())));
      ASSERT_TRUE(reloaded.ok());
      EXPECT_EQ(reloaded->get_deep_value(), peers_[to].get_deep_value());
      peers_[to] = std::move(reloaded).value();
      EXPECT_TRUE(peers_[to].set_peer_id(static_cast<PeerID>(to + 1)).ok());
    }
  }

  // No element twice; every element nobody deleted, in a list still there,
  // is there.
  void check_elements(KelpDocImpl& doc) {
    std::map<std::string, int> seen;
    for (const MovableListHandler& l : movable_lists(doc)) {
      KelpValue list = l.get_value();
      for (const KelpValue& v : list.as_list()) {
        std::string e = element_of(v);
        if (!e.empty()) ++seen[e];
      }
    }
    for (const auto& [e, n] : seen) EXPECT_EQ(n, 1) << e << " is duplicated";
    // The root's own inserts are never under a container that went.
    std::set<std::string> at_root;
    KelpValue root = doc.get_movable_list("ml").get_value();
    for (const KelpValue& v : root.as_list()) at_root.insert(element_of(v));
    for (const std::string& e : root_made_) {
      if (!deleted_.count(e)) EXPECT_TRUE(at_root.count(e)) << e << " was lost";
    }
  }

  void check_past_versions(KelpDocImpl& doc) {
    for (size_t i = 0; i < versions_.size(); i += 1 + versions_.size() / 24) {
      const auto& [f, vv] = versions_[i];
      KelpDocImpl fresh = KelpDocImpl::new_public();
      EXPECT_TRUE(fresh.import(must(doc.export_(ExportMode::updates_up_to(vv)))).ok());
      EXPECT_TRUE(doc.checkout(f).ok());
      // A root never written reads as empty.
      auto root_of = [](const KelpDocImpl& d) {
        KelpValue v = d.get_deep_value();
        auto it = v.as_map().find("ml");
        return it == v.as_map().end() ? KelpValue::from_list({}) : it->second;
      };
      EXPECT_EQ(root_of(doc), root_of(fresh)) << "at version " << i << ": " << root_of(doc).to_json_value().dump()
                                              << " against " << root_of(fresh).to_json_value().dump();
    }
    EXPECT_TRUE(doc.checkout_to_latest().ok());
  }

 public:
  // The root list's own elements, noted as they are made there.
  void note_root_elements() {
    for (KelpDocImpl& doc : peers_) {
      KelpValue root = doc.get_movable_list("ml").get_value();
      for (const KelpValue& v : root.as_list()) {
        if (!element_of(v).empty()) root_made_.insert(element_of(v));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<KelpDocImpl> peers_;
  std::vector<std::vector<std::vector<uint8_t>>> inbox_;
  std::vector<std::pair<Frontiers, VersionVector>> versions_;
  std::set<std::string> deleted_;
  std::set<std::string> root_made_;
  uint64_t made_ = 0;
};

template <typename F>
void for_seeds(F&& one) {
  const char* seed_env = std::getenv("KELP_CONVERGENCE_SEED");
  const char* seconds_env = std::getenv("KELP_CONVERGENCE_SECONDS");
  double seconds = seconds_env != nullptr ? std::strtod(seconds_env, nullptr) : 2.0;
  auto start = std::chrono::steady_clock::now();
  uint64_t seed = seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 1;
  do {
    SCOPED_TRACE("KELP_CONVERGENCE_SEED=" + std::to_string(seed));
    one(seed);
    ++seed;
  } while (seed_env == nullptr && !::testing::Test::HasFailure() &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds);
}

TEST(MovableListConvergenceTest, PeersAgreeAfterAnyExchange) {
  for_seeds([](uint64_t seed) {
    Session s(seed);
    for (int part = 0; part < 6; ++part) {
      s.run(20);
      s.note_root_elements();
    }
    s.settle_and_check();
  });
}

// Three peers edit one shared list concurrently, then a fourth document
// takes their changes in each of the six orders: all six agree.
TEST(MovableListConvergenceTest, EveryImportOrderGivesOneList) {
  for_seeds([](uint64_t seed) {
    std::mt19937_64 rng(seed);
    KelpDocImpl base = testing::doc_with_peer(9);
    MovableListHandler root = base.get_movable_list("ml");
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(root.push(KelpValue::from_text("e9." + std::to_string(i))).ok());
    MapHandler child = MapHandler::new_detached();
    ASSERT_TRUE(child.insert("k", KelpValue::from_i64(1)).ok());
    ASSERT_TRUE(root.insert_container(2, Handler(child)).ok());
    base.commit();
    std::vector<uint8_t> start = must(base.export_(ExportMode::snapshot()));
    std::vector<std::vector<uint8_t>> updates;
    for (PeerID p = 1; p <= 3; ++p) {
      KelpDocImpl doc = testing::doc_with_peer(p);
      ASSERT_TRUE(doc.import(start).ok());
      VersionVector before = doc.oplog_vv();
      MovableListHandler l = doc.get_movable_list("ml");
      for (int k = 0; k < 8; ++k) {
        uint64_t n = l.len();
        switch (rng() % 4) {
          case 0: ASSERT_TRUE(l.move_element(rng() % n, rng() % n).ok()); break;
          case 1: {
            uint64_t i = rng() % n;
            std::string e = element_of(*l.get(i));
            if (!e.empty()) ASSERT_TRUE(l.set(i, KelpValue::from_text(e + "~" + std::to_string(k))).ok());
            break;
          }
          case 2:
            if (n > 2) ASSERT_TRUE(l.delete_(rng() % n, 1).ok());
            break;
          default:
            ASSERT_TRUE(
                l.insert(rng() % (n + 1), KelpValue::from_text("e" + std::to_string(p) + "." + std::to_string(k)))
                    .ok());
        }
        if (rng() % 2 == 0) doc.commit();
      }
      doc.commit();
      updates.push_back(must(doc.export_(ExportMode::updates(before))));
    }
    std::vector<int> order = {0, 1, 2};
    std::optional<KelpValue> agreed;
    do {
      KelpDocImpl doc = KelpDocImpl::new_public();
      ASSERT_TRUE(doc.import(start).ok());
      for (int i : order) ASSERT_TRUE(doc.import(updates[i]).ok());
      KelpValue v = doc.get_deep_value();
      if (!agreed) agreed = v;
      EXPECT_EQ(v, *agreed) << v.to_json_value().dump() << " against " << agreed->to_json_value().dump();
      // Each element once, the child map too, wherever they went.
      int maps = 0;
      std::map<std::string, int> seen;
      for (const KelpValue& e : v.as_map().at("ml").as_list()) {
        maps += e.is_map() ? 1 : 0;
        if (!element_of(e).empty()) EXPECT_EQ(++seen[element_of(e)], 1) << element_of(e) << " is duplicated";
      }
      EXPECT_LE(maps, 1);
    } while (std::next_permutation(order.begin(), order.end()));
  });
}

// A document whose history starts at a shallow root holds its movable
// list whole: it takes later and concurrent edits as the full document
// does, and checks out at its root (slots deleted since come back from the
// root's state).
TEST(MovableListConvergenceTest, ShallowRootsKeepEveryElement) {
  KelpDocImpl full = testing::doc_with_peer(1);
  MovableListHandler l = full.get_movable_list("ml");
  for (const char* v : {"a", "b", "c", "d"}) ASSERT_TRUE(l.push(KelpValue::from_text(v)).ok());
  full.commit();
  ASSERT_TRUE(l.move_element(1, 3).ok());
  ASSERT_TRUE(l.set(1, KelpValue::from_text("C")).ok());
  full.commit();
  Frontiers root = full.oplog_frontiers();
  VersionVector root_vv = full.oplog_vv();
  KelpValue at_root = l.get_value();
  Result<KelpDocImpl> shallow =
      KelpDocImpl::from_snapshot_public(must(full.export_(ExportMode::shallow_snapshot(root))));
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(shallow->get_movable_list("ml").get_value(), at_root);

  // A concurrent peer from the root, and the full document going on.
  KelpDocImpl other = testing::doc_with_peer(2);
  ASSERT_TRUE(other.import(must(full.export_(ExportMode::snapshot()))).ok());
  ASSERT_TRUE(other.get_movable_list("ml").move_element(0, 3).ok());
  ASSERT_TRUE(other.get_movable_list("ml").set(2, KelpValue::from_text("B")).ok());
  other.commit();
  ASSERT_TRUE(l.delete_(0, 1).ok());
  ASSERT_TRUE(l.move_element(0, 2).ok());
  full.commit();
  for (KelpDocImpl* from : {&full, &other}) {
    std::vector<uint8_t> u = must(from->export_(ExportMode::updates(root_vv)));
    ASSERT_TRUE(shallow->import(u).ok());
    if (from == &other) ASSERT_TRUE(full.import(u).ok());
  }
  KelpValue latest = l.get_value();
  EXPECT_EQ(shallow->get_movable_list("ml").get_value(), latest)
      << shallow->get_movable_list("ml").get_value().to_json_value().dump() << " against "
      << latest.to_json_value().dump();
  ASSERT_TRUE(shallow->checkout(root).ok());
  EXPECT_EQ(shallow->get_movable_list("ml").get_value(), at_root);
  ASSERT_TRUE(shallow->checkout_to_latest().ok());
  EXPECT_EQ(shallow->get_movable_list("ml").get_value(), latest);
  // Its own snapshot loads to the same list.
  Result<KelpDocImpl> again = KelpDocImpl::from_snapshot_public(must(shallow->export_(ExportMode::snapshot())));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get_movable_list("ml").get_value(), latest);
}

}  // namespace movable_list_convergence_test
}  // namespace kelp
