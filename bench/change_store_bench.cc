// The change store's load path at the size of a large project: a history of
// 10,000 task-shaped maps (ten text fields and three child maps each, one
// change per task), built through the public document API. Measures the
// op-log table image import alone, the import plus reading every change,
// the key-value table import alone, and the whole snapshot load.
//
//   build-perf-rel/bench/change_store_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/task_doc.h"
#include "kelp/api/kelp.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/kv_store/mem_store.h"

namespace kelp {
namespace {

constexpr int kTasks = 10000;

// With `separate`, no commit merges into the one before it, so the history
// holds one change per task; otherwise local commits merge as they do by
// default.
KelpDocImpl build(int n, bool separate) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  if (!doc.set_peer_id(1).ok()) std::abort();
  if (separate) doc.config().merge_interval_cell()->store(-1);
  KelpMap tasks(doc.get_map("tasks"));
  for (int i = 0; i < n; ++i) bench::add_task(doc, tasks, i);
  return doc;
}

// The snapshot and the op-log table image inside it.
struct Fixture {
  std::vector<uint8_t> snapshot;
  Bytes oplog_image;
  Bytes state_image;  // the container store's table: one entry per container

  explicit Fixture(bool separate) {
    KelpDocImpl doc = build(kTasks, separate);
    auto snap = doc.export_(ExportMode::snapshot());
    if (!snap.ok()) std::abort();
    snapshot = std::move(snap).value();
    auto blob = parse_header_and_body(snapshot, true);
    if (!blob.ok()) std::abort();
    auto parts = read_snapshot_parts(Bytes::copy_from(blob->body));
    if (!parts.ok()) std::abort();
    oplog_image = Bytes::copy_from(parts->oplog_bytes);
    if (!parts->state_bytes) std::abort();
    state_image = Bytes::copy_from(*parts->state_bytes);
  }
};

// range(0) of every benchmark: 1 for one change per task, 0 for merged
// commits.
const Fixture& fixture(const benchmark::State& state) {
  static const Fixture* merged = new Fixture(false);
  static const Fixture* separate = new Fixture(true);
  return state.range(0) ? *separate : *merged;
}

void BM_KvImport(benchmark::State& state) {
  const Fixture& f = fixture(state);
  for (auto _ : state) {
    SharedKvStore kv = MemKvStore::new_default();
    std::lock_guard<std::mutex> lock(kv->mutex);
    if (!kv->store->import_all(f.oplog_image).ok()) std::abort();
    benchmark::DoNotOptimize(kv);
  }
  state.counters["image_bytes"] = static_cast<double>(f.oplog_image.size());
}
BENCHMARK(BM_KvImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Imports the state table and reads every pair, as loading the state does.
void BM_KvImportAndScanState(benchmark::State& state) {
  const Fixture& f = fixture(state);
  size_t n = 0;
  for (auto _ : state) {
    SharedKvStore kv = MemKvStore::new_default();
    std::lock_guard<std::mutex> lock(kv->mutex);
    if (!kv->store->import_all(f.state_image).ok()) std::abort();
    auto it = kv->store->scan(Bound::unbounded(), Bound::unbounded());
    n = 0;
    while (auto p = it->next()) n++;
    benchmark::DoNotOptimize(n);
  }
  state.counters["pairs"] = static_cast<double>(n);
}
BENCHMARK(BM_KvImportAndScanState)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpLogImageImport(benchmark::State& state) {
  const Fixture& f = fixture(state);
  for (auto _ : state) {
    ChangeStore store;
    auto info = store.import_all(f.oplog_image);
    if (!info.ok()) std::abort();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_OpLogImageImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpLogImageImportAndVisit(benchmark::State& state) {
  const Fixture& f = fixture(state);
  size_t n = 0;
  for (auto _ : state) {
    ChangeStore store;
    if (!store.import_all(f.oplog_image).ok()) std::abort();
    n = 0;
    if (!store.visit_all_changes([&](const Change&) { n++; }).ok()) std::abort();
    benchmark::DoNotOptimize(n);
  }
  state.counters["changes"] = static_cast<double>(n);
}
BENCHMARK(BM_OpLogImageImportAndVisit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadSnapshotAndDeepValue(benchmark::State& state) {
  const Fixture& f = fixture(state);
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
BENCHMARK(BM_LoadSnapshotAndDeepValue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
