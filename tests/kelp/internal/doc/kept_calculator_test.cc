// The calculator a document keeps between imports and checkouts gives what a
// fresh one gives. Writers edit a root map and a root list (maps and lists
// nested in them) concurrently; each of their changes is one update. Two
// receivers take the same updates and the same moves: one with the kept
// calculator, the other with a fresh calculator for each import (a one-shot
// one, as a document without a kept one uses) and for each checkout. After
// every step both show the same events, value, version and state bytes; at
// the end, the value of a newcomer that imports everything at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_debug.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp::kept_calculator_test {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

constexpr PeerID kReceiverPeer = 100;
constexpr size_t kMaxContainers = 16;

// One random edit of `doc`, drawn from `rng`: two documents in one state
// given equal generators make the same edit. Inserts at the front are
// common, as concurrent clients that each add an item make them.
void random_edit(KelpDocImpl& doc, std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto value = [&] { return KelpValue::from_i64(static_cast<int64_t>(pick(100))); };
  auto key = [&] { return "k" + std::to_string(pick(4)); };
  auto child = [&] {
    if (pick(2) == 0) {
      MapHandler m = MapHandler::new_detached();
      EXPECT_TRUE(m.insert("name", value()).ok());
      if (pick(2) == 0) {
        EXPECT_TRUE(m.insert("address", value()).ok());
      }
      return Handler(m);
    }
    ListHandler l = ListHandler::new_detached();
    if (pick(2) == 0) {
      EXPECT_TRUE(l.push(value()).ok());
    }
    return Handler(l);
  };
  std::vector<Handler> all = testing::live_containers(doc);
  const Handler& target = all[pick(all.size())];
  bool may_nest = all.size() < kMaxContainers;
  uint64_t r = pick(10);
  if (const MapHandler* m = target.as_map()) {
    if (r < 6 || !may_nest) {
      EXPECT_TRUE(m->insert(key(), value()).ok());
    } else if (r < 8) {
      EXPECT_TRUE(m->delete_(key()).ok());
    } else {
      EXPECT_TRUE(m->insert_container(key(), child()).ok());
    }
  } else if (const ListHandler* l = target.as_list()) {
    uint64_t n = l->len();
    if (r < 5 || n == 0) {
      uint64_t pos = pick(2) == 0 ? 0 : pick(n + 1);
      for (uint64_t k = 0, run = 1 + pick(2); k < run; ++k) EXPECT_TRUE(l->insert(pos + k, value()).ok());
    } else if (r < 7) {
      uint64_t pos = pick(n);
      EXPECT_TRUE(l->delete_(pos, 1 + pick(std::min<uint64_t>(n - pos, 2))).ok());
    } else if (may_nest) {
      EXPECT_TRUE(l->insert_container(pick(2) == 0 ? 0 : pick(n + 1), child()).ok());
    }
  }
}

// Concurrent writers; each commit is one update, in the order made.
struct History {
  std::vector<std::vector<uint8_t>> updates;
  std::vector<PeerID> authors;

  // `changes` commits of `writers` writers, who now and then take in what
  // another one has.
  static History random(uint64_t seed, int writers, int changes) {
    std::mt19937_64 rng(seed);
    std::vector<KelpDocImpl> docs;
    for (int w = 0; w < writers; ++w) docs.push_back(doc_with_peer(static_cast<PeerID>(w + 1)));
    History h;
    for (int c = 0; c < changes; ++c) {
      size_t w = rng() % docs.size();
      KelpDocImpl& doc = docs[w];
      if (rng() % 4 == 0) {
        KelpDocImpl& from = docs[rng() % docs.size()];
        if (&from != &doc) {
          EXPECT_TRUE(doc.import(export_ok(from, ExportMode::updates(doc.oplog_vv()))).ok());
        }
      }
      VersionVector before = doc.oplog_vv();
      for (uint64_t k = 0, edits = 1 + rng() % 2; k < edits; ++k) random_edit(doc, rng);
      doc.commit();
      if (doc.oplog_vv() == before) continue;
      h.updates.push_back(export_ok(doc, ExportMode::updates(before)));
      h.authors.push_back(static_cast<PeerID>(w + 1));
    }
    return h;
  }

