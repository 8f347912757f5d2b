// The fixed cost of syncing one small local change to a second document whose
// history is linear: doc A makes one op per transaction, exports the update
// since its previous version, and doc B imports it.
//
//   BM_AppendRoundTrip   6,000 appends to a root list, each one exported by A
//                        and imported by B; counters split the wall time
//                        into edits + commits, exports and imports (ms)
//   BM_Commit            one op and its commit on A (us per change)
//   BM_Export            the one-op update's export on A
//   BM_Import            its import into B
//
// The per-change cases run on documents that already hold a linear history:
// 6,000 changes by one peer (peers:1), or 6,000 changes of which the first
// 1,000 are made by 1,000 different peers one after another, so that every
// version vector holds 1,000 entries (peers:1000). `map` sets a key of a
// root map instead of appending to a root list; `subscribed` has a root
// subscriber on B, so the import builds and delivers its events (on A for
// BM_Commit, so the commit builds its events from the edits).
//
// Budgets: the round trip within 60 ms; an import within 5 us (10 us with
// 1,000 peers); an export about 3 us.
//
//   build/release/bench/import_linear_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelp/api/kelp.h"

namespace kelp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChanges = 6000;
constexpr PeerID kWriter = 5000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void check(bool ok) {
  if (!ok) std::abort();
}

// One change on `doc`: appends to root list "list", or sets a key of root
// map "map" (a rotating key, so the map stays small).
void edit(KelpDoc& doc, bool map, int64_t i) {
  if (map) {
    std::string key = "k";
    key += std::to_string(i % 16);
    check(doc.get_map("map").insert(key, KelpValue::from_i64(i)).ok());
  } else {
    check(doc.get_list("list").push(KelpValue::from_i64(i)).ok());
  }
  doc.commit();
}

// A (the writer) and B (the reader) at the same linear history of
// kChanges changes, the first `peers` of them by as many peers.
struct Pair {
  KelpDoc a = KelpDoc::new_public();
  KelpDoc b = KelpDoc::new_public();
  bool map = false;
  int64_t next = 0;

  Pair(int peers, bool map_) : map(map_) {
    for (int p = 0; p < peers && p < kChanges; ++p) {
      check(a.set_peer_id(static_cast<PeerID>(p + 1)).ok());
      edit(a, map, next++);
    }
    check(a.set_peer_id(kWriter).ok());
    while (next < kChanges) edit(a, map, next++);
    auto all = a.export_public(ExportMode::updates(VersionVector()));
    check(all.ok());
    check(b.import(*all).ok());
  }
};

enum Kind : int64_t { kList = 0, kMap = 1 };

void label(benchmark::State& state) {
  std::string l = state.range(0) == kMap ? "map" : "list";
  l += " peers:";
  l += std::to_string(state.range(1));
  if (state.range(2)) l += " subscribed";
  state.SetLabel(l);
}

void BM_AppendRoundTrip(benchmark::State& state) {
  double edits = 0, exports = 0, imports = 0;
  for (auto _ : state) {
    KelpDoc a = KelpDoc::new_public();
    KelpDoc b = KelpDoc::new_public();
    check(a.set_peer_id(1).ok());
    KelpList list = a.get_list("list");
    VersionVector prev = a.oplog_vv();
    edits = exports = imports = 0;
    for (int i = 0; i < kChanges; ++i) {
      auto t0 = Clock::now();
      check(list.push(KelpValue::from_i64(i)).ok());
      a.commit();
      auto t1 = Clock::now();
      auto blob = a.export_public(ExportMode::updates(prev));
      check(blob.ok());
      prev = a.oplog_vv();
      auto t2 = Clock::now();
      check(b.import(*blob).ok());
      auto t3 = Clock::now();
      edits += seconds(t0, t1);
      exports += seconds(t1, t2);
      imports += seconds(t2, t3);
    }
    check(b.get_list("list").len() == kChanges);
    state.PauseTiming();  // the documents' teardown is not part of the sync
    {
      KelpDoc drop_a = std::move(a);
      KelpDoc drop_b = std::move(b);
    }
    state.ResumeTiming();
  }
  state.counters["edits_ms"] = edits * 1e3;
  state.counters["exports_ms"] = exports * 1e3;
  state.counters["imports_ms"] = imports * 1e3;
  state.counters["total_ms"] = (edits + exports + imports) * 1e3;
}
BENCHMARK(BM_AppendRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Each of the per-change cases times one step of the sync and runs the
// others untimed; the documents keep growing by one change per iteration.
enum class Step { Commit, Export, Import };

void run_step(benchmark::State& state, Step step) {
  label(state);
  Pair pair(static_cast<int>(state.range(1)), state.range(0) == kMap);
  int events = 0;
  KelpSubscription sub;
  if (state.range(2)) {
    KelpDoc& observed = step == Step::Commit ? pair.a : pair.b;
    sub = observed.subscribe_root([&](const DiffEvent&) { ++events; });
  }
  VersionVector prev = pair.a.oplog_vv();
  for (auto _ : state) {
    auto t0 = Clock::now();
    edit(pair.a, pair.map, pair.next++);
    auto t1 = Clock::now();
    auto blob = pair.a.export_public(ExportMode::updates(prev));
    auto t2 = Clock::now();
    check(blob.ok());
    prev = pair.a.oplog_vv();
    auto t3 = Clock::now();
    check(pair.b.import(*blob).ok());
    auto t4 = Clock::now();
    switch (step) {
      case Step::Commit: state.SetIterationTime(seconds(t0, t1)); break;
      case Step::Export: state.SetIterationTime(seconds(t1, t2)); break;
      case Step::Import: state.SetIterationTime(seconds(t3, t4)); break;
    }
  }
  check(!state.range(2) || events > 0);
}

void BM_Commit(benchmark::State& state) { run_step(state, Step::Commit); }
void BM_Export(benchmark::State& state) { run_step(state, Step::Export); }
void BM_Import(benchmark::State& state) { run_step(state, Step::Import); }

// KO_BENCH_ITERS overrides the iteration count (for a profiler's run).
benchmark::IterationCount iterations() {
  const char* s = std::getenv("KO_BENCH_ITERS");
  return s ? std::atoll(s) : 20000;
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "peers", "sub"});
  b->Args({kList, 1, 0})->Args({kList, 1000, 0})->Args({kMap, 1, 0})->Args({kMap, 1000, 0});
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(iterations())->Repetitions(5);
  b->ReportAggregatesOnly(true);
}
BENCHMARK(BM_Commit)->Apply(cases)->Args({kList, 1, 1})->Args({kMap, 1, 1});
BENCHMARK(BM_Export)->Apply(cases);
BENCHMARK(BM_Import)->Apply(cases)->Args({kList, 1, 1});

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
