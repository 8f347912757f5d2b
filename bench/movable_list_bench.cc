// A movable list of 100,000 items through the document: each phase one
// transaction of the root movable list's handle, committed.
//
//   BM_MovableListPush    100,000 pushes of small values
//   BM_MovableListMove    100,000 moves between random positions
//   BM_MovableListSet     100,000 sets of random positions
//   BM_MovableListReload  a snapshot of the list after the three phases
//                         loaded, the list's state decoded and read whole
//
// Budgets: each edit phase within 300 ms, the reload within 30 ms, the heap
// within 150 MB at its highest sample (heap_mb; the process's peak resident
// size is rss_mb).
//
//   build/release/bench/movable_list_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/heap.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/movable_list_handler.h"

namespace kelp {
namespace {

using bench::heap_in_use;
using bench::mb;

constexpr uint64_t kItems = 100000;
constexpr uint64_t kEdits = 100000;

double rss_mb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

struct Peak {
  size_t base = heap_in_use();
  size_t peak = 0;
  void sample() { peak = std::max(peak, heap_in_use() - std::min(base, heap_in_use())); }
};

Peak& peak() {
  static Peak p;
  return p;
}

std::unique_ptr<KelpDocImpl> new_doc() {
  auto doc = std::make_unique<KelpDocImpl>(KelpDocImpl::new_public());
  if (!doc->set_peer_id(1).ok()) std::abort();
  return doc;
}

void push_all(KelpDocImpl& doc) {
  MovableListHandler l = doc.get_movable_list("ml");
  for (uint64_t i = 0; i < kItems; ++i) {
    if (!l.push(KelpValue::from_i64(static_cast<int64_t>(i))).ok()) std::abort();
  }
  doc.commit();
}

void move_all(KelpDocImpl& doc, std::mt19937_64& rng) {
  MovableListHandler l = doc.get_movable_list("ml");
  for (uint64_t i = 0; i < kEdits; ++i) {
    if (!l.move_element(rng() % kItems, rng() % kItems).ok()) std::abort();
  }
  doc.commit();
}

void set_all(KelpDocImpl& doc, std::mt19937_64& rng) {
  MovableListHandler l = doc.get_movable_list("ml");
  for (uint64_t i = 0; i < kEdits; ++i) {
    if (!l.set(rng() % kItems, KelpValue::from_i64(static_cast<int64_t>(i))).ok()) std::abort();
  }
  doc.commit();
}

// The document after `phases` of the three, built outside the timing.
std::unique_ptr<KelpDocImpl> doc_after(int phases) {
  std::mt19937_64 rng(1);
  auto doc = new_doc();
  if (phases > 0) push_all(*doc);
  if (phases > 1) move_all(*doc, rng);
  if (phases > 2) set_all(*doc, rng);
  return doc;
}

void finish(benchmark::State& state) {
  state.counters["heap_mb"] = mb(peak().peak);
  state.counters["rss_mb"] = rss_mb();
}

void BM_MovableListPush(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = new_doc();
    state.ResumeTiming();
    push_all(*doc);
    state.PauseTiming();
    peak().sample();
    doc.reset();
    state.ResumeTiming();
  }
  finish(state);
}
BENCHMARK(BM_MovableListPush)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MovableListMove(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = doc_after(1);
    std::mt19937_64 rng(2);
    state.ResumeTiming();
    move_all(*doc, rng);
    state.PauseTiming();
    peak().sample();
    doc.reset();
    state.ResumeTiming();
  }
  finish(state);
}
BENCHMARK(BM_MovableListMove)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MovableListSet(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = doc_after(2);
    std::mt19937_64 rng(3);
    state.ResumeTiming();
    set_all(*doc, rng);
    state.PauseTiming();
    peak().sample();
    doc.reset();
    state.ResumeTiming();
  }
  finish(state);
}
BENCHMARK(BM_MovableListSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MovableListReload(benchmark::State& state) {
  std::vector<uint8_t> snapshot;
  {
    auto doc = doc_after(3);
    peak().sample();
    snapshot = *doc->export_(ExportMode::snapshot());
  }
  uint64_t len = 0;
  for (auto _ : state) {
    Result<KelpDocImpl> doc = KelpDocImpl::from_snapshot_public(snapshot);
    MovableListHandler l = doc->get_movable_list("ml");
    len = l.len();  // decodes the state
    benchmark::DoNotOptimize(l.get_value());
    state.PauseTiming();
    peak().sample();
    state.ResumeTiming();
  }
  if (len != kItems) state.SkipWithError("the reloaded list lost items");
  state.counters["snapshot_kb"] = static_cast<double>(snapshot.size()) / 1024;
  finish(state);
}
BENCHMARK(BM_MovableListReload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
