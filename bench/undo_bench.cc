// Undo and redo, and the difference between versions.
//
//   BM_UndoRedo/N     N single-element list inserts, each its own undo step
//                     (no merge interval), then 1,000 undos and 1,000 redos
//                     (only those timed). Text containers cannot take a
//                     diff through a handle yet, so list inserts stand in
//                     for the text edits of the target.
//   BM_DiffTrace      KelpDoc::diff between the version after the first
//                     transaction and the last of the automerge-paper trace,
//                     replayed into a List (text stands in, as above).
//
// Targets (release build): BM_UndoRedo/10000 at most 20 ms for the 2,000
// steps; BM_DiffTrace at most 100 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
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
  for (auto _ : state) {
    state.PauseTiming();
    KelpDocImpl doc = new_doc();
    UndoManager undo(doc);
    ListHandler list = doc.get_list("l");
    for (int i = 0; i < n; ++i) {
      if (!list.insert(static_cast<uint64_t>(i), KelpValue::from_i64(i)).ok()) state.SkipWithError("insert");
      doc.commit();
    }
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      if (!undo.undo().ok()) state.SkipWithError("undo");
    }
    for (int i = 0; i < 1000; ++i) {
      if (!undo.redo().ok()) state.SkipWithError("redo");
    }
    state.PauseTiming();
    if (list.len() != static_cast<uint64_t>(n)) state.SkipWithError("content");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoRedo)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The automerge-paper trace replayed into a root List (one code point per
// element), one commit per trace transaction; the version after the first.
struct TraceDoc {
  KelpDocImpl doc = new_doc();
  Frontiers first;
};

TraceDoc& trace_doc() {
  static TraceDoc* t = [] {
    auto* t = new TraceDoc;
    const bench::Trace& trace = bench::automerge_paper();
    if (!trace.error.empty()) return t;
    ListHandler list = t->doc.get_list("text");
    for (const std::vector<bench::Patch>& txn : trace.txns) {
      for (const bench::Patch& p : txn) {
        if (p.del > 0 && !list.delete_(p.pos, p.del).ok()) std::abort();
        for (size_t k = 0; k < p.text.size(); ++k) {
          if (!list.insert(p.pos + k, KelpValue::from_i64(p.text[k])).ok()) std::abort();
        }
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
