// The text state on a real editing history: the automerge-paper trace
// applied to a text container's state as local ops (the ops a text handler
// makes: InsertText at the entity index typed text goes to, Delete of the
// entity ranges of the deleted characters), one op id range per trace
// transaction, the inserted text kept in one shared buffer as a document's
// text arena keeps it.
//
//   BM_TextStateApply     applying the whole trace to a new state
//   BM_TextStateExport    writing the state's snapshot body
//   BM_TextStateReload    decoding the body, building the rope, reading the text
//
// Budgets: apply within 100 ms, the body within 160 KB, reload within
// 15 ms, the heap within 60 MB at its highest sample (heap_mb). The export
// reports the size of each part of the body.
//
//   build/release/bench/text_state_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/heap.h"
#include "bench/trace.h"
#include "kelp/common/compact.h"
#include "kelp/internal/state/richtext_state.h"

namespace kelp {
namespace {

using bench::heap_in_use;
using bench::mb;

// The trace's inserts as UTF-8, made once outside the timing.
struct Prepared {
  std::vector<std::vector<std::string>> texts;  // per transaction, per patch
  std::string end;
};

const Prepared& prepared(const bench::Trace& trace) {
  static const Prepared p = [&] {
    Prepared out;
    for (const auto& txn : trace.txns) {
      auto& t = out.texts.emplace_back();
      for (const bench::Patch& patch : txn) {
        t.push_back(bench::utf8(patch.text));
      }
    }
    out.end = bench::utf8(trace.end);
    return out;
  }();
  return p;
}

struct Applied {
  AppendOnlyBytes arena;  // the document's text
  RichtextContainerState state{ContainerIdx{}, std::make_shared<SharedStyleConfig>()};
};

void apply_trace(const bench::Trace& trace, Applied& a) {
  const Prepared& p = prepared(trace);
  Counter counter = 0;
  RichtextState& s = a.state.loaded();
  for (size_t t = 0; t < trace.txns.size(); ++t) {
    const auto& txn = trace.txns[t];
    for (size_t k = 0; k < txn.size(); ++k) {
      const bench::Patch& patch = txn[k];
      if (patch.del > 0) {
        std::vector<TextEntityRange> ranges = s.get_text_entity_ranges(patch.pos, patch.del, TextPosKind::Unicode);
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
          auto len = static_cast<int64_t>(it->entity_end - it->entity_start);
          a.state.apply_local_op(StoredListOp::new_del(it->id_start, static_cast<int64_t>(it->entity_start), len),
                                 IdFull{1, static_cast<Lamport>(counter), counter});
          counter += static_cast<Counter>(len);
        }
      }
      const std::string& text = p.texts[t][k];
      if (text.empty()) continue;
      uint64_t entity = s.get_entity_index_for_text_insert(patch.pos, TextPosKind::Unicode).first;
      auto n = static_cast<uint32_t>(patch.text.size());
      a.state.apply_local_op(StoredListOp::InsertText{a.arena.push_slice(text), 0, n, static_cast<uint32_t>(entity)},
                             IdFull{1, static_cast<Lamport>(counter), counter});
      counter += static_cast<Counter>(n);
    }
  }
}

struct Fixture {
  std::vector<uint8_t> body;
  size_t peak = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TextStateApply(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  prepared(trace);
  size_t before = heap_in_use();
  bool ok = true;
  for (auto _ : state) {
    auto a = std::make_unique<Applied>();
    apply_trace(trace, *a);
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    ok = ok && a->state.get_value().as_string() == prepared(trace).end;
    fixture().body.clear();
    a->state.encode_snapshot(fixture().body);
    a.reset();
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the text differs from the trace's end content");
  state.counters["ops"] = static_cast<double>(trace.patches);
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_TextStateApply)->Unit(benchmark::kMillisecond)->Iterations(5);

// The sizes of the body's parts: text, peers, span columns, keys and marks.
void count_parts(const std::vector<uint8_t>& body, benchmark::State& state) {
  CompactReader r(body);
  size_t at = 0;
  auto mark = [&](const char* name) {
    state.counters[name] = static_cast<double>(r.position() - at);
    at = r.position();
  };
  uint64_t n = *r.read_leb128_u64();
  (void)r.read_bytes(static_cast<size_t>(n));
  mark("text_b");
  uint64_t peers = *r.read_leb128_u64();
  for (uint64_t i = 0; i < peers; ++i) (void)r.read_u64_le();
  mark("peers_b");
  (void)r.read_u8();
  (void)r.read_u8();
  const char* cols[] = {"col_peer_b", "col_counter_b", "col_lamport_b", "col_len_b"};
  for (const char* c : cols) {
    (void)r.read_len_bytes();
    mark(c);
  }
  uint64_t keys = *r.read_leb128_u64();
  for (uint64_t i = 0; i < keys; ++i) (void)r.read_len_bytes();
  mark("keys_b");
  state.counters["marks_b"] = static_cast<double>(body.size() - at);
}

void BM_TextStateExport(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  Applied a;
  apply_trace(trace, a);
  std::vector<uint8_t> body;
  for (auto _ : state) {
    body.clear();
    a.state.encode_snapshot(body);
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    state.ResumeTiming();
  }
  state.counters["body_kb"] = static_cast<double>(body.size()) / 1024;
  count_parts(body, state);
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_TextStateExport)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TextStateReload(benchmark::State& state) {
  const bench::Trace& trace = bench::automerge_paper();
  if (fixture().body.empty()) {
    state.SkipWithError(trace.error.empty() ? "run BM_TextStateApply first" : trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  bool ok = true;
  for (auto _ : state) {
    auto v = RichtextContainerState::read_text_value(fixture().body);
    if (!v.ok()) std::abort();
    auto s = RichtextContainerState::decode_snapshot(ContainerIdx{}, v->first, v->second,
                                                     std::make_shared<SharedStyleConfig>());
    if (!s.ok()) std::abort();
    KelpValue text = s->get_value();
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    fixture().peak = std::max(fixture().peak, heap_in_use() - before);
    ok = ok && text.as_string() == prepared(trace).end;
    {
      auto gone = std::move(s);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the reloaded text differs from the trace's end content");
  state.counters["heap_mb"] = mb(fixture().peak);
}
BENCHMARK(BM_TextStateReload)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
