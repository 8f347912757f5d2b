// Editing traces for the benchmarks and the text tests: a recorded session
// of transactions of patches (delete `del` code points at `pos`, then insert
// `text` there), and the content it must end with. A sequential trace
// applies its transactions one after another; in a concurrent one each
// transaction applies on top of the merge of its parents (earlier
// transactions, by index), typed by one of several agents.
//
// Traces are read from $KO_TRACE_DIR or /work/shared/data/traces as gzip'ed
// JSON, unpacked by running the gzip program directly (no shell, so the
// directory's name is never interpreted).
#ifndef KO_BENCH_TRACE_H_
#define KO_BENCH_TRACE_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelp/base/utf8.h"

namespace bench {

struct Patch {
  uint32_t pos;
  uint32_t del;
  std::vector<uint32_t> text;  // code points
};

struct Trace {
  std::vector<std::vector<Patch>> txns;
  std::vector<uint32_t> end;  // code points
  size_t patches = 0;
  std::string error;  // set when the trace could not be read
  // Concurrent traces only, one per transaction.
  std::vector<std::vector<uint32_t>> parents;
  std::vector<uint32_t> agents;
  uint32_t num_agents = 0;
};

// The unpacked bytes of the gzip file at `path`, or false.
inline bool gunzip(const std::string& path, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    char* const argv[] = {const_cast<char*>("gzip"), const_cast<char*>("-dc"), const_cast<char*>("--"),
                          const_cast<char*>(path.c_str()), nullptr};
    ::execvp("gzip", argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
}

inline Trace load_trace(const std::string& name) {
  Trace t;
  const char* dir = std::getenv("KO_TRACE_DIR");
  std::string path = std::string(dir != nullptr ? dir : "/work/shared/data/traces") + "/" + name;
  std::string raw;
  if (!gunzip(path, raw)) {
    t.error = "cannot read " + path;
    return t;
  }
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.contains("endContent") || !j.contains("txns")) {
    t.error = "not a trace: " + path;
    return t;
  }
  t.end = kelp::utf8_scalars(j["endContent"].get<std::string>());
  bool concurrent = j.value("kind", "") == "concurrent";
  if (concurrent) t.num_agents = j["numAgents"].get<uint32_t>();
  for (const auto& txn : j["txns"]) {
    std::vector<Patch> patches;
    for (const auto& p : txn["patches"]) {
      patches.push_back(Patch{p[0].get<uint32_t>(), p[1].get<uint32_t>(), kelp::utf8_scalars(p[2].get<std::string>())});
    }
    t.patches += patches.size();
    t.txns.push_back(std::move(patches));
    if (concurrent) {
      t.parents.push_back(txn["parents"].get<std::vector<uint32_t>>());
      t.agents.push_back(txn["agent"].get<uint32_t>());
    }
  }
  return t;
}

// The UTF-8 text of code points.
inline std::string utf8(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t cp : cps) kelp::append_utf8(out, cp);
  return out;
}

// The sequential traces, and the concurrent one.
inline const char* const kSequentialTraces[] = {"automerge-paper.json.gz", "seph-blog1.json.gz",
                                                "friendsforever_flat.json.gz"};
inline const char* const kConcurrentTrace = "friendsforever.json.gz";

inline const Trace& automerge_paper() {
  static const Trace trace = load_trace("automerge-paper.json.gz");
  return trace;
}

}  // namespace bench

#endif  // KO_BENCH_TRACE_H_
