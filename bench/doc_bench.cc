// The engine document at the size of a large project: 10,000 task-shaped
// maps (ten text fields and three child maps each, one transaction per
// task). Measures building it, exporting a snapshot, loading the snapshot
// and reading the whole value, and importing 1,000 single-change updates
// one by one, as opening a project with 1,000 change files does.
//
//   build-rel/bench/doc_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/task_doc.h"
#include "kelp/api/kelp.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {
namespace {

using bench::build;
using bench::kTasks;
using bench::task_id;

constexpr int kUpdates = 1000;

// The snapshot of the big document, and 1,000 updates made on top of it,
// each one mutation exported since the version before it.
struct Fixture {
  std::vector<uint8_t> snapshot;
  std::vector<std::vector<uint8_t>> updates;
  // The same number of updates made by two devices that did not see each
  // other's, interleaved: each import after the first of a run merges.
  std::vector<std::vector<uint8_t>> concurrent;

  Fixture() {
    KelpDocImpl doc = build(kTasks);
    auto snap = doc.export_(ExportMode::snapshot());
    if (!snap.ok()) std::abort();
    snapshot = std::move(snap).value();
    KelpMap tasks(doc.get_map("tasks"));
    for (int i = 0; i < kUpdates; ++i) {
      VersionVector before = doc.oplog_vv();
      auto task = tasks.get(task_id(i * 7 % kTasks));
      if (!task || !task->is_container()) std::abort();
      auto m = KelpMap::try_from_container(task->container());
      if (!m || !m->insert("status", KelpValue::from_text("closed")).ok()) std::abort();
      if (!m->insert("updated_at", KelpValue::from_text("2026-12-16T18:00:" + std::to_string(i))).ok()) std::abort();
      doc.commit_then_renew();
      auto u = doc.export_(ExportMode::updates(before));
      if (!u.ok()) std::abort();
      updates.push_back(std::move(u).value());
    }
    std::vector<std::vector<uint8_t>> per_device[2];
    for (int device = 0; device < 2; ++device) {
      auto d = KelpDocImpl::from_snapshot_public(snapshot);
      if (!d.ok() || !d->set_peer_id(10 + device).ok()) std::abort();
      KelpMap t(d->get_map("tasks"));
      for (int i = 0; i < kUpdates / 2; ++i) {
        VersionVector before = d->oplog_vv();
        auto task = t.get(task_id((i * 13 + device) % kTasks));
        auto m = KelpMap::try_from_container(task->container());
        if (!m || !m->insert("status", KelpValue::from_text(device ? "open" : "closed")).ok()) std::abort();
        d->commit_then_renew();
        per_device[device].push_back(std::move(d->export_(ExportMode::updates(before))).value());
      }
    }
    for (int i = 0; i < kUpdates / 2; ++i) {
      concurrent.push_back(per_device[0][i]);
      concurrent.push_back(per_device[1][i]);
    }
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    KelpDocImpl doc = build(kTasks);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExportSnapshot(benchmark::State& state) {
  KelpDocImpl doc = build(kTasks);
  size_t size = 0;
  for (auto _ : state) {
    auto snap = doc.export_(ExportMode::snapshot());
    size = snap->size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ExportSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadSnapshotAndDeepValue(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto doc = KelpDocImpl::from_snapshot_public(f.snapshot);
    if (!doc.ok()) std::abort();
    KelpValue v = doc->get_deep_value();
    benchmark::DoNotOptimize(v);
    state.PauseTiming();  // a command's teardown is not part of its load
    {
      KelpValue drop_value = std::move(v);
      auto drop_doc = std::move(doc);
    }
    state.ResumeTiming();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(f.snapshot.size());
}
BENCHMARK(BM_LoadSnapshotAndDeepValue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Import1000SingleChanges(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = KelpDocImpl::from_snapshot_public(f.snapshot);
    if (!doc.ok() || !doc->set_peer_id(2).ok()) std::abort();
    state.ResumeTiming();
    for (const auto& u : f.updates) {
      if (!doc->import(u).ok()) std::abort();
    }
    state.PauseTiming();
    if (doc->oplog_vv().end_of(1) == 0) std::abort();
    {
      auto drop_doc = std::move(doc);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import1000SingleChanges)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Import1000ConcurrentChanges(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = KelpDocImpl::from_snapshot_public(f.snapshot);
    if (!doc.ok() || !doc->set_peer_id(2).ok()) std::abort();
    state.ResumeTiming();
    for (const auto& u : f.concurrent) {
      if (!doc->import(u).ok()) std::abort();
    }
    state.PauseTiming();
    {
      auto drop_doc = std::move(doc);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import1000ConcurrentChanges)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
