// The import's quick batches against the general ones. For each case a
// receiver takes one update into its op log with the import journal on;
// then the one-op list path must give the batch of a fresh diff calculator
// from the version before to the version after (or leave the case to it,
// as the table says), the map paths over the journal (its one op, or one
// peer's span) the map batch over the whole version vectors, and the
// journal must give back the version before exactly.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/diff_calc/diff_calculator.h"
#include "kelp/internal/diff_calc/linear_list_batch.h"
#include "kelp/internal/diff_calc/map_import_batch.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

std::string batch_string(const StateDiffBatch& b) {
  std::string s = "version " + b.new_version.debug_string() + " origin '" + std::string(b.origin.as_str()) +
                  "' trigger " + std::to_string(static_cast<int>(b.trigger));
  for (const ContainerStateDiff& d : b.diffs) {
    s += "\n  " + std::to_string(d.idx.raw) + (d.revive ? " revive" : "") + " mode " +
         std::to_string(static_cast<int>(d.mode)) + " " + diff_variant_debug_string(d.diff);
  }
  return s;
}

// A writer `a` (peer 1) and a receiver `b` (peer 2) that holds a's list
// [0, 1, 2] and map {k: 0}; `update` is what `b` imports.
struct Fixture {
  KelpDocImpl a = doc_with_peer(1);
  KelpDocImpl b = doc_with_peer(2);
  std::vector<uint8_t> update;

  Fixture() {
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(a.get_list("list").push(KelpValue::from_i64(i)).ok());
    EXPECT_TRUE(a.get_map("map").insert("k", KelpValue::from_i64(0)).ok());
    a.commit();
    sync(a, b);
  }
  static void sync(KelpDocImpl& from, KelpDocImpl& to) {
    EXPECT_TRUE(to.import(export_ok(from, ExportMode::updates(to.oplog_vv()))).ok());
  }
  // `edit` on a, committed, and the update of what b lacks.
  void send(const std::function<void(KelpDocImpl&)>& edit) {
    edit(a);
    a.commit();
    update = export_ok(a, ExportMode::updates(b.oplog_vv()));
  }
};

ListHandler list(KelpDocImpl& d) { return d.get_list("list"); }
void push(KelpDocImpl& d, int64_t v) { EXPECT_TRUE(list(d).push(KelpValue::from_i64(v)).ok()); }

struct Case {
  const char* name;
  std::function<void(Fixture&)> make;  // sets f.update (and may change b)
  bool list_quick;                     // the one-op list path answers
};

