// The engine document at the size of a large project, shared by the
// benchmarks: 10,000 task-shaped maps (ten text fields and three child maps
// each), one transaction per task, all by peer 1.
#ifndef BENCH_TASK_DOC_H_
#define BENCH_TASK_DOC_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/api/kelp.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp::bench {

inline constexpr int kTasks = 10000;

inline const char* const kFields[] = {"id",       "title",  "description", "type",       "status",
                                      "priority", "effort", "created_at",  "updated_at", "parent"};

inline std::string task_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "01HZX%021d", i);
  return buf;
}

inline void add_task(KelpDocImpl& doc, const KelpMap& tasks, int i) {
  auto task = tasks.insert_container(task_id(i), KelpMap::create());
  if (!task.ok()) std::abort();
  for (const char* f : kFields) {
    std::string v = std::string(f) + " of task " + std::to_string(i);
    if (!task->insert(f, KelpValue::from_text(v)).ok()) std::abort();
  }
  auto labels = task->insert_container("labels", KelpMap::create());
  if (!labels.ok() || !labels->insert("backend", KelpValue::from_bool(true)).ok()) std::abort();
  if (!task->insert_container("blockers", KelpMap::create()).ok()) std::abort();
  if (!task->insert_container("logs", KelpMap::create()).ok()) std::abort();
  doc.commit_then_renew();
}

inline KelpDocImpl build(int n) {
  KelpDocImpl doc = KelpDocImpl::new_public();
  if (!doc.set_peer_id(1).ok()) std::abort();
  KelpMap tasks(doc.get_map("tasks"));
  for (int i = 0; i < n; ++i) add_task(doc, tasks, i);
  return doc;
}

}  // namespace kelp::bench

#endif  // BENCH_TASK_DOC_H_
