// The task mutations of ProjectStore. Each is one run of ProjectStore::mutate:
// the version first, the edits below in the open transaction, then one
// change file. Values are written as text, set members as true; an insert
// equal to the stored value records nothing, a delete always records one.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <utility>

#include "kelp/api/kelp.h"
#include "kelp/base/utf8.h"
#include "src/db/engine_error.h"
#include "src/db/project_store.h"
#include "src/db/timestamp.h"

namespace ko {

namespace {

using kelp::KelpMap;
using kelp::KelpValue;

// The task map under `id`; none when the key is absent. Error: "task '{}'
// has invalid container type" when the key holds anything but a map.
AppResult<std::optional<KelpMap>> get_task_map(const KelpMap& tasks, std::string_view id) {
  // Absence and damage part ways here: a missing key is a success holding none, so a caller may
  // create the task or skip it, while a plain value or another kind of container falls through to
  // the error.
  auto v = tasks.get(id);
  if (!v) return std::optional<KelpMap>();
  if (v->is_container()) {
    if (auto map = KelpMap::try_from_container(std::move(*v).into_container())) {
      return std::optional<KelpMap>(std::move(*map));
    }
  }
  return AppError("task '" + std::string(id) + "' has invalid container type");
}

// get_task_map for an edit that needs the task. Error: "task not found".
AppResult<KelpMap> existing_task_map(const KelpMap& tasks, std::string_view id) {
  auto map = get_task_map(tasks, id);
  if (!map.ok()) return std::move(map).error();
  if (!*map) return AppError("task not found");
  return std::move(**map);
}

// Inserts without asking whether `id` is taken. insert_task therefore looks the task up first and
// comes here only when nothing is stored; create_task comes here directly.
AppResult<KelpMap> create_task_map(const KelpMap& tasks, std::string_view id) {
  auto map = tasks.insert_container(id, KelpMap::create());
  if (!map.ok()) return engine_error(map.error()).context("failed to create task map");
  return std::move(*map);
}

// Edits of the nested maps go through this, so a task stored without "labels", "blockers" or
// "logs" gets the map on first use instead of failing.
AppResult<KelpMap> get_or_create_child_map(const KelpMap& task, std::string_view key) {
  auto map = task.get_or_create_container(key, KelpMap::create());
  if (!map.ok()) {
    return engine_error(map.error())
        .context("failed to get or create map key '" + std::string(key) + "'");
  }
  return std::move(*map);
}

// Text that is not UTF-8 is refused before the document takes it: no
// change could carry it. `what` names the text, as in "title is not valid
// UTF-8".
AppResult<void> check_text(std::string_view what, std::string_view text) {
  if (kelp::is_valid_utf8(text)) return {};
  return AppError(std::string(what) + " is not valid UTF-8");
}

// The key doubles as the name in the UTF-8 error, which suits the fixed field names passed by most
// callers. Only the text is checked, not the key.
AppResult<void> put_text(const KelpMap& map, std::string_view key, std::string_view text) {
  KELP_TRY(check_text(key, text));
  auto r = map.insert(key, KelpValue::from_text(text));
  if (!r.ok()) return engine_error(r.error());
  return {};
}

// Sets member `key` of a set map; `what` names a member ("label").
AppResult<void> put_true(const KelpMap& map, std::string_view what, std::string_view key) {
  // Here the data is the key itself, so the key is what gets checked, and the message uses `what`
  // because the bad bytes could not be shown.
  KELP_TRY(check_text(what, key));
  auto r = map.insert(key, KelpValue::from_bool(true));
  if (!r.ok()) return engine_error(r.error());
  return {};
}

// The key to delete is checked as strictly as one to insert, since a delete is recorded too and
// carries the key. Whether the key is present is not asked; delete_tasks asks first where that
// matters.
AppResult<void> remove_key(const KelpMap& map, std::string_view what, std::string_view key) {
  KELP_TRY(check_text(what, key));
  auto r = map.delete_(key);
  if (!r.ok()) return engine_error(r.error());
  return {};
}

// The name of one member of the set map `set` in messages.
std::string_view member_name(std::string_view set) { return set == "labels" ? "label" : "blocker"; }

// Makes an empty map and drops the handle. create_task uses it so that a new task has its three
// child maps even when nothing goes into them.
AppResult<void> new_child_map(const KelpMap& map, std::string_view key) {
  auto r = map.insert_container(key, KelpMap::create());
  if (!r.ok()) return engine_error(r.error());
  return {};
}

// `piece` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view piece) {
  const auto* s = reinterpret_cast<const uint8_t*>(piece.data());
  int32_t len = static_cast<int32_t>(piece.size());
  int32_t begin = 0;
  while (begin < len) {
    // The macro advances its index past the whole code point, so it works on a copy; `begin`
    // follows only once that code point proves to be white space. For " a b " begin stops at 1 and
    // end at 4, leaving "a b" with its inner space.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // A negative value marks an ill-formed sequence. It ends the trimming, so such bytes stay in
    // the piece.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  // When the piece is white space throughout, begin has already reached len, this loop does not
  // run and the result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // `begin` is the lower bound of the backward step, so it can't read into what the first loop
    // has trimmed.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return piece.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Sets `key` := true in the task's child map `set`.
AppResult<void> add_member(const KelpMap& task, std::string_view set, std::string_view key) {
  // put_true checks the key again, but checking it before the child map is fetched means a bad key
  // fails without first creating an empty map.
  KELP_TRY(check_text(member_name(set), key));
  auto members = get_or_create_child_map(task, set);
  if (!members.ok()) return std::move(members).error();
  return put_true(*members, member_name(set), key);
}

// The mirror of add_member, and it too creates the set map when it is absent. Removing a member
// that isn't there succeeds and still records a delete.
AppResult<void> remove_member(const KelpMap& task, std::string_view set, std::string_view key) {
  KELP_TRY(check_text(member_name(set), key));
  auto members = get_or_create_child_map(task, set);
  if (!members.ok()) return std::move(members).error();
  return remove_key(*members, member_name(set), key);
}

// The edit of one existing task: `edit` on its map, then "updated_at".
template <class F>
AppResult<void> edit_task(const KelpMap& tasks, std::string_view id, std::string_view now,
                          F&& edit) {
  auto task = existing_task_map(tasks, id);
  if (!task.ok()) return std::move(task).error();
  // The edit runs before the timestamp is written, so a failing edit returns its error with
  // "updated_at" untouched. An edit that changes nothing still moves "updated_at".
  KELP_TRY(edit(*task));
  return put_text(*task, "updated_at", now);
}

}  // namespace

// Writes the full set of fields, not just those given, because the reader rejects a task lacking a
// required text such as "title" or "effort". The status starts as Open and both timestamps are
// equal.
AppResult<void> ProjectStore::create_task(const NewTask& t) {
  return mutate([&](const KelpMap& tasks) -> AppResult<void> {
    auto task = create_task_map(tasks, t.id);
    if (!task.ok()) return std::move(task).error();
    const KelpMap& m = *task;
    KELP_TRY(put_text(m, "title", t.title));
    KELP_TRY(put_text(m, "description", t.description));
    KELP_TRY(put_text(m, "type", t.task_type));
    KELP_TRY(put_text(m, "priority", as_str(t.priority)));
    KELP_TRY(put_text(m, "status", as_str(TaskStatus::Open)));
    KELP_TRY(put_text(m, "effort", as_str(t.effort)));
    // No parent is stored as empty text, not as a missing key; the reader takes empty text for
    // none. "deleted_at" below follows the same rule, so its empty text means not deleted.
    KELP_TRY(put_text(m, "parent", t.parent ? std::string_view(*t.parent) : std::string_view()));
    KELP_TRY(put_text(m, "created_at", t.timestamp));
    KELP_TRY(put_text(m, "updated_at", t.timestamp));
    KELP_TRY(put_text(m, "deleted_at", ""));
    KELP_TRY(new_child_map(m, "labels"));
    KELP_TRY(new_child_map(m, "blockers"));
    KELP_TRY(new_child_map(m, "logs"));
    if (t.labels) {
      // The whole list is checked before it is split, as trimming decodes code points. Splitting
      // at a comma can't cut a character, because an ASCII byte never occurs inside a multi-byte
      // UTF-8 sequence.
      KELP_TRY(check_text("labels", *t.labels));
      auto labels = get_or_create_child_map(m, "labels");
      if (!labels.ok()) return std::move(labels).error();
      std::string_view rest = *t.labels;
      // Each turn takes the text up to the next comma. From "ui, ,api,ui" the pieces are "ui", an
      // empty one that is skipped, "api" and "ui" again; the repeat sets a key that is already
      // true, so two labels result.
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) KELP_TRY(put_true(*labels, "label", piece));
        // This has to come before the prefix is removed: npos + 1 wraps to 0, so the last piece
        // would be handled over and over.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return {};
  });
}

// Only the fields that hold a value are written; the others keep what is stored. An update with no
// field set still needs the task to exist and still moves its "updated_at".
AppResult<void> ProjectStore::update_task(const TaskUpdate& u) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, u.id, u.timestamp, [&](const KelpMap& m) -> AppResult<void> {
      if (u.status) KELP_TRY(put_text(m, "status", as_str(*u.status)));
      if (u.priority) KELP_TRY(put_text(m, "priority", as_str(*u.priority)));
      if (u.effort) KELP_TRY(put_text(m, "effort", as_str(*u.effort)));
      if (u.title) KELP_TRY(put_text(m, "title", *u.title));
      if (u.description) KELP_TRY(put_text(m, "description", *u.description));
      return {};
    });
  });
}

