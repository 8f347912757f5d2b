// The B-tree under every sequence of the engine, and its gap-buffer rope.
//
//   BM_RandomInserts        1,000,000 inserts at random positions into a
//                           counting tree (8-byte element, 32-bit count cache)
//   BM_Iterate/random       iteration over the 1,000,000 leaves of that tree
//   BM_Iterate/pushed       the same over a tree built by pushes in order
//   BM_GatherInTreeOrder    the memory floor of BM_Iterate: the elements of
//                           the same trees read through a plain array of
//                           their addresses in sequence order, 64 ahead
//                           asked for (no tree code)
//   BM_RopeAutomergePaper   the automerge-paper editing trace applied to a
//                           Rope (all positions are ASCII, so code points are
//                           bytes; other traces are converted)
//
// Targets (release build): at most 1 us per insert and 48 bytes per element
// (heap bytes allocated by the tree, slack of its arenas included); at most
// 10 ms per iteration of 1,000,000 elements; at most 100 ms for the trace.
//
// The trace is read from $KO_TRACE_DIR or /work/shared/data/traces (gzip'ed
// JSON, unpacked with the gzip program).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/heap.h"
#include "kelp/btree/btree.h"
#include "kelp/btree/rope.h"

namespace kelp {
namespace {

// An 8-byte element counted as one unit.
struct Count8 : CountCacheOps<int32_t> {
  using Elem = uint64_t;
  using Cache = int32_t;
  using CacheDiff = int32_t;
  static size_t rle_len(const uint64_t&) { return 1; }
  static bool try_insert(uint64_t&, size_t, uint64_t&) { return false; }
  static bool can_merge(const uint64_t&, const uint64_t&) { return false; }
  static void merge_right(uint64_t&, uint64_t&&) {}
  static void merge_left(uint64_t&, uint64_t&&) {}
  static uint64_t split(uint64_t& e, size_t) { return e; }
  static int32_t leaf_cache(const uint64_t&) { return 1; }
  static std::string elem_debug(const uint64_t& e) { return std::to_string(e); }
};

constexpr int kElements = 1000000;

using bench::heap_in_use;

BTree<Count8> random_tree(size_t* bytes) {
  std::mt19937_64 rng(42);
  size_t before = heap_in_use();
  BTree<Count8> t;
  for (int i = 0; i < kElements; ++i) {
    t.insert<LenFinder<Count8>>(rng() % (static_cast<uint64_t>(i) + 1), static_cast<uint64_t>(i));
  }
  if (bytes != nullptr) *bytes = heap_in_use() - before;
  return t;
}

void BM_RandomInserts(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    BTree<Count8> t = random_tree(&bytes);
    benchmark::DoNotOptimize(t.root_cache());
    state.PauseTiming();
    {
      BTree<Count8> gone = std::move(t);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  state.counters["per_insert"] =
      benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_elem"] = static_cast<double>(bytes) / kElements;
}
BENCHMARK(BM_RandomInserts)->Unit(benchmark::kMillisecond);

void BM_Iterate(benchmark::State& state) {
  BTree<Count8> t;
  if (state.range(0) == 0) {
    t = random_tree(nullptr);
  } else {
    for (int i = 0; i < kElements; ++i) t.push(static_cast<uint64_t>(i));
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t e : t.iter()) sum += e;
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(state.range(0) == 0 ? "random" : "pushed");
  state.counters["per_elem"] =
      benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Iterate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GatherInTreeOrder(benchmark::State& state) {
  BTree<Count8> t;
  if (state.range(0) == 0) {
    t = random_tree(nullptr);
  } else {
    for (int i = 0; i < kElements; ++i) t.push(static_cast<uint64_t>(i));
  }
  std::vector<const uint64_t*> order;
  for (const uint64_t& e : t.iter()) order.push_back(&e);
  constexpr size_t kAhead = 64;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kAhead < order.size()) __builtin_prefetch(order[i + kAhead]);
      sum += *order[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(state.range(0) == 0 ? "random" : "pushed");
  state.counters["per_elem"] =
      benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatherInTreeOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct Patch {
  size_t pos;  // bytes
  size_t del;  // bytes
  std::string text;
};

struct Trace {
  std::vector<Patch> patches;
  std::string end;
  std::string error;
};

// Unicode code points of UTF-8 `s` from byte `from` on, `n` of them, in bytes.
size_t bytes_of_chars(const std::string& s, size_t from, size_t n) {
  size_t at = from;
  for (; n > 0 && at < s.size(); --n) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return at - from;
}

// Reads a sequential trace and turns its code-point positions into bytes by
// replaying it on a plain string (only when it holds non-ASCII text).
Trace load_trace(const std::string& name) {
  Trace t;
  const char* dir = std::getenv("KO_TRACE_DIR");
  std::string path = std::string(dir != nullptr ? dir : "/work/shared/data/traces") + "/" + name;
  std::FILE* p = ::popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    t.error = "cannot run gzip";
    return t;
  }
  std::string raw;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) raw.append(buf, n);
  if (::pclose(p) != 0 || raw.empty()) {
    t.error = "cannot read " + path;
    return t;
  }
  nlohmann::json j = nlohmann::json::parse(raw);
  t.end = j["endContent"].get<std::string>();
  std::string doc;
  bool ascii = true;
  for (const auto& txn : j["txns"]) {
    for (const auto& patch : txn["patches"]) {
      size_t pos = patch[0].get<size_t>();
      size_t del = patch[1].get<size_t>();
      std::string text = patch[2].get<std::string>();
      if (ascii) {
        for (unsigned char c : text) ascii = ascii && c < 0x80;
      }
      if (!ascii) {
        size_t byte_pos = bytes_of_chars(doc, 0, pos);
        del = bytes_of_chars(doc, byte_pos, del);
        pos = byte_pos;
      }
      doc.replace(pos, del, text);
      t.patches.push_back(Patch{pos, del, std::move(text)});
    }
  }
  if (doc != t.end) t.error = "the trace does not replay to its end content";
  return t;
}

void BM_RopeAutomergePaper(benchmark::State& state) {
  static const Trace trace = load_trace("automerge-paper.json.gz");
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    Rope r;
    for (const Patch& p : trace.patches) {
      if (p.del > 0) r.remove(p.pos, p.del);
      if (!p.text.empty()) r.insert(p.pos, p.text);
    }
    state.PauseTiming();
    ok = ok && r.to_string() == trace.end;
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the rope differs from the trace's end content");
  state.counters["patches"] = static_cast<double>(trace.patches.size());
  state.counters["per_patch"] =
      benchmark::Counter(static_cast<double>(trace.patches.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RopeAutomergePaper)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