  // Writer 1 puts `first` values at the front of the root list, one change
  // each; writer 2, who saw none of them, puts one there; writer 1 adds
  // one more. A receiver that starts a tracker after the first values
  // holds them as content the tracker never saw, which writer 2's version
  // lacks.
  static History front_race(int first) {
    KelpDocImpl w1 = doc_with_peer(1);
    KelpDocImpl w2 = doc_with_peer(2);
    History h;
    auto front = [&](KelpDocImpl& doc, PeerID author, int64_t v) {
      VersionVector before = doc.oplog_vv();
      EXPECT_TRUE(doc.get_list("l").insert(0, KelpValue::from_i64(v)).ok());
      doc.commit();
      h.updates.push_back(export_ok(doc, ExportMode::updates(before)));
      h.authors.push_back(author);
    };
    for (int i = 0; i < first; ++i) front(w1, 1, i);
    front(w2, 2, 100);
    front(w1, 1, first);
    return h;
  }

  // `n` clients, each a fresh document (peer ids out of order) that puts a
  // value at the front of the root list: a number, or every third a child
  // map; every fourth two values there in one change, every fifth a key
  // of the root map as well. None saw another's.
  static History clients(int n) {
    History h;
    for (int i = 0; i < n; ++i) {
      PeerID peer = (static_cast<PeerID>(i + 1) * 0x9E3779B97F4A7C15ull) >> 8;
      KelpDocImpl doc = doc_with_peer(peer);
      ListHandler l = doc.get_list("l");
      if (i % 3 == 2) {
        MapHandler m = MapHandler::new_detached();
        EXPECT_TRUE(m.insert("name", KelpValue::from_i64(i)).ok());
        EXPECT_TRUE(l.insert_container(0, Handler(m)).ok());
      } else {
        EXPECT_TRUE(l.insert(0, KelpValue::from_i64(i)).ok());
      }
      if (i % 4 == 3) EXPECT_TRUE(l.insert(0, KelpValue::from_i64(-i)).ok());
      if (i % 5 == 4) EXPECT_TRUE(doc.get_map("m").insert("k", KelpValue::from_i64(i)).ok());
      doc.commit();
      h.updates.push_back(export_ok(doc, ExportMode::updates(VersionVector())));
      h.authors.push_back(peer);
    }
    return h;
  }
};

// What a subscriber hears, one line per event.
class EventLog {
 public:
  void follow(KelpDocImpl& doc) {
    sub_ = doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>(
        [this](const ObserverEvent& e) { lines_.push_back(line(e)); }));
  }
  void stop() { sub_ = Subscription(); }
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  static std::string line(const ObserverEvent& e) {
    const DocEvent& d = *e.doc_event;
    std::string out = std::string(event_trigger_text(d.trigger)) + " " + d.from_version.debug_string() + " -> " +
                      d.to_version.debug_string() + " origin=" + d.origin.to_string();
    for (const TargetDiff* t : e.diffs) {
      out += "\n  ";
      for (const auto& [id, index] : t->path) out += id.debug_string() + "/" + index.debug_string() + " ";
      out += target_diff_debug_string(*t);
    }
    return out;
  }

  std::vector<std::string> lines_;
  Subscription sub_;
};

// A receiver of the updates, with the document's calculator kept or fresh
// for each calculation.
struct Receiver {
  KelpDocImpl doc = doc_with_peer(kReceiverPeer);
  bool fresh;
  EventLog events;

  explicit Receiver(bool fresh_calculator) : fresh(fresh_calculator) { events.follow(doc); }

  // Before an import (`once`) or a checkout.
  void prepare(bool once) {
    if (!fresh) return;
    auto dg = doc.inner()->diff_calculator.lock();
    *dg = std::make_unique<DiffCalculator>(!once, doc.inner()->history);
  }
  std::vector<uint8_t> state_bytes() {
    StateGuard sg = doc.inner()->state.lock();
    Bytes b = (*sg)->store().inner().encode();
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
  }
};

// One step on both receivers. Updates are taken in the order `order` gives
// (an update whose history is not in yet waits as pending).
class Moves {
 public:
  Moves(const History& h, std::vector<size_t> order, uint64_t seed)
      : h_(h), order_(std::move(order)), rng_(seed), kept_(false), fresh_(true) {}

  bool done() const { return next_ >= order_.size(); }

