// Opening a project and loading its tasks, the start of every command.
//
//   BM_OpenCompacted/N          base.kelp holding N tasks, no change file
//   BM_OpenChangeFiles/N        an empty base.kelp and one change file per
//                               created task (N files)
//   BM_OpenCompactedPlusFiles/N base.kelp holding N tasks and 1,000 change
//                               files on top (1,000 label additions)
//
// Targets (release build): BM_OpenCompacted/10000 at most 30 ms;
// BM_OpenCompactedPlusFiles/10000 at most three times that. The cost must
// grow as N + size, so the /1000 and /10000 rows should differ by about ten.
//
// Projects are built once per process under /dev/shm when it exists (the
// builds write thousands of files through write_atomic, whose fsyncs cost
// nothing there) and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "kelp/api/kelp.h"
#include "src/db/project_store.h"
#include "src/db/task.h"

// GCC 12 at -O3 sees overlaps in the inlined copies of literal + std::string
// that cannot happen (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace ko {
namespace {

namespace fs = std::filesystem;

enum class Shape { Compacted, ChangeFiles, CompactedPlusFiles };

class Projects {
 public:
  ~Projects() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // The data directory of a project "p" of `shape` with `n` tasks.
  const fs::path& get(Shape shape, int n) {
    auto key = std::make_pair(static_cast<int>(shape), n);
    auto it = built_.find(key);
    if (it != built_.end()) return it->second;
    fs::path root = dir() / ("p" + std::to_string(key.first) + "-" + std::to_string(n));
    build(root, shape, n);
    return built_.emplace(key, root).first->second;
  }

 private:
  const fs::path& dir() {
    if (base_.empty()) {
      fs::path tmp = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      std::string tmpl = (tmp / "ko-store-bench-XXXXXX").string();
      base_ = ::mkdtemp(tmpl.data());
    }
    return base_;
  }

  static void check(bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "store_bench: %s failed\n", what);
      std::abort();
    }
  }

  static void build(const fs::path& root, Shape shape, int n) {
    check(ProjectStore::init(root, "p").ok(), "init");
    // Opened for writing: the lock is held throughout, so no write catches up.
    auto store = ProjectStore::open(root, "p", ProjectOpenMode::Write);
    check(store.ok(), "open");
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      NewTask t;
      t.id = new_id();
      t.title = "task number " + std::to_string(i);
      t.description = "a description of some length for task " + std::to_string(i);
      t.task_type = "task";
      t.labels = i % 3 == 0 ? std::optional<std::string>("backend,urgent") : std::nullopt;
      t.timestamp = "2026-01-02T03:04:05Z";
      check((*store)->create_task(t).ok(), "create");
      ids.push_back(t.id);
    }
    if (shape == Shape::ChangeFiles) return;
    check((*store)->compact().ok(), "compact");
    if (shape == Shape::Compacted) return;
    for (int i = 0; i < 1000; ++i) {
      check((*store)->add_label(ids[static_cast<std::size_t>(i) % ids.size()], "l" + std::to_string(i),
                                "2026-01-02T03:04:06Z")
                .ok(),
            "label");
    }
  }

  fs::path base_;
  std::map<std::pair<int, int>, fs::path> built_;
};

Projects& projects() {
  static Projects p;
  return p;
}

void run(benchmark::State& state, Shape shape) {
  int n = static_cast<int>(state.range(0));
  const fs::path& root = projects().get(shape, n);
  for (auto _ : state) {
    auto store = ProjectStore::open(root, "p");
    if (!store.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    auto tasks = (*store)->load_tasks(false);
    if (!tasks.ok() || tasks->size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(tasks->data());
  }
  state.SetComplexityN(n);
}

// The two halves of BM_OpenCompacted: opening alone, and reading the tasks
// of an opened project (the document's deep value, then the records).
void BM_OpenOnly(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const fs::path& root = projects().get(Shape::Compacted, n);
  for (auto _ : state) {
    auto store = ProjectStore::open(root, "p");
    benchmark::DoNotOptimize(store.ok());
  }
  state.SetComplexityN(n);
}

void BM_LoadTasksOnly(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto store = ProjectStore::open(projects().get(Shape::Compacted, n), "p");
  if (!store.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto tasks = (*store)->load_tasks(false);
    benchmark::DoNotOptimize(tasks.ok());
  }
  state.SetComplexityN(n);
}

// The engine's part of BM_LoadTasksOnly: the document's deep value alone.
void BM_DeepValueOnly(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto store = ProjectStore::open(projects().get(Shape::Compacted, n), "p");
  if (!store.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*store)->doc().get_deep_value().is_map());
  state.SetComplexityN(n);
}

void BM_OpenCompacted(benchmark::State& state) { run(state, Shape::Compacted); }
void BM_OpenChangeFiles(benchmark::State& state) { run(state, Shape::ChangeFiles); }
void BM_OpenCompactedPlusFiles(benchmark::State& state) { run(state, Shape::CompactedPlusFiles); }

BENCHMARK(BM_OpenOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LoadTasksOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DeepValueOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenCompacted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenChangeFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenCompactedPlusFiles)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace ko

BENCHMARK_MAIN();
