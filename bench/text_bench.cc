// Texts through the public handle (KelpText in a KelpDoc), as a program that
// embeds the engine edits them.
//
//   BM_TextTraceApply/<trace>   each sequential trace replayed, one commit
//                               per trace transaction; counters: the
//                               snapshot's size (snapshot_kb), the reload of
//                               a document from it to the readable text
//                               (reload_ms, median of 5), and the heap's
//                               highest sample (heap_mb)
//   BM_TextAppendsExported      6,000 single-character appends, each a
//                               commit whose update is exported
//   BM_TextRandomEditsExported  6,000 random single-character inserts and
//                               deletes, each a commit whose update is
//                               exported
//
// Targets on automerge-paper: apply within 150 ms, snapshot within 160 KB,
// reload within 15 ms, heap within 60 MB; each 6,000-edit case within
// 20 ms.
//
//   taskset -c 3 build/release/bench/text_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/heap.h"
#include "bench/trace.h"
#include "kelp/api/kelp.h"

namespace {

using bench::heap_in_use;
using bench::mb;

// A trace's inserts as UTF-8, made once outside the timing.
struct Prepared {
  bench::Trace trace;
  std::vector<std::vector<std::string>> texts;  // per transaction, per patch
  std::string end;
};

const Prepared& prepared(const char* name) {
  static std::vector<std::pair<std::string, Prepared>> cache;
  for (const auto& [n, p] : cache) {
    if (n == name) return p;
  }
  Prepared p;
  p.trace = bench::load_trace(name);
  for (const auto& txn : p.trace.txns) {
    auto& t = p.texts.emplace_back();
    for (const bench::Patch& patch : txn) t.push_back(bench::utf8(patch.text));
  }
  p.end = bench::utf8(p.trace.end);
  cache.emplace_back(name, std::move(p));
  return cache.back().second;
}

void replay(const Prepared& p, kelp::KelpDoc& doc, const kelp::KelpText& text) {
  const auto& txns = p.trace.txns;
  for (size_t t = 0; t < txns.size(); ++t) {
    for (size_t k = 0; k < txns[t].size(); ++k) {
      const bench::Patch& patch = txns[t][k];
      if (patch.del > 0) (void)text.delete_(patch.pos, patch.del);
      if (!p.texts[t][k].empty()) (void)text.insert(patch.pos, p.texts[t][k]);
    }
    doc.commit();
  }
}

void BM_TextTraceApply(benchmark::State& state, const char* name) {
  const Prepared& p = prepared(name);
  if (!p.trace.error.empty()) {
    state.SkipWithError(p.trace.error.c_str());
    return;
  }
  size_t before = heap_in_use();
  size_t peak = 0;
  bool ok = true;
  std::vector<uint8_t> snapshot;
  for (auto _ : state) {
    kelp::KelpDoc doc = kelp::KelpDoc::new_public();
    (void)doc.set_peer_id(1);
    kelp::KelpText text = doc.get_text("text");
    replay(p, doc, text);
    state.PauseTiming();
    peak = std::max(peak, heap_in_use() - before);
    ok = ok && text.to_string() == p.end;
    auto bytes = doc.export_public(kelp::ExportMode::snapshot());
    ok = ok && bytes.ok();
    if (bytes.ok()) snapshot = std::move(*bytes);
    peak = std::max(peak, heap_in_use() - before);
    state.ResumeTiming();
  }
  if (!ok) {
    state.SkipWithError("the text differs from the trace's end content");
    return;
  }
  std::vector<double> reloads;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto doc = kelp::KelpDoc::from_snapshot_public(snapshot);
    std::string read = doc.ok() ? doc->get_text("text").to_string() : std::string();
    reloads.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, heap_in_use() - before);
    if (read != p.end) state.SkipWithError("the reloaded text differs");
  }
  std::sort(reloads.begin(), reloads.end());
  state.counters["edits"] = static_cast<double>(p.trace.patches);
  state.counters["snapshot_kb"] = static_cast<double>(snapshot.size()) / 1024;
  state.counters["reload_ms"] = reloads[2];
  state.counters["heap_mb"] = mb(peak);
}
BENCHMARK_CAPTURE(BM_TextTraceApply, automerge_paper, "automerge-paper.json.gz")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_TextTraceApply, seph_blog1, "seph-blog1.json.gz")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_TextTraceApply, friendsforever_flat, "friendsforever_flat.json.gz")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

constexpr int kEdits = 6000;

// Each edit is a commit whose update (since the version before it) goes
// out, as an editor syncing every keystroke does.
template <typename Edit>
void edits_exported(benchmark::State& state, Edit edit) {
  size_t bytes = 0;
  for (auto _ : state) {
    kelp::KelpDoc doc = kelp::KelpDoc::new_public();
    (void)doc.set_peer_id(1);
    kelp::KelpText text = doc.get_text("text");
    std::mt19937 rng(5);
    bytes = 0;
    for (int i = 0; i < kEdits; ++i) {
      kelp::VersionVector before = doc.oplog_vv();
      edit(text, rng);
      doc.commit();
      auto update = doc.export_public(kelp::ExportMode::updates(before));
      bytes += update.ok() ? update->size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["update_bytes"] = static_cast<double>(bytes) / kEdits;
}

void BM_TextAppendsExported(benchmark::State& state) {
  edits_exported(state, [](const kelp::KelpText& t, std::mt19937&) { (void)t.push_str("a"); });
}
BENCHMARK(BM_TextAppendsExported)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TextRandomEditsExported(benchmark::State& state) {
  edits_exported(state, [](const kelp::KelpText& t, std::mt19937& rng) {
    uint64_t n = t.len_unicode();
    if (n > 0 && rng() % 3 == 0) {
      (void)t.delete_(rng() % n, 1);
    } else {
      (void)t.insert(rng() % (n + 1), "x");
    }
  });
}
BENCHMARK(BM_TextRandomEditsExported)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