  // 'i': the next update; 'b': the next three at once; 'c': a checkout to a
  // version seen before, or the empty one; 'C': one to the version seen
  // before the last one; 'a': back to the latest;
  // 'x': the kept calculator dropped; 'f': both receivers replaced by their
  // forks; 'e': a local edit (when attached).
  void step(char kind) {
    switch (kind) {
      case 'i': import_next(1); break;
      case 'b': import_next(3); break;
      case 'C':
        // The version before the last one seen.
        if (seen_.size() >= 2) checkout(seen_[seen_.size() - 2]);
        break;
      case 'c': {
        // A fork of a detached document holds its history up to its state.
        std::vector<Frontiers> held = {Frontiers()};
        for (const Frontiers& f : seen_) {
          if (std::all_of(f.begin(), f.end(), [&](ID id) { return kept_.doc.oplog_vv().includes_id(id); })) {
            held.push_back(f);
          }
        }
        checkout(held[rng_() % held.size()]);
        break;
      }
      case 'a':
        for (Receiver* r : {&kept_, &fresh_}) {
          r->prepare(false);
          EXPECT_TRUE(r->doc.checkout_to_latest().ok());
        }
        break;
      case 'x': kept_.doc.free_diff_calculator(); break;
      case 'f':
        ++forks_;
        for (Receiver* r : {&kept_, &fresh_}) {
          auto fork = r->doc.fork();
          ASSERT_TRUE(fork.ok());
          r->events.stop();
          r->doc = std::move(*fork);
          EXPECT_TRUE(r->doc.set_peer_id(kReceiverPeer + forks_).ok());
          r->events.follow(r->doc);
        }
        break;
      case 'e': {
        if (kept_.doc.is_detached()) break;
        std::mt19937_64 same = rng_;
        random_edit(kept_.doc, same);
        random_edit(fresh_.doc, rng_);
        kept_.doc.commit();
        fresh_.doc.commit();
        seen_.push_back(kept_.doc.oplog_frontiers());
        break;
      }
      default: FAIL() << "no step " << kind;
    }
    compare(std::string(1, kind));
  }

  // A random mix, mostly single imports, until every update is in.
  void random_steps() {
    while (!done() && !::testing::Test::HasFailure()) {
      uint64_t r = rng_() % 100;
      step(r < 62 ? 'i' : r < 70 ? 'b' : r < 78 ? 'c' : r < 84 ? 'a' : r < 88 ? 'x' : r < 91 ? 'f' : 'e');
    }
  }

  // Everything in, both back at the latest version: what a newcomer that
  // imports it all at once reads.
  void finish() {
    while (!done()) step('i');
    step('a');
    KelpDocImpl newcomer = KelpDocImpl::new_public();
    ASSERT_TRUE(newcomer.import(export_ok(kept_.doc, ExportMode::updates(VersionVector()))).ok());
    EXPECT_EQ(newcomer.oplog_vv(), kept_.doc.oplog_vv());
    // A root shows (empty) once looked up.
    for (KelpDocImpl* d : {&newcomer, &kept_.doc}) {
      (void)d->get_map("m");
      (void)d->get_list("l");
    }
    EXPECT_EQ(newcomer.get_deep_value(), kept_.doc.get_deep_value())
        << newcomer.get_deep_value().to_json_value().dump() << "\nagainst\n"
        << kept_.doc.get_deep_value().to_json_value().dump();
  }

 private:
  void import_next(size_t n) {
    std::vector<std::vector<uint8_t>> blobs;
    for (; n > 0 && next_ < order_.size(); --n) blobs.push_back(h_.updates[order_[next_++]]);
    for (Receiver* r : {&kept_, &fresh_}) {
      r->prepare(true);
      if (blobs.size() == 1) {
        EXPECT_TRUE(r->doc.import(blobs[0]).ok());
      } else {
        EXPECT_TRUE(r->doc.import_batch(blobs).ok());
      }
    }
    seen_.push_back(kept_.doc.oplog_frontiers());
  }

  void checkout(const Frontiers& f) {
    for (Receiver* r : {&kept_, &fresh_}) {
      r->prepare(false);
      EXPECT_TRUE(r->doc.checkout(f).ok());
    }
  }

  void compare(const std::string& what) {
    SCOPED_TRACE("after step " + std::to_string(steps_++) + " (" + what + ")");
    EXPECT_EQ(kept_.events.take(), fresh_.events.take());
    EXPECT_EQ(kept_.doc.state_frontiers(), fresh_.doc.state_frontiers());
    EXPECT_EQ(kept_.doc.is_detached(), fresh_.doc.is_detached());
    ASSERT_EQ(kept_.doc.get_deep_value(), fresh_.doc.get_deep_value())
        << kept_.doc.get_deep_value().to_json_value().dump() << "\nagainst\n"
        << fresh_.doc.get_deep_value().to_json_value().dump();
    EXPECT_EQ(kept_.state_bytes(), fresh_.state_bytes());
  }

  const History& h_;
  std::vector<size_t> order_;
  std::mt19937_64 rng_;
  Receiver kept_;
  Receiver fresh_;
  std::vector<Frontiers> seen_;
  size_t next_ = 0;
  int steps_ = 0;
  PeerID forks_ = 0;
};

// The orders updates come in.
enum class Order { AsMade, Shuffled, ByAuthor, Reversed };

