// Opening a project and loading its tasks, the start of every command.
//
//   BM_OpenCompacted/N          base.kelp holding N tasks, no change file
//   BM_OpenChangeFiles/N        an empty base.kelp and one change file per
//                               created task (N files)
//   BM_OpenCompactedPlusFiles/N/F
//                               base.kelp holding N tasks and F change
//                               files on top (label additions, log entries
//                               and title changes in turn)
//
// Targets (release build): BM_OpenCompacted/10000 at most 30 ms;
// BM_OpenCompactedPlusFiles/10000/1000 at most three times that;
// /10000/10000 at most 150 ms and 60 MB peak, /10000/100000 at most 1.5 s
// and 300 MB peak. The cost must grow as N + size, so the /1000 and /10000
// rows should differ by about ten.
//
// peak_MB is the peak resident memory of a fresh process (this program run
// as `store_bench --open-once DATA_DIR`) that opens the project and loads
// its tasks once: the memory a command would need, without the builds.
//
// Projects are built once per process under /dev/shm when it exists (the
// builds write thousands of files through write_atomic, whose fsyncs cost
// nothing there) and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "kelp/api/kelp.h"
#include "src/db/project_store.h"
#include "src/db/task.h"

// GCC 12 at -O3 sees overlaps in the inlined copies of literal + std::string
// that cannot happen (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace ko {

namespace fs = std::filesystem;

enum class Shape { Compacted, ChangeFiles, CompactedPlusFiles };

class Projects {
 public:
  ~Projects() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // The data directory of a project "p" of `shape` with `n` tasks and, for
  // CompactedPlusFiles, `files` change files on top.
  const fs::path& get(Shape shape, int n, int files = 0) {
    auto key = std::make_tuple(static_cast<int>(shape), n, files);
    auto it = built_.find(key);
    if (it != built_.end()) return it->second;
    char name[64];
    std::snprintf(name, sizeof name, "p%d-%d-%d", static_cast<int>(shape), n, files);
    fs::path root = dir() / name;
    build(root, shape, n, files);
    return built_.emplace(key, root).first->second;
  }

  // Builds project "p" of `shape` in data directory `root`.
  static void build(const fs::path& root, Shape shape, int n, int files);

 private:
  const fs::path& dir() {
    if (base_.empty()) {
      fs::path tmp = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      std::string tmpl = (tmp / "ko-store-bench-XXXXXX").string();
      base_ = ::mkdtemp(tmpl.data());
    }
    return base_;
  }

  static void check(bool ok, const char* what);
  fs::path base_;
  std::map<std::tuple<int, int, int>, fs::path> built_;
};

void Projects::check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %s failed\n", what);
    std::abort();
  }
}

void Projects::build(const fs::path& root, Shape shape, int n, int files) {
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
  const std::string stamp = "2026-01-02T03:04:06Z";
  for (int i = 0; i < files; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
    std::string tag = std::to_string(i);
    bool ok = false;
    switch (i % 3) {
      case 0: ok = (*store)->add_label(id, "l" + tag, stamp).ok(); break;
      case 1: ok = (*store)->append_log(id, new_id(), stamp, "worked on it, step " + tag).ok(); break;
      default: {
        TaskUpdate u;
        u.id = id;
        u.title = "task renamed " + tag;
        u.timestamp = stamp;
        ok = (*store)->update_task(u).ok();
      }
    }
    check(ok, "mutation");
  }
}

Projects& projects() {
  static Projects p;
  return p;
}

// The peak resident memory of this process so far, in KB (VmHWM: counted
// from the last exec, unlike getrusage's, which a spawned child inherits).
long peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Opens and loads the project of data directory `root` once, as a command
// would, and prints the peak resident memory in KB.
int open_once(const char* root) {
  auto store = ProjectStore::open(root, "p");
  if (!store.ok()) return 1;
  auto tasks = (*store)->load_tasks(false);
  if (!tasks.ok()) return 1;
  std::printf("%ld\n", peak_rss_kb());
  return 0;
}

// Opens and loads the project of data directory `root` `times` times in
// this process and prints the median wall time in ms: a loop for profilers.
int open_loop(const char* root, int times) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto store = ProjectStore::open(root, "p");
    if (!store.ok()) return 1;
    auto tasks = (*store)->load_tasks(false);
    if (!tasks.ok()) return 1;
    store->reset();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) std::printf("%.1f ms (median of %d)\n", ms[ms.size() / 2], times);
  return 0;
}

// Peak resident memory in MB of `store_bench --open-once root`, or -1.
double peak_mb_of_open(const fs::path& root) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "'" + self + "' --open-once '" + root.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long kb = -1;
  if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
  if (::pclose(p) != 0 || kb < 0) return -1;
  return static_cast<double>(kb) / 1024.0;
}

void run(benchmark::State& state, Shape shape, int files = 0) {
  int n = static_cast<int>(state.range(0));
  const fs::path& root = projects().get(shape, n, files);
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
  state.counters["peak_MB"] = peak_mb_of_open(root);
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
  for (auto _ : state) benchmark::DoNotOptimize((*store)->doc().get_deep_value().value().is_map());
  state.SetComplexityN(n);
}

void BM_OpenCompacted(benchmark::State& state) { run(state, Shape::Compacted); }
void BM_OpenChangeFiles(benchmark::State& state) { run(state, Shape::ChangeFiles); }
void BM_OpenCompactedPlusFiles(benchmark::State& state) {
  run(state, Shape::CompactedPlusFiles, static_cast<int>(state.range(1)));
}

BENCHMARK(BM_OpenOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LoadTasksOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DeepValueOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenCompacted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenChangeFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OpenCompactedPlusFiles)
    ->Args({1000, 1000})
    ->Args({10000, 1000})
    ->Args({10000, 10000})
    ->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace ko

// `store_bench --open-once DATA_DIR`: see peak_MB above.
// `store_bench --open-loop DATA_DIR N`: see open_loop above.
// `store_bench --build DATA_DIR TASKS FILES`: builds a project "p" of TASKS
// compacted tasks and FILES change files on top and keeps it, for profiling.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open-once") == 0) return ko::open_once(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--open-loop") == 0) return ko::open_loop(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--build") == 0) {
    ko::Projects::build(argv[2], ko::Shape::CompactedPlusFiles, std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
