// The sequence tracker on a real editing history.
//
//   BM_TrackerAutomergePaper   the automerge-paper trace recorded into a
//                              Tracker as one-element inserts and deletes of
//                              one peer (one op per element), then the
//                              difference from the empty version to the end
//   BM_TrackerCheckoutHalf     checking that tracker out to the version half
//                              way through and back to the end
//
// Counters: per_op (time per recorded op), heap_mb (heap bytes the tracker
// holds at the end, allocator slack included), diff_ms (the difference walk
// alone). The document-level budget of the whole list path is 1 s and 100 MB
// for this trace; the tracker should take a fraction of that.
//
// A deletion names the element it removes by id; the tracker only reads that
// id for content it never saw, so the benchmark passes the element's own id
// only where it knows it cheaply (it never deletes unknown content here).
//
// The trace is read as bench/trace.h says.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench/trace.h"
#include "kelp/internal/container/tracker/tracker.h"

namespace kelp {
namespace {

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

using bench::automerge_paper;
using bench::Patch;
using bench::Trace;

constexpr PeerID kPeer = 1;

// Records the trace into `t`; the values inserted, in insertion order, go to
// `arena` (a value's index is its chunk position). Returns the ops recorded.
size_t record(const Trace& trace, Tracker& t, std::vector<uint32_t>& arena, VersionVector* half) {
  Counter counter = 0;
  size_t half_at = trace.txns.size() / 2;
  for (size_t i = 0; i < trace.txns.size(); ++i) {
    if (half != nullptr && i == half_at) *half = t.all_vv();
    for (const Patch& p : trace.txns[i]) {
      for (uint32_t k = 0; k < p.del; ++k) {
        if (!t.delete_(ID{kPeer, counter}, ID{kPeer, 0}, p.pos, 1, false).ok()) std::abort();
        ++counter;
      }
      for (size_t k = 0; k < p.text.size(); ++k) {
        uint32_t v = static_cast<uint32_t>(arena.size());
        arena.push_back(p.text[k]);
        if (!t.insert(IdFull{kPeer, static_cast<Lamport>(counter), counter}, p.pos + k,
                      RichtextChunk::new_text(v, v + 1))
                 .ok()) {
          std::abort();
        }
        ++counter;
      }
    }
  }
  return static_cast<size_t>(counter);
}

// The end content from the difference between the empty version and all.
bool diff_matches(Tracker& t, const std::vector<uint32_t>& arena, const std::vector<uint32_t>& end) {
  std::vector<uint32_t> out;
  RopeDiffIter it = t.diff(VersionVector(), t.all_vv());
  while (std::optional<RopeDiffStep> s = it.next()) {
    const auto* ins = std::get_if<RopeDiffStep::Insert>(&s->v);
    if (ins == nullptr) return false;  // nothing but inserts before the placeholder
    for (uint32_t v = ins->chunk.start(); v < ins->chunk.end(); ++v) out.push_back(arena[v]);
  }
  return out == end;
}

void BM_TrackerAutomergePaper(benchmark::State& state) {
  const Trace& trace = automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  size_t ops = 0;
  size_t bytes = 0;
  double diff_ms = 0;
  bool ok = true;
  for (auto _ : state) {
    std::vector<uint32_t> arena;
    arena.reserve(trace.end.size() * 2);
    size_t before = heap_in_use();
    Tracker t;
    ops = record(trace, t, arena, nullptr);
    auto d0 = std::chrono::steady_clock::now();
    ok = ok && diff_matches(t, arena, trace.end);
    diff_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count();
    state.PauseTiming();
    bytes = heap_in_use() - before - arena.capacity() * sizeof(uint32_t);
    {
      Tracker gone = std::move(t);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the difference differs from the trace's end content");
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(ops), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_mb"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["diff_ms"] = diff_ms;
}
BENCHMARK(BM_TrackerAutomergePaper)->Unit(benchmark::kMillisecond);

void BM_TrackerCheckoutHalf(benchmark::State& state) {
  const Trace& trace = automerge_paper();
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  std::vector<uint32_t> arena;
  Tracker t;
  VersionVector half;
  record(trace, t, arena, &half);
  VersionVector all = t.all_vv();
  for (auto _ : state) {
    t.checkout(half, false);
    t.checkout(all, false);
  }
  benchmark::DoNotOptimize(t.visible_len());
}
BENCHMARK(BM_TrackerCheckoutHalf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