const Case kCases[] = {
    {"append", [](Fixture& f) { f.send([](KelpDocImpl& a) { push(a, 9); }); }, true},
    {"insert at the start",
     [](Fixture& f) { f.send([](KelpDocImpl& a) { EXPECT_TRUE(list(a).insert(0, KelpValue::from_i64(9)).ok()); }); },
     true},
    {"insert in the middle, a run of two",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) {
         EXPECT_TRUE(list(a).insert(1, KelpValue::from_i64(8)).ok());
         EXPECT_TRUE(list(a).insert(2, KelpValue::from_i64(9)).ok());
       });
     },
     true},
    {"delete one", [](Fixture& f) { f.send([](KelpDocImpl& a) { EXPECT_TRUE(list(a).delete_(1, 1).ok()); }); }, true},
    {"delete a run", [](Fixture& f) { f.send([](KelpDocImpl& a) { EXPECT_TRUE(list(a).delete_(0, 3).ok()); }); }, true},
    {"delete backwards",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) {
         EXPECT_TRUE(list(a).delete_(2, 1).ok());
         EXPECT_TRUE(list(a).delete_(1, 1).ok());
       });
     },
     true},
    {"insert and delete in one change",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) {
         push(a, 9);
         EXPECT_TRUE(list(a).delete_(0, 1).ok());
       });
     },
     false},
    {"two changes of two peers",
     [](Fixture& f) {
       KelpDocImpl c = doc_with_peer(3);
       Fixture::sync(f.a, c);
       push(c, 8);
       c.commit();
       Fixture::sync(c, f.a);
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     false},
    {"a child container",
     [](Fixture& f) {
       f.send(
           [](KelpDocImpl& a) { EXPECT_TRUE(list(a).insert_container(1, Handler(MapHandler::new_detached())).ok()); });
     },
     false},
    {"a new peer extends the latest version",
     [](Fixture& f) {
       KelpDocImpl c = doc_with_peer(3);
       Fixture::sync(f.b, c);
       push(c, 9);
       c.commit();
       f.update = export_ok(c, ExportMode::updates(f.b.oplog_vv()));
     },
     true},
    {"a known peer after another's change",
     [](Fixture& f) {
       push(f.b, 7);
       f.b.commit();
       Fixture::sync(f.b, f.a);
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     true},
    {"changes of many new peers",
     [](Fixture& f) {
       // The receiver knows 12 peers; 30 more make its version vector
       // grow, and a grown table orders its entries anew.
       for (PeerID p = 10; p < 50; ++p) {
         KelpDocImpl c = doc_with_peer(p);
         Fixture::sync(f.a, c);
         push(c, static_cast<int64_t>(p));
         c.commit();
         Fixture::sync(c, f.a);
         if (p == 19) Fixture::sync(f.a, f.b);
       }
       f.update = export_ok(f.a, ExportMode::updates(f.b.oplog_vv()));
     },
     false},
    {"concurrent with the receiver's own change",
     [](Fixture& f) {
       push(f.b, 7);
       f.b.commit();
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     false},
    {"on top of two heads",
     [](Fixture& f) {
       push(f.b, 7);
       f.b.commit();
       f.send([](KelpDocImpl& a) { push(a, 8); });
       EXPECT_TRUE(f.b.import(f.update).ok());
       Fixture::sync(f.b, f.a);
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     true},
    {"dependencies missing",
     [](Fixture& f) {
       push(f.a, 8);
       f.a.commit();
       VersionVector held = f.a.oplog_vv();
       push(f.a, 9);
       f.a.commit();
       f.update = export_ok(f.a, ExportMode::updates(held));
     },
     false},
    {"the missing dependencies arrive",
     [](Fixture& f) {
       VersionVector start = f.a.oplog_vv();
       push(f.a, 8);
       f.a.commit();
       VersionVector held = f.a.oplog_vv();
       push(f.a, 9);
       f.a.commit();
       EXPECT_TRUE(f.b.import(export_ok(f.a, ExportMode::updates(held))).ok());
       f.update = export_ok(f.a, ExportMode::updates_in_range({IdSpan(1, start.end_of(1), held.end_of(1))}));
     },
     false},
    {"after a checkout",
     [](Fixture& f) {
       Frontiers old = f.b.oplog_frontiers();
       f.send([](KelpDocImpl& a) { push(a, 8); });
       EXPECT_TRUE(f.b.import(f.update).ok());
       EXPECT_TRUE(f.b.checkout(old).ok());
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     false},
    {"after a checkout and back",
     [](Fixture& f) {
       Frontiers old = f.b.oplog_frontiers();
       f.send([](KelpDocImpl& a) { push(a, 8); });
       EXPECT_TRUE(f.b.import(f.update).ok());
       EXPECT_TRUE(f.b.checkout(old).ok());
       EXPECT_TRUE(f.b.checkout_to_latest().ok());
       f.send([](KelpDocImpl& a) { push(a, 9); });
     },
     true},
    {"a map write",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) { EXPECT_TRUE(a.get_map("map").insert("k", KelpValue::from_i64(1)).ok()); });
     },
     false},
    {"a map write of a new key",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) { EXPECT_TRUE(a.get_map("map").insert("n", KelpValue::from_i64(2)).ok()); });
     },
     false},
    {"a map delete",
     [](Fixture& f) { f.send([](KelpDocImpl& a) { EXPECT_TRUE(a.get_map("map").delete_("k").ok()); }); }, false},
    {"a map write of a child container",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) {
         EXPECT_TRUE(a.get_map("map").insert_container("k", MapHandler::new_detached()).ok());
       });
     },
     false},
    {"a map write and a list op",
     [](Fixture& f) {
       f.send([](KelpDocImpl& a) {
         EXPECT_TRUE(a.get_map("map").insert("k", KelpValue::from_i64(1)).ok());
         push(a, 9);
       });
     },
     false},
    {"a map write concurrent with the receiver's",
     [](Fixture& f) {
       EXPECT_TRUE(f.b.get_map("map").insert("k", KelpValue::from_i64(5)).ok());
       f.b.commit();
       f.send([](KelpDocImpl& a) { EXPECT_TRUE(a.get_map("map").insert("k", KelpValue::from_i64(1)).ok()); });
     },
     false},
    {"known already", [](Fixture& f) { f.update = export_ok(f.a, ExportMode::updates(VersionVector())); }, false},
};

class QuickImport : public ::testing::TestWithParam<Case> {};