std::vector<size_t> order_of(const History& h, Order o, uint64_t seed) {
  std::vector<size_t> out(h.updates.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  switch (o) {
    case Order::AsMade: break;
    case Order::Shuffled: std::shuffle(out.begin(), out.end(), std::mt19937_64(seed)); break;
    case Order::ByAuthor:
      std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) { return h.authors[a] < h.authors[b]; });
      break;
    case Order::Reversed: std::reverse(out.begin(), out.end()); break;
  }
  return out;
}

// Named moves over one small history of three writers, each a case the
// kept calculator takes a shortcut in or must let go of what it kept.
enum class Made { Random, FrontRace, Clients };

struct Case {
  const char* name;
  const char* steps;
  Order order = Order::AsMade;
  // The random history, History::front_race(3) or History::clients(12).
  Made made = Made::Random;
};

const Case kCases[] = {
    {"imports one by one, each concurrent to the one before", "iiiiiiiiiiii", Order::ByAuthor},
    {"imports one by one in the order made", "iiiiiiiiiiii"},
    {"imports out of order, waiting as pending", "iiiiiiiiiiii", Order::Reversed},
    {"an import after a checkout to the empty version and back", "iiicaiiiii", Order::ByAuthor},
    {"imports while detached, then back to the latest", "iiiciiiaii", Order::ByAuthor},
    {"an import after the calculator was dropped", "iiixiixii", Order::ByAuthor},
    {"an op that lacks what a tracker started from, after the calculator was dropped", "iixiii", Order::AsMade,
     Made::FrontRace},
    {"an op that lacks what a tracker started from, after a fork", "iifiii", Order::AsMade, Made::FrontRace},
    {"imports into a fork", "iiifiiifii", Order::ByAuthor},
    {"a batch after single imports", "iiibiibi", Order::ByAuthor},
    {"local edits between imports", "ieieiieeiii", Order::ByAuthor},
    {"local edits after a checkout back to the latest", "iiicaeiiei", Order::Shuffled},
    {"checkouts to versions after local edits", "iiiiiieeeCaeeCaeCiia", Order::ByAuthor},
    {"checkouts back and forth between imports", "iiCaiCaiiCiaiCa", Order::Shuffled},
    {"clients' front inserts one by one", "iiiiiiiiiiii", Order::AsMade, Made::Clients},
    {"clients' front inserts after a batch, a checkout, a drop and a fork", "iibiiCaiixiifi", Order::Shuffled,
     Made::Clients},
    {"clients' front inserts between local edits", "iieiiieiiei", Order::Reversed, Made::Clients},
};

TEST(KeptCalculatorTest, NamedMovesMatchAFreshCalculator) {
  const History random = History::random(11, 3, 24);
  const History race = History::front_race(3);
  const History clients = History::clients(12);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const History& h = c.made == Made::FrontRace ? race : c.made == Made::Clients ? clients : random;
    Moves run(h, order_of(h, c.order, 5), 3);
    for (const char* s = c.steps; *s != '\0' && !::testing::Test::HasFatalFailure(); ++s) run.step(*s);
    if (!::testing::Test::HasFatalFailure()) run.finish();
  }
}

// Random histories, each taken in every order with random moves.
TEST(KeptCalculatorTest, RandomHistoriesMatchAFreshCalculator) {
  struct Shape {
    int writers;
    int changes;
  };
  const Shape shapes[] = {{2, 30}, {3, 40}, {5, 60}, {8, 50}};
  const Order orders[] = {Order::AsMade, Order::Shuffled, Order::ByAuthor, Order::Reversed};
  uint64_t seed = 1;
  for (const Shape& shape : shapes) {
    for (int rep = 0; rep < 3; ++rep, ++seed) {
      History h = History::random(seed, shape.writers, shape.changes);
      for (Order order : orders) {
        if (::testing::Test::HasFailure()) return;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shape.writers) + " writers, order " +
                     std::to_string(static_cast<int>(order)));
        Moves run(h, order_of(h, order, seed), seed * 7 + static_cast<uint64_t>(order));
        run.random_steps();
        if (!::testing::Test::HasFatalFailure()) run.finish();
      }
    }
  }
  // Many clients that each put a value at the front, none seeing another.
  const History clients = History::clients(40);
  for (Order order : orders) {
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("clients, order " + std::to_string(static_cast<int>(order)));
    Moves run(clients, order_of(clients, order, seed), seed * 7 + static_cast<uint64_t>(order));
    run.random_steps();
    if (!::testing::Test::HasFatalFailure()) run.finish();
  }
}

}  // namespace
}  // namespace kelp::kept_calculator_test
