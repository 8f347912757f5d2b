/*
 * Answers questions about task lists held in memory, without reading or changing the store.
 * Lookups by id are linear scans through find_task_in, which both reference resolution and the
 * blocker split build on. Text search expects its query already lower-cased by unicode_lower, the
 * same function it applies to the tasks.
 */
#include "src/db/task_query.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/db/ulid.h"

namespace ko {

const Task* find_task_in(const std::vector<Task>& tasks, std::string_view id) {
  for (const Task& t : tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

AppResult<std::string> resolve_task_in(const std::vector<Task>& tasks, std::string_view reference) {
  std::string_view r = reference;
  if (r.size() >= 3 && r.starts_with("ko-")) r.remove_prefix(3);
  auto not_found = [&] { return AppError("task '" + std::string(r) + "' not found"); };
  // An empty reference would otherwise name the only task of a project.
  if (r.empty()) return not_found();
  // A full id wins over suffix matching. A reference that parses but names no listed task is not
  // an error yet; it goes on to the suffix scan.
  if (auto id = parse_ulid(r); id.ok()) {
    std::string canonical = id->to_string();
    if (find_task_in(tasks, canonical) != nullptr) return canonical;
  }
  std::string upper(r);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const Task* match = nullptr;
  // The scan goes on after a hit, as only a second hit shows ambiguity. For ids ending in "X7Q"
  // and "Z7Q", "x7q" finds the first, while "7q" is ambiguous.
  for (const Task& t : tasks) {
    if (!std::string_view(t.id).ends_with(upper)) continue;
    if (match != nullptr) return AppError("task reference '" + std::string(r) + "' is ambiguous");
    match = &t;
  }
  if (match == nullptr) return not_found();
  return match->id;
}

// Repeated ids are kept, so the sizes of the two lists add up to that of `ids`.
BlockerPartition partition_blockers_in(const std::vector<Task>& all_tasks,
                                       const std::vector<std::string>& ids) {
  BlockerPartition out;
  for (const std::string& id : ids) {
    const Task* t = find_task_in(all_tasks, id);
    bool open = t != nullptr && !t->is_deleted() && t->status != TaskStatus::Closed;
    (open ? out.open : out.resolved).push_back(id);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would lower
  // "I" to a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Takes the list by value so that matching tasks can be moved out, not copied.
std::vector<Task> filter_tasks_matching(std::vector<Task> tasks, std::string_view lower_query) {
  if (lower_query.empty()) return tasks;
  std::vector<Task> kept;
  for (Task& t : tasks) {
    if (unicode_lower(t.title).find(lower_query) != std::string::npos ||
        unicode_lower(t.description).find(lower_query) != std::string::npos) {
      kept.push_back(std::move(t));
    }
  }
  return kept;
}

// Finds direct children only, and tombstones count if the list holds them.
std::vector<std::string> child_task_ids(const std::vector<Task>& tasks, std::string_view id) {
  std::vector<std::string> out;
  for (const Task& t : tasks) {
    if (t.parent && *t.parent == id) out.push_back(t.id);
  }
  return out;
}

std::set<std::string> open_task_ids(const std::vector<Task>& tasks) {
  std::set<std::string> out;
  for (const Task& t : tasks) {
    if (!t.is_deleted() && t.status != TaskStatus::Closed) out.insert(t.id);
  }
  return out;
}

std::set<std::string> all_task_ids(const std::vector<Task>& tasks) {
  std::set<std::string> out;
  for (const Task& t : tasks) out.insert(t.id);
  return out;
}

std::vector<std::string> collect_short_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(short_id(id));
  return out;
}

}  // namespace ko
