// Small task lists for command tests: one row per task, ids from one letter.
#ifndef KO_TESTS_SRC_CMD_TASK_ROWS_H_
#define KO_TESTS_SRC_CMD_TASK_ROWS_H_

#include <string>
#include <utility>
#include <vector>

#include "src/db/task.h"

namespace ko::testing_rows {

inline std::string id(char c) { return std::string(25, '0') + c; }

struct Row {
  char c;
  std::vector<char> blockers = {};
  char parent = 0;
  TaskStatus status = TaskStatus::Open;
  bool deleted = false;
};

inline std::vector<Task> tasks(std::vector<Row> rows) {
  std::vector<Task> out;
  for (const Row& s : rows) {
    Task t;
    t.id = id(s.c);
    t.status = s.status;
    for (char b : s.blockers) t.blockers.push_back(id(b));
    if (s.parent) t.parent = id(s.parent);
    if (s.deleted) t.deleted_at = "2026-01-01T00:00:00Z";
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ko::testing_rows

#endif  // KO_TESTS_SRC_CMD_TASK_ROWS_H_
