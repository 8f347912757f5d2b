// The JSON form of a document's changes on a real editing history: the
// automerge-paper trace applied to a text container as local edits, one
// commit per trace transaction, then
//
//   BM_JsonExport   the changes from the empty version as JSON text, with
//                   and without a peer table (arg 1 / 0)
//   BM_JsonRead     that text read into the change document's records
//   BM_JsonRebuild  the records rebuilt as engine changes on a fresh arena
//   BM_JsonImport   the text imported into a fresh document (skipped, with
//                   the reason, while the build refuses imports of text)
//
// Budgets: export within 150 ms, import within 300 ms, peak memory within
// 300 MB (peak_mb: the most the C++ heap held beyond the document during
// the timed step, counted by this binary's operator new).
//
//   build/release/bench/json_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/json_schema/json_change_import.h"
#include "kelp/internal/state/richtext_state.h"

namespace {

std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  size_t now = g_heap.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kelp {
namespace {

double mb(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The peak the heap reaches above where it stands now, from here on.
struct PeakFromHere {
  size_t base = g_heap.load();
  PeakFromHere() { g_peak.store(base); }
  size_t above() const { return g_peak.load() - base; }
};

const ContainerID kText = ContainerID::new_root("text", ContainerType::Text);

// The trace typed into a document: deletions of the characters' entity
// ranges (ids from the text state), insertions at the typed position.
struct Paper {
  KelpDocImpl doc = KelpDocImpl::new_public();
  std::string error;
  std::string json, json_with_peers;

  Paper() {
    const bench::Trace& trace = bench::automerge_paper();
    if (!trace.error.empty()) {
      error = trace.error;
      return;
    }
    (void)doc.set_peer_id(1);
    ContainerIdx idx = doc.arena().register_container(kText);
    for (const auto& txn : trace.txns) {
      Result<void> r = doc.with_txn([&](Transaction& t) -> Result<void> {
        for (const bench::Patch& p : txn) {
          if (p.del > 0) {
            std::vector<TextEntityRange> ranges = doc.with_state([&](DocState& s) {
              auto state = s.store().get_or_create_mut(idx);
              return (*(*state)->as_richtext())->loaded().get_text_entity_ranges(p.pos, p.del, TextPosKind::Unicode);
            });
            for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
              auto len = static_cast<int64_t>(it->entity_end - it->entity_start);
              DeleteSpanWithId span{it->id_start, DeleteSpan{static_cast<int64_t>(it->entity_start), len}};
              KELP_TRY(t.apply_local_op(idx, RawOpContent(ListOp(span)),
                                        EventHint{EventHint::DeleteText{span.span, static_cast<size_t>(len)}}, doc));
            }
          }
          if (p.text.empty()) continue;
          std::string text = bench::utf8(p.text);
          auto n = static_cast<uint32_t>(p.text.size());
          KELP_TRY(t.apply_local_op(idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text, n), p.pos})),
                                    EventHint{EventHint::InsertText{p.pos, n, n, {}}}, doc));
        }
        return {};
      });
      if (!r.ok()) {
        error = r.error().to_string();
        return;
      }
      doc.commit();
    }
    if (doc.get_deep_value().as_map().at("text").as_string() != bench::utf8(trace.end))
      error = "the text differs from the trace's end";
    json = doc.changes_to_json(VersionVector(), doc.oplog_vv(), false)->to_json_text();
    json_with_peers = doc.changes_to_json(VersionVector(), doc.oplog_vv(), true)->to_json_text();
  }
};

Paper& paper() {
  static Paper p;
  return p;
}

void BM_JsonExport(benchmark::State& state) {
  Paper& p = paper();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const bool peers = state.range(0) != 0;
  size_t bytes = 0, peak = 0, changes = 0, ops = 0;
  for (auto _ : state) {
    PeakFromHere from_here;
    auto schema = p.doc.changes_to_json(VersionVector(), p.doc.oplog_vv(), peers);
    std::string text = schema->to_json_text();
    state.PauseTiming();
    peak = std::max(peak, from_here.above());
    bytes = text.size();
    changes = schema->changes.size();
    ops = 0;
    for (const JsonChange& c : schema->changes) ops += c.ops.size();
    state.ResumeTiming();
  }
  state.counters["json_mb"] = mb(bytes);
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["peak_mb"] = mb(peak);
}
BENCHMARK(BM_JsonExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JsonRead(benchmark::State& state) {
  Paper& p = paper();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  size_t peak = 0;
  for (auto _ : state) {
    PeakFromHere from_here;
    auto schema = JsonSchema::from_json_text(p.json);
    state.PauseTiming();
    if (!schema.ok()) return state.SkipWithError(schema.error().to_string().c_str());
    peak = std::max(peak, from_here.above());
    state.ResumeTiming();
  }
  state.counters["peak_mb"] = mb(peak);
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JsonRebuild(benchmark::State& state) {
  Paper& p = paper();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  auto schema = JsonSchema::from_json_text(p.json);
  if (!schema.ok()) return state.SkipWithError(schema.error().to_string().c_str());
  size_t peak = 0;
  for (auto _ : state) {
    SharedArena arena;
    PeakFromHere from_here;
    auto changes = json_schema_to_changes(*schema, arena);
    state.PauseTiming();
    if (!changes.ok()) return state.SkipWithError(changes.error().to_string().c_str());
    peak = std::max(peak, from_here.above());
    state.ResumeTiming();
  }
  state.counters["peak_mb"] = mb(peak);
}
BENCHMARK(BM_JsonRebuild)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JsonImport(benchmark::State& state) {
  Paper& p = paper();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  if (!kind_can_be_imported(ContainerType::Text)) {
    return state.SkipWithError("this build refuses imports of text ops");
  }
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<KelpDocImpl>(KelpDocImpl::new_public());
    PeakFromHere from_here;
    state.ResumeTiming();
    auto r = fresh->import_json_updates(p.json);
    state.PauseTiming();
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    peak = std::max(peak, from_here.above());
    if (fresh->get_deep_value() != p.doc.get_deep_value()) return state.SkipWithError("the imported text differs");
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["peak_mb"] = mb(peak);
}
BENCHMARK(BM_JsonImport)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
