// A movable list of 100,000 items through the document: each phase one
// transaction of the root movable list's handle, committed.
//
//   BM_MovableListPush    100,000 pushes of small values
//   BM_MovableListMove    100,000 moves between random positions
//   BM_MovableListSet     100,000 sets of random positions
//   BM_MovableListReload  a snapshot of the list after the three phases
//                         loaded, the list's state decoded and read whole
//   BM_MovableListDecodeBody  the list's snapshot body alone decoded
//
// Budgets: each edit phase within 300 ms, the reload within 30 ms, the heap
// within 150 MB at its highest sample (heap_mb; the process's peak resident
// size is rss_mb).
//
//   build/release/bench/movable_list_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/heap.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/state/container_state.h"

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
  double load_ms = 0, decode_ms = 0, read_ms = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<KelpDocImpl> doc = KelpDocImpl::from_snapshot_public(snapshot);
    MovableListHandler l = doc->get_movable_list("ml");
    Clock::time_point t1 = Clock::now();
    len = l.len();  // decodes the state
    Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(l.get_value());
    Clock::time_point t3 = Clock::now();
    load_ms += ms(t0, t1);
    decode_ms += ms(t1, t2);
    read_ms += ms(t2, t3);
    state.PauseTiming();
    peak().sample();
    { Result<KelpDocImpl> dropped = std::move(doc); }  // outside the timing
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_ms / n;
  state.counters["decode_ms"] = decode_ms / n;
  state.counters["read_ms"] = read_ms / n;
  if (len != kItems) state.SkipWithError("the reloaded list lost items");
  state.counters["snapshot_kb"] = static_cast<double>(snapshot.size()) / 1024;
  finish(state);
}
BENCHMARK(BM_MovableListReload)->Unit(benchmark::kMillisecond)->Iterations(5);

// The list's snapshot body alone: decoding it into a state.
void BM_MovableListDecodeBody(benchmark::State& state) {
  std::vector<uint8_t> body;
  {
    auto doc = doc_after(3);
    ContainerIdx idx = doc->get_movable_list("ml").idx();
    doc->with_state([&](DocState& s) {
      const ContainerState* st = *s.store().get_container(idx);
      (*st->as_movable_list())->encode_snapshot(body);
    });
  }
  using Clock = std::chrono::steady_clock;
  double value_ms = 0;
  struct rusage u0, u1;
  getrusage(RUSAGE_SELF, &u0);
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto v = MovableListState::decode_value(body);
    value_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto decoded = MovableListState::decode_snapshot(ContainerIdx{}, v->first, v->second);
    benchmark::DoNotOptimize(decoded->len());
    state.PauseTiming();
    { auto dropped = std::move(decoded); }  // outside the timing
    state.ResumeTiming();
  }
  getrusage(RUSAGE_SELF, &u1);
  double n = static_cast<double>(state.iterations());
  // Page faults and kernel time of a decode: fresh tables are faulted in.
  state.counters["faults"] = static_cast<double>(u1.ru_minflt - u0.ru_minflt) / n;
  state.counters["sys_ms"] = (static_cast<double>(u1.ru_stime.tv_sec - u0.ru_stime.tv_sec) * 1e3 +
                              static_cast<double>(u1.ru_stime.tv_usec - u0.ru_stime.tv_usec) / 1e3) /
                             n;
  state.counters["body_kb"] = static_cast<double>(body.size()) / 1024;
  state.counters["values_ms"] = value_ms / n;
}
BENCHMARK(BM_MovableListDecodeBody)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kelp

int main(int argc, char** argv) {
  kelp::peak();  // the heap's base, before any list is built
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
