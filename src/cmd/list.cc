#include "src/cmd/list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/cmd/cells.h"
#include "src/output/table.h"
#include "src/output/text_out.h"

namespace ko {

bool compare_tasks_for_list(const Task& a, const Task& b) {
  if (a.priority != b.priority) return a.priority < b.priority;  // High has the lowest code
  return a.created_at < b.created_at;
}

namespace {

// The first eight bytes of `s` as a big-endian number, zero-padded: equal
// prefixes compare equal, so ties fall back to the whole text.
uint64_t prefix_key(std::string_view s) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = k << 8 | (i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  return k;
}

}  // namespace

void sort_tasks_for_list(std::vector<Task>& tasks) {
  // Records are large: sort their positions by precomputed keys, then move
  // each record into place once.
  struct Key {
    uint8_t priority;
    uint64_t head, tail;  // created_at bytes 0-7 and 8-15
    uint32_t index;
  };
  std::vector<Key> keys(tasks.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    std::string_view c = tasks[i].created_at;
    keys[i] = Key{static_cast<uint8_t>(tasks[i].priority), prefix_key(c),
                  prefix_key(c.size() > 8 ? c.substr(8) : std::string_view()), i};
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.head != b.head) return a.head < b.head;
    if (a.tail != b.tail) return a.tail < b.tail;
    return compare_tasks_for_list(tasks[a.index], tasks[b.index]);
  });
  // Apply the order in place, cycle by cycle: a second array of records
  // would double the largest buffer of a listing.
  std::vector<uint32_t> from(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) from[i] = keys[i].index;
  for (uint32_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    Task held = std::move(tasks[start]);
    uint32_t at = start;
    while (from[at] != start) {
      uint32_t next = from[at];
      tasks[at] = std::move(tasks[next]);
      from[at] = at;
      at = next;
    }
    tasks[at] = std::move(held);
    from[at] = at;
  }
}

AppResult<std::vector<Task>> filter_tasks_for_list(std::vector<Task> tasks, const ListArgs& args) {
  std::optional<TaskStatus> status;
  if (args.status) {
    auto s = parse_status(*args.status);
    if (!s.ok()) return std::move(s).error();
    status = *s;
  }
  auto rejected = [&](const Task& t) {
    if (status && t.status != *status) return true;
    if (args.priority && t.priority != *args.priority) return true;
    if (args.effort && t.effort != *args.effort) return true;
    if (args.label && std::find(t.labels.begin(), t.labels.end(), *args.label) == t.labels.end()) {
      return true;
    }
    return false;
  };
  tasks.erase(std::remove_if(tasks.begin(), tasks.end(), rejected), tasks.end());
  return tasks;
}

namespace {

// "[open]", "[in_progress]", "[closed]".
std::string_view bracketed(TaskStatus s) {
  switch (s) {
    case TaskStatus::Open: return "[open]";
    case TaskStatus::InProgress: return "[in_progress]";
    case TaskStatus::Closed: return "[closed]";
  }
  return "[open]";
}

}  // namespace

void format_task_list(const std::vector<Task>& tasks, bool json, bool colour, std::string& out,
                      size_t width) {
  if (json) {
    out += '[';
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (i) out += ',';
      tasks[i].serialize_listed(out);
    }
    out += "]\n";
    return;
  }
  // Every cell shows text that outlives the table: the records' own, static
  // words, and the short ids written once into one buffer.
  std::string short_ids;
  std::vector<size_t> ends;
  short_ids.reserve(tasks.size() * 10);
  ends.reserve(tasks.size());
  for (const Task& t : tasks) {
    fmt_short_id(short_ids, t.id);
    ends.push_back(short_ids.size());
  }
  Table table;
  table.set_max_width(width);
  table.set_header({"ID", "STATUS", "PRIORITY", "EFFORT", "TITLE"});
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    size_t begin = i ? ends[i - 1] : 0;
    TableCell id = TableCell::of_view(std::string_view(short_ids).substr(begin, ends[i] - begin));
    if (colour) id.bold = true;
    table.add_row(std::move(id), view_cell(bracketed(t.status), CellColour::kLightYellow, colour),
                  view_cell(as_str(t.priority), CellColour::kLightRed, colour),
                  view_cell(as_str(t.effort), CellColour::kLightBlue, colour),
                  TableCell::of_view(t.title));
  }
  out += table.render();
}

AppResult<void> cmd_list(const ProjectOpener& open, const ListArgs& args, bool json,
                         CommandEnv& env) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  auto tasks = (*project)->load_tasks(/*include_deleted=*/false);
  if (!tasks.ok()) return std::move(tasks).error();
  auto kept = filter_tasks_for_list(std::move(*tasks), args);
  if (!kept.ok()) return std::move(kept).error();
  sort_tasks_for_list(*kept);
  format_task_list(*kept, json, env.out_colour, env.out, env.out_width);
  return {};
}

}  // namespace ko
