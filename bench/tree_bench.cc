// The tree through the public handle: 100,000 nodes made by random creates
// (a random parent among the nodes so far or the root level, a random
// index), then 100,000 random moves (a move that would make a cycle is
// refused and counted), one transaction each; the snapshot of the moved
// tree loaded again and its root level read; and a chain 100,000 levels
// deep built, exported, reloaded and read whole.
//
//   BM_TreeCreates   the creates, committed one by one
//   BM_TreeMoves     the moves on the built tree, committed one by one
//   BM_TreeReload    loading the moved tree's snapshot
//   BM_DeepChain     the deep chain's round trip
//
// Budgets: 300 ms for the creates and for the moves, 50 ms for the reload,
// 200 MB for the process at its peak (peak_rss_mb).
//
//   build/release/bench/tree_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelp/api/kelp_doc.h"
#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_tree.h"

namespace kelp {
namespace {

// TREE_BENCH_NODES sets another size (for profiling runs).
const int kNodes = [] {
  const char* n = std::getenv("TREE_BENCH_NODES");
  return n ? std::atoi(n) : 100000;
}();

double peak_rss_mb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// The random steps, drawn once outside the timing: a parent slot (0 the
// root level, k the k-th node) and an index drawn against the children
// count at the time of the step.
struct Step {
  uint32_t target;
  uint32_t parent;
  uint32_t index_seed;
};

std::vector<Step> steps(uint32_t seed, bool moves) {
  std::mt19937 gen(seed);
  std::vector<Step> out;
  out.reserve(kNodes);
  for (uint32_t i = 0; i < static_cast<uint32_t>(kNodes); ++i) {
    uint32_t pool = moves ? kNodes : i;
    out.push_back(Step{moves ? static_cast<uint32_t>(gen() % kNodes) : i,
                       gen() % 8 == 0 || pool == 0 ? 0 : 1 + static_cast<uint32_t>(gen() % pool),
                       static_cast<uint32_t>(gen())});
  }
  return out;
}

TreeParentId parent_of(const std::vector<TreeID>& ids, uint32_t slot) {
  return slot == 0 ? TreeParentId::root() : TreeParentId::node_of(ids[slot - 1]);
}

// The children count of every parent slot and the parent slot of every
// node, kept beside the tree: the timed loops draw their index from it
// instead of reading the tree at each step (a read is not a create or a
// move). BM_TreeMoves checks it against the tree outside its timing.
struct Shape {
  std::vector<uint32_t> children = std::vector<uint32_t>(static_cast<size_t>(kNodes) + 1);
  std::vector<uint32_t> parent;

  uint64_t index_under(uint32_t slot, uint32_t seed) const { return seed % (children[slot] + 1); }
  void created(uint32_t slot) {
    ++children[slot];
    parent.push_back(slot);
  }
  void moved(uint32_t node, uint32_t slot) {
    --children[parent[node]];
    ++children[slot];
    parent[node] = slot;
  }
};

void check_shape(const KelpDoc& doc, const std::vector<TreeID>& ids, const Shape& shape) {
  KelpTree t = doc.get_tree("t");
  for (uint32_t slot = 0; slot <= ids.size(); ++slot) {
    if (t.children_num(parent_of(ids, slot)).value_or(0) != shape.children[slot]) std::abort();
  }
}

void build(KelpDoc& doc, std::vector<TreeID>& ids, Shape& shape) {
  static const std::vector<Step> plan = steps(1, false);
  KelpTree t = doc.get_tree("t");
  ids.clear();
  ids.reserve(kNodes);
  shape = Shape();
  shape.parent.reserve(kNodes);
  for (const Step& s : plan) {
    TreeParentId p = parent_of(ids, s.parent);
    Result<TreeID> id = t.create_node_at(p, shape.index_under(s.parent, s.index_seed));
    if (!id.ok()) std::abort();
    ids.push_back(*id);
    shape.created(s.parent);
    doc.commit();
  }
}

// Returns how many moves were refused.
int move_all(KelpDoc& doc, const std::vector<TreeID>& ids, Shape& shape) {
  static const std::vector<Step> plan = steps(2, true);
  KelpTree t = doc.get_tree("t");
  int refused = 0;
  for (const Step& s : plan) {
    TreeParentId p = parent_of(ids, s.parent);
    if (t.mov_to(ids[s.target], p, shape.index_under(s.parent, s.index_seed)).ok()) {
      shape.moved(s.target, s.parent);
    } else {
      ++refused;
    }
    doc.commit();
  }
  return refused;
}

KelpDoc new_doc() {
  KelpDoc doc = KelpDoc::new_public();
  if (!doc.set_peer_id(1).ok()) std::abort();
  return doc;
}

void BM_TreeCreates(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = std::make_unique<KelpDoc>(new_doc());
    std::vector<TreeID> ids;
    Shape shape;
    build(*doc, ids, shape);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_TreeMoves(benchmark::State& state) {
  int refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<KelpDoc>(new_doc());
    std::vector<TreeID> ids;
    Shape shape;
    build(*doc, ids, shape);
    state.ResumeTiming();
    refused = move_all(*doc, ids, shape);
    state.PauseTiming();
    check_shape(*doc, ids, shape);
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["refused"] = refused;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_TreeReload(benchmark::State& state) {
  static const std::vector<uint8_t> snapshot = [] {
    KelpDoc doc = new_doc();
    std::vector<TreeID> ids;
    Shape shape;
    build(doc, ids, shape);
    move_all(doc, ids, shape);
    auto s = doc.export_public(ExportMode::snapshot());
    if (!s.ok()) std::abort();
    return std::move(s).value();
  }();
  for (auto _ : state) {
    auto doc = KelpDoc::from_snapshot_public(snapshot);
    if (!doc.ok()) std::abort();
    benchmark::DoNotOptimize(doc->get_tree("t").children_num(TreeParentId::root()));
  }
  state.counters["snapshot_kb"] = static_cast<double>(snapshot.size()) / 1024;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_DeepChain(benchmark::State& state) {
  size_t depth = 0;
  for (auto _ : state) {
    KelpDoc doc = new_doc();
    KelpTree t = doc.get_tree("t");
    TreeParentId at = TreeParentId::root();
    for (int i = 0; i < kNodes; ++i) {
      Result<TreeID> id = t.create_node(at);
      if (!id.ok()) std::abort();
      at = TreeParentId::node_of(*id);
    }
    doc.commit();
    auto s = doc.export_public(ExportMode::snapshot());
    if (!s.ok()) std::abort();
    auto loaded = KelpDoc::from_snapshot_public(*s);
    if (!loaded.ok()) std::abort();
    Result<KelpValue> v = loaded->get_tree("t").get_deep_value();
    if (!v.ok()) std::abort();
    // Walk down the nested value to its deepest node.
    depth = 0;
    const KelpValue* n = &*v;
    while (n->is_list() && !n->as_list().empty()) {
      ++depth;
      n = &n->as_list().front().as_map().at("children");
    }
  }
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The floor: as many map writes, one transaction each.
void BM_MapWrites(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(std::to_string(i));
  for (auto _ : state) {
    auto doc = std::make_unique<KelpDoc>(new_doc());
    KelpMap m = doc->get_map("m");
    for (int i = 0; i < kNodes; ++i) {
      if (!m.insert(keys[i % 1000], KelpValue::from_i64(i)).ok()) std::abort();
      doc->commit();
    }
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeCreates)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeMoves)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeReload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepChain)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