// The one timestamp serves twice: it is stored in the log entry and becomes the task's
// "updated_at" through edit_task.
AppResult<void> ProjectStore::append_log(std::string_view id, std::string_view log_id,
                                         std::string_view timestamp, std::string_view message) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, id, timestamp, [&](const KelpMap& m) -> AppResult<void> {
      auto logs = get_or_create_child_map(m, "logs");
      if (!logs.ok()) return std::move(logs).error();
      auto entry = logs->insert_container(log_id, KelpMap::create());
      if (!entry.ok()) return engine_error(entry.error());
      KELP_TRY(put_text(*entry, "timestamp", timestamp));
      return put_text(*entry, "message", message);
    });
  });
}

namespace {

// close and reopen: an absent task is edited not at all, yet saved.
AppResult<void> set_status_if_present(const KelpMap& tasks, std::string_view id, TaskStatus status,
                                      std::string_view now) {
  auto task = get_task_map(tasks, id);
  if (!task.ok()) return std::move(task).error();
  if (!*task) return {};
  KELP_TRY(put_text(**task, "status", as_str(status)));
  return put_text(**task, "updated_at", now);
}

}  // namespace

// An unknown id succeeds here, unlike in update_task, which reports "task not found". An entry
// that is not a map is still an error.
AppResult<void> ProjectStore::close_task(std::string_view id, std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return set_status_if_present(tasks, id, TaskStatus::Closed, timestamp);
  });
}

