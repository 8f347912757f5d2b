// Three peers edit one document at random (a root map, a root list and a
// root text, with maps, lists and texts nested in map entries and list
// slots; texts are typed into, deleted from (anchors too), marked and
// unmarked) and exchange what they have in random ways: updates since the
// receiver's version, stale updates that repeat what it has, updates held
// back and delivered out of order, whole snapshots, and restarts from
// their own snapshot. Once everything is delivered, every peer must hold the same
// version, deep value and styled texts, and its snapshot, and its shallow
// snapshots at the latest and at an earlier version, must load into a
// document with that version and value; a shallow one takes later edits
// that the others then take from it.
//
// KELP_CONVERGENCE_SECONDS (default 2) bounds the run; KELP_CONVERGENCE_SEED
// runs one session only, to reproduce a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/doc/text_edits.h"

namespace kelp {
namespace {

constexpr int kPeers = 3;
constexpr size_t kMaxContainers = 24;
const ContainerID kRootText = ContainerID::new_root("t", ContainerType::Text);

std::vector<uint8_t> must(Result<std::vector<uint8_t>, KelpEncodeError> r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<uint8_t>();
}

struct Peer {
  PeerID id;
  KelpDocImpl doc;
  std::vector<std::vector<uint8_t>> inbox;  // held back, delivered in any order
};

// The texts of a document, root first, and their styled spans.
std::vector<ContainerIdx> texts_of(KelpDocImpl& doc) {
  std::vector<ContainerIdx> out{doc.arena().register_container(kRootText)};
  for (const Handler& h : testing::live_containers(doc)) {
    if (h.container_type() == ContainerType::Text) out.push_back(h.idx());
  }
  return out;
}

// The styled spans of every text, by id (indexes differ between documents).
std::vector<std::pair<ContainerID, KelpValue>> styled_texts(KelpDocImpl& doc) {
  std::vector<std::pair<ContainerID, KelpValue>> out;
  for (ContainerIdx idx : texts_of(doc))
    out.emplace_back(*doc.arena().idx_to_id(idx), testing::richtext_value(doc, idx));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first.to_string() < b.first.to_string(); });
  return out;
}

std::string dump(const std::vector<std::pair<ContainerID, KelpValue>>& texts) {
  std::string out;
  for (const auto& [id, v] : texts) out += "\n  " + id.to_string() + " " + v.to_json_value().dump();
  return out;
}

