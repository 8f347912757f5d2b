// Moving the 10,000-task document of doc_bench between versions: checking
// out the version 1,000 changes before the latest and coming back, on a
// document loaded from its snapshot (first moves: the history index is
// built on the way) and on one that has moved before; exporting a shallow
// snapshot at the latest version, with its size.
//
//   build/release/bench/versions_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/task_doc.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace kelp {
namespace {

constexpr int kBack = 1000;

struct Fixture {
  std::vector<uint8_t> snapshot;
  Frontiers back;  // the version kBack changes before the latest

  Fixture() {
    KelpDocImpl doc = bench::build(bench::kTasks);
    // One change per task: the change of task n ends where task n + 1's
    // begins, so the version kBack changes back is the end of that change.
    Frontiers latest = doc.oplog_frontiers();
    ID last = *latest.as_single();
    Counter per_task = (last.counter + 1) / bench::kTasks;
    back = Frontiers(ID{1, per_task * (bench::kTasks - kBack) - 1});
    snapshot = std::move(doc.export_(ExportMode::snapshot())).value();
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

KelpDocImpl load() {
  auto doc = KelpDocImpl::from_snapshot_public(fixture().snapshot);
  if (!doc.ok()) std::abort();
  return std::move(doc).value();
}

// Each iteration: a freshly loaded document, its first checkout back
// (timed), then its first return to the latest (timed separately).
void BM_FirstCheckoutBackAndReturn(benchmark::State& state) {
  double back_ms = 0, latest_ms = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KelpDocImpl doc = load();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (!doc.checkout(fixture().back).ok()) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    if (!doc.checkout_to_latest().ok()) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    back_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    latest_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ++n;
    state.PauseTiming();
    if (doc.is_detached()) std::abort();
    {
      KelpDocImpl drop = std::move(doc);
    }
    state.ResumeTiming();
  }
  state.counters["back_ms"] = back_ms / n;
  state.counters["latest_ms"] = latest_ms / n;
}
BENCHMARK(BM_FirstCheckoutBackAndReturn)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same moves on a document that has made them once already.
void BM_CheckoutBackAndReturn(benchmark::State& state) {
  KelpDocImpl doc = load();
  if (!doc.checkout(fixture().back).ok()) std::abort();
  if (!doc.checkout_to_latest().ok()) std::abort();
  double back_ms = 0, latest_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!doc.checkout(fixture().back).ok()) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    if (!doc.checkout_to_latest().ok()) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    back_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    latest_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    ++n;
  }
  state.counters["back_ms"] = back_ms / n;
  state.counters["latest_ms"] = latest_ms / n;
}
BENCHMARK(BM_CheckoutBackAndReturn)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ShallowSnapshotAtLatest(benchmark::State& state) {
  KelpDocImpl doc = load();
  size_t size = 0;
  for (auto _ : state) {
    auto blob = doc.export_(ExportMode::shallow_snapshot(doc.oplog_frontiers()));
    if (!blob.ok()) std::abort();
    size = blob->size();
    benchmark::DoNotOptimize(blob);
  }
  state.counters["shallow_bytes"] = static_cast<double>(size);
  state.counters["snapshot_bytes"] = static_cast<double>(fixture().snapshot.size());
}
BENCHMARK(BM_ShallowSnapshotAtLatest)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