TEST_P(QuickImport, GivesTheCalculatorsBatch) {
  Fixture f;
  GetParam().make(f);
  DocInner& inner = *f.b.inner();
  OpLogGuard og = inner.oplog.lock();
  OpLog& oplog = **og;
  VersionVector before_vv = oplog.dag.vv();
  Frontiers before = oplog.dag.frontiers();
  auto parsed = parse_header_and_body(f.update, true);
  ASSERT_TRUE(parsed.ok());
  ImportJournal journal;
  oplog.journal = &journal;
  (void)decode_fast_updates(oplog, *parsed);
  oplog.journal = nullptr;
  const VersionVector& after_vv = oplog.dag.vv();
  const Frontiers& after = oplog.dag.frontiers();

  EXPECT_EQ(journal.moved(), !(after_vv == before_vv));
  // The same entries in the same order (the calculator's walk follows it).
  using Entries = std::vector<std::pair<PeerID, Counter>>;
  VersionVector rebuilt = journal.before(after_vv);
  EXPECT_EQ(Entries(rebuilt.begin(), rebuilt.end()), Entries(before_vv.begin(), before_vv.end()));

  StateGuard sg = inner.state.lock();
  auto quick = linear_list_batch(oplog, **sg, journal, before, after, "");
  EXPECT_EQ(quick.has_value(), GetParam().list_quick);
  if (quick) {
    DiffCalculator calc(false, inner.history);
    auto calculated = calc.calc_diff(oplog, before_vv, before, after_vv, after);
    ASSERT_TRUE(calculated.ok());
    StateDiffBatch general =
        batch_from_calc(std::move(calculated->first), after, InternalString(""), EventTrigger::Import);
    EXPECT_EQ(quick->second, calculated->second);
    EXPECT_EQ(batch_string(quick->first), batch_string(general));
  }
  if (std::optional<PeerID> peer = journal.single_peer()) {
    IdSpan moved(*peer, journal.changes.front().id.counter, journal.changes.back().end);
    auto by_span = map_import_batch(oplog, std::span<const IdSpan>(&moved, 1));
    auto by_vv = map_import_batch(oplog, before_vv, after_vv);
    ASSERT_TRUE(by_span.ok() && by_vv.ok());
    ASSERT_EQ(by_span->has_value(), by_vv->has_value());
    if (*by_span) {
      EXPECT_EQ(batch_string(**by_span), batch_string(**by_vv));
    }
    if (journal.changes.size() == 1 && journal.changes.front().only_op) {
      const JournalChange& c = journal.changes.front();
      auto of_op = map_import_batch_of_op(*c.only_op, c.id.peer, c.lamport);
      ASSERT_EQ(of_op.has_value(), by_vv->has_value());
      if (of_op) {
        EXPECT_EQ(batch_string(*of_op), batch_string(**by_vv));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuickImport, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) n += std::isalnum(c) ? c : '_';
                           return n;
                         });

// What a document's state shows of the list and the map: each element's
// value and full id, each key's value and the write it keeps, then the
// state's version.
std::string list_state_string(KelpDocImpl& d) {
  ContainerIdx idx = list(d).idx();
  ContainerIdx map_idx = d.get_map("map").idx();
  StateGuard sg = d.inner()->state.lock();
  std::string s;
  auto value_string = [](const KelpValue& v) {
    return v.is_i64() ? std::to_string(v.as_i64()) : std::string(v.is_container() ? "c" : "?");
  };
  auto held = (*sg)->store().get_container(idx);
  if (held.ok() && *held != nullptr) {
    auto l = (*held)->as_list();
    if (l.ok()) {
      (*l)->for_each([&](const ListElem& e) { s += value_string(e.value) + " " + e.id.debug_string() + "; "; });
    }
  }
  auto held_map = (*sg)->store().get_container(map_idx);
  if (held_map.ok() && *held_map != nullptr) {
    auto m = (*held_map)->as_map();
    if (m.ok()) {
      for (const auto& [key, v] : (*m)->entries()) {
        s += std::string(key.as_str()) + "=" + (v.value ? value_string(*v.value) : "-") + " @" +
             std::to_string(v.lamp) + "/" + std::to_string(v.peer) + "; ";
      }
    }
  }
  return s + "at " + (*sg)->frontiers().debug_string();
}

// Every import, whatever path it takes, leaves the state a receiver that
// records events (and so goes the diff's way) is left in: each case is
// played on two fixtures, the second receiver subscribed from the start.
TEST_P(QuickImport, LeavesTheStateOfARecordingReceiver) {
  Fixture plain, watched;
  Subscription sub =
      watched.b.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([](const ObserverEvent&) {}));
  GetParam().make(plain);
  GetParam().make(watched);
  ASSERT_EQ(list_state_string(plain.b), list_state_string(watched.b));
  ASSERT_TRUE(plain.b.import(plain.update).ok());
  ASSERT_TRUE(watched.b.import(watched.update).ok());
  EXPECT_EQ(list_state_string(plain.b), list_state_string(watched.b));
  EXPECT_EQ(plain.b.get_deep_value(), watched.b.get_deep_value());
  // The receiver goes on from there: its next edit lands where the
  // recording one's does.
  if (plain.b.is_detached()) return;  // it cannot edit
  for (Fixture* f : {&plain, &watched}) {
    push(f->b, 100);
    EXPECT_TRUE(f->b.get_map("map").insert("k", KelpValue::from_i64(100)).ok());
    f->b.commit();
  }
  EXPECT_EQ(list_state_string(plain.b), list_state_string(watched.b));
}

