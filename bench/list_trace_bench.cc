// A List container on a real editing history: the automerge-paper trace
// applied to a root List as one-element inserts (one code point each, as an
// I64) and deletes, one transaction per trace transaction.
//
//   BM_ListTraceApply        applying the whole trace to a new document
//   BM_ListTraceExport       exporting that document's snapshot
//   BM_ListTraceReload       loading the snapshot and reading the list
//
// Budgets: apply within 1 s, export and reload within 50 ms each, and the
// heap within 100 MB at its highest sample (heap_mb: after applying, after
// exporting, after reloading; allocator slack included).
//
//   build/release/bench/list_trace_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench/heap.h"
#include "bench/trace.h"
#include "kelp/api/kelp.h"

namespace kelp {
namespace {

using bench::heap_in_use;
using bench::mb;

KelpDoc apply_trace(const bench::Trace& trace) {
  KelpDoc doc = KelpDoc::new_public();
  if (!doc.set_peer_id(1).ok()) std::abort();
  KelpList list(doc.get_list("text"));
  for (const std::vector<bench::Patch>& txn : trace.txns) {
    for (const bench::Patch& p : txn) {
      if (p.del > 0 && !list.delete_(p.pos, p.del).ok()) std::abort();
      for (size_t k = 0; k < p.text.size(); ++k) {
        if (!list.insert(p.pos + k, KelpValue::from_i64(p.text[k])).ok()) std::abort();
      }
    }
    doc.commit();
  }
  return doc;
}

// Whether the list holds the trace's end content.
bool matches(const KelpDoc& doc, const std::vector<uint32_t>& end) {
  Result<KelpValue> deep = doc.get_deep_value();
  if (!deep.ok() || !deep->is_map()) return false;
  const KelpValue& v = *deep;
  auto it = v.as_map().find("text");
  if (it == v.as_map().end() || !it->second.is_list()) return false;
  const std::vector<KelpValue>& list = it->second.as_list();
  if (list.size() != end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    if (!list[i].is_i64() || list[i].as_i64() != end[i]) return false;
  }
  return true;
}

struct Fixture {
  std::vector<uint8_t> snapshot;
  size_t peak = 0;  // highest heap sample above the start
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListTraceApply(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  bool ok = true;
  for (auto _ : state) {
    KelpDoc doc = apply_trace(trace);
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    ok = ok && matches(doc, trace.end);
    auto snap = doc.export_public(ExportMode::snapshot());
    if (!snap.ok()) std::abort();
    fixture().snapshot = std::move(snap).value();
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the list differs from the trace's end content");
  state.counters["ops"] = static_cast<double>(trace.patches);
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_ListTraceApply)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListTraceExport(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  KelpDoc doc = apply_trace(trace);
  size_t size = 0;
  for (auto _ : state) {
    auto snap = doc.export_public(ExportMode::snapshot());
    if (!snap.ok()) std::abort();
    size = snap->size();
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    state.ResumeTiming();
  }
  state.counters["snapshot_kb"] = static_cast<double>(size) / 1024;
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_ListTraceExport)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListTraceReload(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (fixture().snapshot.empty()) {
    state.SkipWithError(trace.error.empty() ? "run BM_ListTraceApply first" : trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  bool ok = true;
  for (auto _ : state) {
    auto doc = KelpDoc::from_snapshot_public(fixture().snapshot);
    if (!doc.ok()) std::abort();
    KelpList list(doc->get_list("text"));
    benchmark::DoNotOptimize(list.len());
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    ok = ok && matches(*doc, trace.end);
    {
      auto gone = std::move(doc);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the reloaded list differs from the trace's end content");
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_ListTraceReload)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