class Session {
 public:
  explicit Session(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < kPeers; ++i) {
      Peer p{static_cast<PeerID>(i + 1), KelpDocImpl::new_public(), {}};
      EXPECT_TRUE(p.doc.set_peer_id(p.id).ok());
      peers_.push_back(std::move(p));
    }
  }

  void run(int steps) {
    for (int s = 0; s < steps && !::testing::Test::HasFailure(); ++s) {
      uint64_t r = pick(100);
      if (r < 60) {
        edit(peers_[pick(kPeers)]);
      } else {
        exchange(peers_[pick(kPeers)], peers_[pick(kPeers)], r);
      }
    }
  }

  // Delivers everything and checks that the peers agree.
  void settle_and_check() {
    for (Peer& p : peers_) {
      p.doc.commit();
      deliver_inbox(p);
    }
    for (int round = 0; round < 2; ++round) {
      for (Peer& from : peers_) {
        for (Peer& to : peers_) {
          if (&from != &to) send_updates(from, to);
        }
      }
    }
    KelpDocImpl& first = peers_[0].doc;
    KelpValue value0 = first.get_deep_value();
    const auto texts0 = styled_texts(first);
    for (Peer& p : peers_) {
      SCOPED_TRACE("peer " + std::to_string(p.id));
      EXPECT_EQ(p.doc.oplog_vv(), first.oplog_vv());
      EXPECT_EQ(p.doc.oplog_frontiers(), first.oplog_frontiers());
      EXPECT_EQ(p.doc.get_deep_value(), value0)
          << p.doc.get_deep_value().to_json_value().dump() << " against " << value0.to_json_value().dump();
      EXPECT_EQ(styled_texts(p.doc), texts0) << dump(styled_texts(p.doc)) << "\nagainst" << dump(texts0);
      // Snapshot bytes are not compared: version vectors are written in
      // hash-map order and a store keeps the states of dead containers it
      // has seen, both of which depend on the road each peer took.
      Result<KelpDocImpl> loaded = KelpDocImpl::from_snapshot_public(must(p.doc.export_(ExportMode::snapshot())));
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(loaded->oplog_vv(), first.oplog_vv());
      EXPECT_EQ(loaded->oplog_frontiers(), first.oplog_frontiers());
      EXPECT_EQ(loaded->state_frontiers(), first.oplog_frontiers());
      EXPECT_EQ(loaded->len_changes(), first.len_changes());
      EXPECT_EQ(loaded->get_deep_value(), value0);
      EXPECT_EQ(styled_texts(*loaded), texts0);
    }
    check_shallow_snapshots();
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  // Shallow snapshots of the settled document, at its latest version and at
  // one seen on the way, load with its value; each takes an edit whose
  // update the others take.
  void check_shallow_snapshots() {
    KelpDocImpl& first = peers_[0].doc;
    std::vector<Frontiers> at{first.oplog_frontiers()};
    if (!seen_.empty()) at.push_back(seen_[pick(seen_.size())]);
    for (const Frontiers& f : at) {
      SCOPED_TRACE("shallow at " + f.debug_string());
      Result<KelpDocImpl> shallow =
          KelpDocImpl::from_snapshot_public(must(first.export_(ExportMode::shallow_snapshot(f))));
      ASSERT_TRUE(shallow.ok());
      EXPECT_EQ(shallow->get_deep_value(), first.get_deep_value());
      EXPECT_EQ(styled_texts(*shallow), styled_texts(first));
      ASSERT_TRUE(shallow->set_peer_id(kPeers + 1).ok());
      ASSERT_TRUE(shallow->checkout(f).ok());
      auto there = first.fork_at(f);
      ASSERT_TRUE(there.ok());
      EXPECT_EQ(shallow->get_deep_value(), there->get_deep_value());
      EXPECT_EQ(styled_texts(*shallow), styled_texts(*there));
      ASSERT_TRUE(shallow->checkout_to_latest().ok());
      std::vector<ContainerIdx> texts = texts_of(*shallow);
      edit_text(*shallow, texts[pick(texts.size())]);
      shallow->commit();
      KelpDocImpl other = KelpDocImpl::from_snapshot_public(must(first.export_(ExportMode::snapshot()))).value();
      EXPECT_TRUE(other.import(must(shallow->export_(ExportMode::updates(first.oplog_vv())))).ok());
      EXPECT_EQ(other.get_deep_value(), shallow->get_deep_value());
      EXPECT_EQ(styled_texts(other), styled_texts(*shallow));
    }
  }

  std::string random_text() {
    static const char* kTexts[] = {"a", "bc", "é", "xyz", "€", "😀", " "};
    return kTexts[pick(7)];
  }

  // Typing runs, deletions of characters (the anchors kept, as the text
  // handler keeps them), of single anchors (as a peer's op may), marks and
  // unmarks over random ranges.
  void edit_text(KelpDocImpl& doc, ContainerIdx idx) {
    testing::TextEditor t{doc, idx};
    uint64_t n = t.len();
    uint64_t r = pick(10);
    if (r < 5 || n == 0) {
      uint64_t pos = pick(n + 1);
      for (uint64_t k = 0, run = 1 + pick(3); k < run; ++k) {
        std::string s = random_text();
        EXPECT_TRUE(t.insert(pos, s).ok());
        pos += unicode_len_of(s);
      }
    } else if (r < 7) {
      uint64_t pos = pick(n);
      EXPECT_TRUE(t.erase(pos, 1 + pick(std::min<uint64_t>(n - pos, 4))).ok());
    } else if (r == 7 && pick(2) == 0) {
      // An anchor as likely as a character.
      EXPECT_TRUE(t.erase_entity(pick(t.entity_len())).ok());
    } else {
      static const char* kKeys[] = {"bold", "link", "comment"};
      uint64_t a = pick(n + 1), b = pick(n + 1);
      KelpValue v = pick(3) == 0 ? KelpValue::null() : KelpValue::from_i64(static_cast<int64_t>(pick(3)));
      EXPECT_TRUE(t.mark(std::min(a, b), std::max(a, b), kKeys[pick(3)], v).ok());
    }
  }

  KelpValue random_value() {
    switch (pick(3)) {
      case 0: return KelpValue::from_i64(static_cast<int64_t>(pick(1000)));
      case 1: return KelpValue::from_text("v" + std::to_string(pick(100)));
      default: return KelpValue::from_bool(pick(2) == 0);
    }
  }

  std::string random_key() { return "k" + std::to_string(pick(5)); }

  // A new child: a map or a list, empty or holding a value already.
  Handler random_child() {
    if (pick(2) == 0) {
      MapHandler m = MapHandler::new_detached();
      if (pick(2) == 0) {
        EXPECT_TRUE(m.insert(random_key(), random_value()).ok());
      }
      return Handler(m);
    }
    ListHandler l = ListHandler::new_detached();
    if (pick(2) == 0) {
      EXPECT_TRUE(l.push(random_value()).ok());
    }
    return Handler(l);
  }

  void edit_map(KelpDocImpl& doc, const MapHandler& m, bool may_nest) {
    uint64_t r = pick(10);
    if (r < 5) {
      EXPECT_TRUE(m.insert(random_key(), random_value()).ok());
    } else if (r < 7) {
      EXPECT_TRUE(m.delete_(random_key()).ok());
    } else if (may_nest && r == 7) {
      ContainerIdx text = testing::new_text_in_map(doc, m.basic()->container_idx, random_key());
      if (pick(2) == 0) edit_text(doc, text);
    } else if (may_nest) {
      EXPECT_TRUE(m.insert_container(random_key(), random_child()).ok());
    }
  }

  void edit_list(KelpDocImpl& doc, const ListHandler& l, bool may_nest) {
    uint64_t n = l.len();
    uint64_t r = pick(10);
    if (r < 5 || n == 0) {
      // Runs of inserts at one place, as typing makes them.
      uint64_t pos = pick(n + 1);
      for (uint64_t k = 0, run = 1 + pick(3); k < run; ++k) EXPECT_TRUE(l.insert(pos + k, random_value()).ok());
    } else if (r < 8) {
      uint64_t pos = pick(n);
      EXPECT_TRUE(l.delete_(pos, 1 + pick(std::min<uint64_t>(n - pos, 3))).ok());
    } else if (may_nest && r == 8) {
      ContainerIdx text = testing::new_text_in_list(doc, l.basic()->container_idx, pick(n + 1));
      if (pick(2) == 0) edit_text(doc, text);
    } else if (may_nest) {
      EXPECT_TRUE(l.insert_container(pick(n + 1), random_child()).ok());
    }
  }

  void edit(Peer& p) {
    std::vector<Handler> all = testing::live_containers(p.doc);
    bool may_nest = all.size() < kMaxContainers;
    if (pick(3) == 0) {
      std::vector<ContainerIdx> texts = texts_of(p.doc);
      edit_text(p.doc, texts[pick(texts.size())]);
    } else {
      const Handler& target = all[pick(all.size())];
      if (const MapHandler* m = target.as_map()) edit_map(p.doc, *m, may_nest);
      if (const ListHandler* l = target.as_list()) edit_list(p.doc, *l, may_nest);
      if (target.container_type() == ContainerType::Text) edit_text(p.doc, target.idx());
    }
    // Several edits share a transaction now and then.
    if (pick(3) != 0) {
      p.doc.commit();
      if (pick(4) == 0) seen_.push_back(p.doc.oplog_frontiers());
    }
  }

  void send_updates(Peer& from, Peer& to) {
    from.doc.commit();
    to.doc.commit();
    std::vector<uint8_t> u = must(from.doc.export_(ExportMode::updates(to.doc.oplog_vv())));
    EXPECT_TRUE(to.doc.import(u).ok());
  }

  void deliver_inbox(Peer& p) {
    std::shuffle(p.inbox.begin(), p.inbox.end(), rng_);
    for (const std::vector<uint8_t>& blob : p.inbox) EXPECT_TRUE(p.doc.import(blob).ok());
    p.inbox.clear();
  }

  void exchange(Peer& from, Peer& to, uint64_t r) {
    from.doc.commit();
    to.doc.commit();
    if (r < 72) {
      if (&from != &to) send_updates(from, to);
    } else if (r < 80) {
      // Everything since a random older version: repeats what `to` has.
      VersionVector since;
      for (const auto& [peer, end] : to.doc.oplog_vv()) since.insert(peer, static_cast<Counter>(pick(end + 1)));
      to.inbox.push_back(must(from.doc.export_(ExportMode::updates(since))));
      if (pick(2) == 0) deliver_inbox(to);
    } else if (r < 88) {
      // Held back: later ones may arrive before the ones they depend on.
      to.inbox.push_back(must(from.doc.export_(ExportMode::updates(to.doc.oplog_vv()))));
      if (pick(3) == 0) deliver_inbox(to);
    } else if (r < 95) {
      EXPECT_TRUE(to.doc.import(must(from.doc.export_(ExportMode::snapshot()))).ok());
    } else {
      // `to` restarts from its own snapshot; its pending blobs stay queued.
      Result<KelpDocImpl> reloaded = KelpDocImpl::from_snapshot_public(must(to.doc.export_(ExportMode::snapshot())));
      ASSERT_TRUE(reloaded.ok());
      EXPECT_EQ(reloaded->get_deep_value(), to.doc.get_deep_value());
      EXPECT_EQ(styled_texts(*reloaded), styled_texts(to.doc));
      to.doc = std::move(reloaded).value();
      EXPECT_TRUE(to.doc.set_peer_id(to.id).ok());
    }
  }

  std::mt19937_64 rng_;
  std::vector<Peer> peers_;
  std::vector<Frontiers> seen_;  // versions some peer was at
};

TEST(RandomConvergenceTest, PeersAgreeAfterAnyExchange) {
  const char* seed_env = std::getenv("KELP_CONVERGENCE_SEED");
  const char* seconds_env = std::getenv("KELP_CONVERGENCE_SECONDS");
  double seconds = seconds_env != nullptr ? std::strtod(seconds_env, nullptr) : 2.0;
  auto start = std::chrono::steady_clock::now();
  uint64_t seed = seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 1;
  size_t sessions = 0;
  do {
    SCOPED_TRACE("KELP_CONVERGENCE_SEED=" + std::to_string(seed));
    Session s(seed);
    s.run(120);
    s.settle_and_check();
    ++sessions;
    ++seed;
  } while (seed_env == nullptr && !HasFailure() &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds);
  RecordProperty("sessions", static_cast<int>(sessions));
}

}  // namespace
}  // namespace kelp