// Writes only the status and "updated_at"; a "deleted_at" already set on the task stays as it is.
AppResult<void> ProjectStore::reopen_task(std::string_view id, std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return set_status_if_present(tasks, id, TaskStatus::Open, timestamp);
  });
}

// The label is stored exactly as given. The comma splitting and trimming of create_task don't
// apply, so "a,b" becomes one label.
AppResult<void> ProjectStore::add_label(std::string_view id, std::string_view label,
                                        std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, id, timestamp,
                     [&](const KelpMap& m) { return add_member(m, "labels", label); });
  });
}

AppResult<void> ProjectStore::remove_label(std::string_view id, std::string_view label,
                                           std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, id, timestamp,
                     [&](const KelpMap& m) { return remove_member(m, "labels", label); });
  });
}

// The blocker becomes the key as given: it is neither normalized, as insert_task does, nor looked
// up among the tasks.
AppResult<void> ProjectStore::add_blocker(std::string_view id, std::string_view blocker,
                                          std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, id, timestamp,
                     [&](const KelpMap& m) { return add_member(m, "blockers", blocker); });
  });
}

AppResult<void> ProjectStore::remove_blocker(std::string_view id, std::string_view blocker,
                                             std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) {
    return edit_task(tasks, id, timestamp,
                     [&](const KelpMap& m) { return remove_member(m, "blockers", blocker); });
  });
}