// An import or an export keeps an open transaction without ops aside and
// opens it again after: it must be the transaction that committing it and
// renewing gives, and commit the same change next.
struct PauseCase {
  const char* name;
  bool options;  // next-commit origin, message and timestamp set before
  std::function<void(KelpDocImpl& doc, const std::vector<uint8_t>& update)> run;  // through the public call
  bool imports;  // `run` imports `update` (else it only reads)
};

std::string txn_string(KelpDocImpl& d) {
  TxnSlotGuard g = d.inner()->txn.lock();
  if (!*g) return "none";
  const Transaction& t = **g;
  return t.debug_string() + " msg " + (t.msg() ? *t.msg() : "-") + " ts " +
         (t.timestamp() ? std::to_string(*t.timestamp()) : "-");
}

const PauseCase kPauseCases[] = {
    {"import", false, [](KelpDocImpl& d, const std::vector<uint8_t>& u) { EXPECT_TRUE(d.import(u).ok()); }, true},
    {"import with options", true, [](KelpDocImpl& d, const std::vector<uint8_t>& u) { EXPECT_TRUE(d.import(u).ok()); },
     true},
    {"import with a subscriber", true,
     [](KelpDocImpl& d, const std::vector<uint8_t>& u) {
       int events = 0;
       Subscription sub = d.subscribe_all(
           std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent&) { ++events; }));
       EXPECT_TRUE(d.import(u).ok());
       EXPECT_EQ(events, 1);
     },
     true},
    {"import of known changes", true,
     [](KelpDocImpl& d, const std::vector<uint8_t>&) {
       EXPECT_TRUE(d.import(export_ok(d, ExportMode::updates(VersionVector()))).ok());
     },
     false},
    {"export of updates", true,
     [](KelpDocImpl& d, const std::vector<uint8_t>&) { (void)export_ok(d, ExportMode::updates(VersionVector())); },
     false},
    {"export of a snapshot", true,
     [](KelpDocImpl& d, const std::vector<uint8_t>&) { (void)export_ok(d, ExportMode::snapshot()); }, false},
};

class PausedTxn : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PausedTxn, IsTheRenewedTransaction) {
  const PauseCase& c = GetParam();
  Fixture f;
  f.send([](KelpDocImpl& a) { push(a, 9); });
  // Two receivers alike; `paused` goes through the call, `renewed` through
  // a commit and a renewal around the same work.
  KelpDocImpl paused = doc_with_peer(3);
  KelpDocImpl renewed = doc_with_peer(3);
  for (KelpDocImpl* d : {&paused, &renewed}) {
    Fixture::sync(f.b, *d);
    if (c.options) {
      d->set_next_commit_origin("sync");
      d->set_next_commit_message("pulled");
      d->set_next_commit_timestamp(1234);
    }
  }
  c.run(paused, f.update);
  {
    auto [carried, slot] = renewed.commit_then_stop();
    if (c.imports) {
      EXPECT_TRUE(renewed.import_bytes(f.update, "").ok());
    }
    { TxnSlotGuard release = std::move(slot); }
    renewed.renew_txn_if_auto_commit(std::move(carried));
  }
  EXPECT_EQ(txn_string(paused), txn_string(renewed));
  for (KelpDocImpl* d : {&paused, &renewed}) {
    push(*d, 5);
    d->commit();
  }
  auto mine = paused.get_change(ID{3, 0});
  auto theirs = renewed.get_change(ID{3, 0});
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->lamport, theirs->lamport);
  EXPECT_EQ(mine->timestamp, theirs->timestamp);
  EXPECT_EQ(mine->deps, theirs->deps);
  EXPECT_EQ(mine->message ? *mine->message : "-", theirs->message ? *theirs->message : "-");
}

INSTANTIATE_TEST_SUITE_P(Cases, PausedTxn, ::testing::ValuesIn(kPauseCases),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace kelp
