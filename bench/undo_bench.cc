// Undo and redo, and the difference between versions.
//
//   BM_UndoRedo/N/S   N one-character text inserts, each its own undo step
//                     (no merge interval), then S undos and S redos (only
//                     those timed).
//   BM_DiffTrace      KelpDoc::diff between the version after the first
//                     transaction and the last of the automerge-paper trace,
//                     replayed into a Text.
//
// Targets (release build): BM_UndoRedo/10000/1000 at most 20 ms for the 2,000
// steps; BM_DiffTrace at most 100 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "kelp/internal/undo/undo_manager.h"

namespace kelp {
namespace {

KelpDocImpl new_doc() {
  KelpDocImpl doc = KelpDocImpl::create();
  doc.start_auto_commit();
  if (!doc.set_peer_id(1).ok()) std::abort();
  return doc;
}

void BM_UndoRedo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int steps = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    KelpDocImpl doc = new_doc();
    UndoManager undo(doc);
    TextHandler text = doc.get_text("t");
    for (int i = 0; i < n; ++i) {
      if (!text.insert(static_cast<uint64_t>(i), std::string(1, static_cast<char>('a' + i % 26)), TextUnit::Unicode)
               .ok()) {
        state.SkipWithError("insert");
      }
      doc.commit();
    }
    state.ResumeTiming();
    for (int i = 0; i < steps; ++i) {
      if (!undo.undo().ok()) state.SkipWithError("undo");
    }
    for (int i = 0; i < steps; ++i) {
      if (!undo.redo().ok()) state.SkipWithError("redo");
    }
    state.PauseTiming();
    if (text.len_unicode() != static_cast<uint64_t>(n)) state.SkipWithError("content");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoRedo)->Args({10000, 100})->Args({10000, 1000})->Unit(benchmark::kMillisecond)->Iterations(3);

// The automerge-paper trace replayed into a root Text, one commit per trace
// transaction; the version after the first.
struct TraceDoc {
  KelpDocImpl doc = new_doc();
  Frontiers first;
};

TraceDoc& trace_doc() {
  static TraceDoc* t = [] {
    auto* t = new TraceDoc;
    const bench::Trace& trace = bench::automerge_paper();
    if (!trace.error.empty()) return t;
    TextHandler text = t->doc.get_text("text");
    for (const std::vector<bench::Patch>& txn : trace.txns) {
      for (const bench::Patch& p : txn) {
        if (p.del > 0 && !text.delete_(p.pos, p.del, TextUnit::Unicode).ok()) std::abort();
        if (!p.text.empty() && !text.insert(p.pos, bench::utf8(p.text), TextUnit::Unicode).ok()) std::abort();
      }
      t->doc.commit();
      if (t->first.empty()) t->first = t->doc.oplog_frontiers();
    }
    return t;
  }();
  return *t;
}

void BM_DiffTrace(benchmark::State& state) {
  TraceDoc& t = trace_doc();
  if (t.first.empty()) {
    state.SkipWithError(bench::automerge_paper().error.c_str());
    return;
  }
  const Frontiers last = t.doc.oplog_frontiers();
  size_t containers = 0;
  for (auto _ : state) {
    auto batch = t.doc.diff(t.first, last);
    if (!batch.ok()) state.SkipWithError("diff");
    containers = batch.ok() ? batch->order.size() : 0;
  }
  state.counters["containers"] = static_cast<double>(containers);
}
BENCHMARK(BM_DiffTrace)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