// Works in two passes: first each listed task is marked deleted and closed, then the ids are taken
// out of other tasks' blockers. The maps stay in the document as tombstones. `ids` gives the order
// of the edits and `id_set` the quick lookup, so both must hold the same ids. One unknown id fails
// the call.
AppResult<void> ProjectStore::delete_tasks(const std::vector<std::string>& ids,
                                           const std::unordered_set<std::string>& id_set,
                                           std::string_view timestamp) {
  return mutate([&](const KelpMap& tasks) -> AppResult<void> {
    for (const std::string& id : ids) {
      auto task = existing_task_map(tasks, id);
      if (!task.ok()) return std::move(task).error();
      KELP_TRY(put_text(*task, "deleted_at", timestamp));
      KELP_TRY(put_text(*task, "updated_at", timestamp));
      KELP_TRY(put_text(*task, "status", as_str(TaskStatus::Closed)));
    }
    // Every other task, tombstones included, loses the removed ids from its
    // blockers; its "updated_at" stays. Only keys that are there are
    // removed: the state is the same, and the change stays the size of
    // what it removes instead of growing with the project.
    auto all = load_tasks(true);
    if (!all.ok()) return std::move(all).error();
    for (const Task& other : *all) {
      // The deleted tasks keep their own blockers, even those that name each other.
      if (id_set.count(other.id) != 0) continue;
      bool blocked = false;
      // Tests the loaded record first, so tasks without a removed blocker are passed over before
      // their maps are opened. With ids A and B and a task blocked by B and D, the test is true, A
      // is not found below, B is removed and D stays.
      for (const std::string& b : other.blockers) blocked = blocked || id_set.count(b) != 0;
      if (!blocked) continue;
      auto task = get_task_map(tasks, other.id);
      if (!task.ok()) return std::move(task).error();
      if (!*task) continue;  // stored under a non-canonical key
      auto blockers = get_or_create_child_map(**task, "blockers");
      if (!blockers.ok()) return std::move(blockers).error();
      for (const std::string& id : ids) {
        if (blockers->get(id)) KELP_TRY(remove_key(*blockers, "blocker", id));
      }
    }
    return {};
  });
}

