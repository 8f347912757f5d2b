// Many peers editing one container at once: N clients (20 * sqrt(6000) =
// 1,540 by default), each a fresh document with its own peer id, make one
// edit that none of the others saw and export it as an update; a receiving
// document then takes every update in, one import each (as an editor
// applies remote keystrokes) or all in one batch (for reference).
//
// The edits: set key "v" of the root map "map", or insert at index 0 of the
// root list "list"; the value a number, or a small child map ("name" and
// "address"). Every import overlaps all the edits before it.
//
//   build/release/bench/import_concurrent_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelp/api/kelp.h"

namespace kelp {
namespace {

constexpr int kClients = 1540;

enum class Edit { MapNumber, MapObject, ListNumber, ListObject };

KelpMap object_value(int i) {
  KelpMap m = KelpMap::create();
  if (!m.insert("name", KelpValue::from_text(std::to_string(i))).ok()) std::abort();
  if (!m.insert("address", KelpValue::from_text("here")).ok()) std::abort();
  return m;
}

// Client i's peer id: random-looking, as fresh documents get, but the same
// in every run (concurrent inserts at one place are ordered by peer).
PeerID client_peer(int i) {
  uint64_t z = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) >> 1;
}

// One client's update: its single edit since the empty version.
std::vector<uint8_t> client_update(Edit edit, int i) {
  KelpDoc doc = KelpDoc::new_public();
  if (!doc.set_peer_id(client_peer(i)).ok()) std::abort();
  switch (edit) {
    case Edit::MapNumber:
      if (!doc.get_map("map").insert("v", KelpValue::from_i64(i)).ok()) std::abort();
      break;
    case Edit::MapObject:
      if (!doc.get_map("map").insert_container("v", object_value(i)).ok()) std::abort();
      break;
    case Edit::ListNumber:
      if (!doc.get_list("list").insert(0, KelpValue::from_i64(i)).ok()) std::abort();
      break;
    case Edit::ListObject:
      if (!doc.get_list("list").insert_container(0, object_value(i).to_container()).ok()) std::abort();
      break;
  }
  auto blob = doc.export_public(ExportMode::updates(VersionVector()));
  if (!blob.ok()) std::abort();
  return std::move(blob).value();
}

const std::vector<std::vector<uint8_t>>& updates(Edit edit, int n) {
  static std::map<std::pair<Edit, int>, std::vector<std::vector<uint8_t>>> made;
  auto& out = made[{edit, n}];
  if (out.empty()) {
    for (int i = 0; i < n; ++i) out.push_back(client_update(edit, i));
  }
  return out;
}

// The receiver's result is checked once, outside the timing.
void check(const KelpDoc& doc, Edit edit, int n) {
  bool ok = true;
  if (edit == Edit::MapNumber || edit == Edit::MapObject) {
    ok = doc.get_map("map").get("v").has_value();
  } else {
    ok = doc.get_list("list").len() == static_cast<uint64_t>(n);
  }
  if (!ok || doc.oplog_vv().size() != static_cast<size_t>(n)) std::abort();
}

// Times `take_in(doc, blobs)` into a fresh receiver; making the receiver,
// checking it and freeing it are left out.
template <typename TakeIn>
void time_receiving(benchmark::State& state, Edit edit, const TakeIn& take_in) {
  const int n = static_cast<int>(state.range(0));
  const auto& blobs = updates(edit, n);
  for (auto _ : state) {
    state.PauseTiming();
    KelpDoc doc = KelpDoc::new_public();
    state.ResumeTiming();
    take_in(doc, blobs);
    state.PauseTiming();
    check(doc, edit, n);
    { KelpDoc drop = std::move(doc); }
    state.ResumeTiming();
  }
}

void BM_OneByOne(benchmark::State& state, Edit edit) {
  time_receiving(state, edit, [](KelpDoc& doc, const std::vector<std::vector<uint8_t>>& blobs) {
    for (const auto& u : blobs) {
      if (!doc.import(u).ok()) std::abort();
    }
  });
  state.counters["us_per_import"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Batch(benchmark::State& state, Edit edit) {
  time_receiving(state, edit, [](KelpDoc& doc, const std::vector<std::vector<uint8_t>>& blobs) {
    if (!doc.import_batch(blobs).ok()) std::abort();
  });
}

// The clients' edits and exports, which the imports above leave out.
void BM_MakeUpdates(benchmark::State& state, Edit edit) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(client_update(edit, i));
  }
}

void args(benchmark::internal::Benchmark* b) {
  b->Arg(kClients)->Arg(kClients / 4)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
  b->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_OneByOne, map_number, Edit::MapNumber)->Apply(args);
BENCHMARK_CAPTURE(BM_OneByOne, map_object, Edit::MapObject)->Apply(args);
BENCHMARK_CAPTURE(BM_OneByOne, list_number, Edit::ListNumber)->Apply(args);
BENCHMARK_CAPTURE(BM_OneByOne, list_object, Edit::ListObject)->Apply(args);
BENCHMARK_CAPTURE(BM_Batch, map_number, Edit::MapNumber)->Apply(args);
BENCHMARK_CAPTURE(BM_Batch, map_object, Edit::MapObject)->Apply(args);
BENCHMARK_CAPTURE(BM_Batch, list_number, Edit::ListNumber)->Apply(args);
BENCHMARK_CAPTURE(BM_Batch, list_object, Edit::ListObject)->Apply(args);
BENCHMARK_CAPTURE(BM_MakeUpdates, map_number, Edit::MapNumber)->Apply(args);
BENCHMARK_CAPTURE(BM_MakeUpdates, list_object, Edit::ListObject)->Apply(args);

}  // namespace
}  // namespace kelp

BENCHMARK_MAIN();