// Works as insert or overwrite. The text fields are replaced, but labels, blockers and logs are
// merged: members already stored and absent from `t` remain. Unlike in create_task, status and
// timestamps come from the record.
AppResult<void> ProjectStore::insert_task(const Task& t) {
  return mutate([&](const KelpMap& tasks) -> AppResult<void> {
    auto found = get_task_map(tasks, t.id);
    if (!found.ok()) return std::move(found).error();
    std::optional<KelpMap> task = std::move(*found);
    if (!task) {
      auto made = create_task_map(tasks, t.id);
      if (!made.ok()) return std::move(made).error();
      task.emplace(std::move(*made));
    }
    const KelpMap& m = *task;
    KELP_TRY(put_text(m, "title", t.title));
    KELP_TRY(put_text(m, "description", t.description));
    KELP_TRY(put_text(m, "type", t.task_type));
    KELP_TRY(put_text(m, "priority", as_str(t.priority)));
    KELP_TRY(put_text(m, "status", as_str(t.status)));
    KELP_TRY(put_text(m, "effort", as_str(t.effort)));
    KELP_TRY(put_text(m, "parent", t.parent ? std::string_view(*t.parent) : std::string_view()));
    KELP_TRY(put_text(m, "created_at", t.created_at));
    KELP_TRY(put_text(m, "updated_at", t.updated_at));
    KELP_TRY(put_text(m, "deleted_at",
                      t.deleted_at ? std::string_view(*t.deleted_at) : std::string_view()));
    auto labels = get_or_create_child_map(m, "labels");
    if (!labels.ok()) return std::move(labels).error();
    for (const std::string& label : t.labels) KELP_TRY(put_true(*labels, "label", label));
    auto blockers = get_or_create_child_map(m, "blockers");
    if (!blockers.ok()) return std::move(blockers).error();
    for (const std::string& blocker : t.blockers) {
      // Blocker and log ids are brought to canonical form before they become keys, so two
      // spellings of one id end up as one entry. An id that can't be normalized ends the edit with
      // an error.
      auto id = normalize_task_id(blocker);
      if (!id.ok()) return AppError("invalid blocker id '" + blocker + "'");
      KELP_TRY(put_true(*blockers, "blocker", *id));
    }
    auto logs = get_or_create_child_map(m, "logs");
    if (!logs.ok()) return std::move(logs).error();
    for (const TaskLog& log : t.logs) {
      auto id = normalize_task_id(log.id);
      if (!id.ok()) return AppError("invalid log id '" + log.id + "'");
      // Reuses the entry of a log already stored under this id, so inserting the same task again
      // rewrites its two texts in place.
      auto entry = logs->get_or_create_container(*id, KelpMap::create());
      if (!entry.ok()) return engine_error(entry.error());
      KELP_TRY(put_text(*entry, "timestamp", log.timestamp));
      KELP_TRY(put_text(*entry, "message", log.message));
    }
    return {};
  });
}

AppResult<void> ProjectStore::repair_task(const std::vector<TaskRepair>& repairs) {
  // Taken once before the edits, so the tasks repaired in one run share the same "updated_at".
  std::string now = now_timestamp();
  return mutate([&](const KelpMap& tasks) -> AppResult<void> {
    for (const TaskRepair& repair : repairs) {
      using K = TaskRepair::Kind;
      // Must come before get_task_map, which refuses an entry that is not a map and would make
      // such an entry impossible to remove. A removed task also has no "updated_at" left to write.
      if (repair.kind == K::RemoveTask) {
        // Whatever the key holds, a map or not.
        auto r = tasks.delete_(repair.task_id);
        if (!r.ok()) return engine_error(r.error());
        continue;
      }
      auto found = get_task_map(tasks, repair.task_id);
      if (!found.ok()) return std::move(found).error();
      if (!*found) return AppError("task " + short_id(repair.task_id) + " not found during repair");
      const KelpMap& m = **found;
      switch (repair.kind) {
        case K::ClearParent: KELP_TRY(put_text(m, "parent", "")); break;
        case K::RemoveBlocker: KELP_TRY(remove_member(m, "blockers", repair.blocker_id)); break;
        case K::SetText: KELP_TRY(put_text(m, repair.field, repair.value)); break;
        // `field` names the child map and `value` the key to drop from it. If the child is absent
        // or not a map, nothing is deleted, yet the repair succeeds and "updated_at" is still
        // written.
        case K::RemoveEntry: {
          auto child = m.get(repair.field);
          auto map = child && child->is_container()
                         ? KelpMap::try_from_container(std::move(*child).into_container())
                         : std::nullopt;
          if (map) {
            auto r = map->delete_(repair.value);
            if (!r.ok()) return engine_error(r.error());
          }
          break;
        }
        // Not reached, since the branch above has already continued with the next repair.
        case K::RemoveTask: break;
      }
      // Several repairs of one task write the same text here, so the later writes record nothing.
      KELP_TRY(put_text(m, "updated_at", now));
    }
    return {};
  });
}

}  // namespace ko
