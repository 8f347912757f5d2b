// Reading the store's records from a project document's whole value
// (KelpDoc::get_deep_value: every child container replaced by its value, a
// map container as a KelpValue Map). Text is a KelpValue String; every
// other kind counts as not text.
#ifndef KO_DB_DOCUMENT_VALUE_H_
#define KO_DB_DOCUMENT_VALUE_H_

#include <optional>
#include <string_view>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/db/schema.h"
#include "src/db/task.h"
#include "src/error.h"

namespace ko {

// The reader policy of task_reader.h over KelpValue.
struct KelpValueAccess {
  using Value = kelp::KelpValue;
  static bool is_map(const Value& v) { return v.is_map(); }
  static const Value* find(const Value& map, std::string_view key) { return map.get_by_key(key); }
  static std::optional<std::string_view> text(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.as_string());
  }
  template <class F>
  static void for_each(const Value& map, F&& f) {
    for (const auto& [k, v] : map.as_map()) f(std::string_view(k), v);
  }
};

// The tasks of the document value `root` (see read_tasks in task_reader.h).
AppResult<std::vector<Task>> tasks_from_document_value(const kelp::KelpValue& root,
                                                       bool include_deleted);

// What a value read from "meta"/"schema_version" holds (nullptr: absent).
StoredSchemaVersion stored_schema_version(const kelp::KelpValue* value);

// "meta"/"project_id" of the document value `root`. Error: "missing
// meta.project_id in project doc".
AppResult<std::string> project_id_from_document_value(const kelp::KelpValue& root);

}  // namespace ko

#endif  // KO_DB_DOCUMENT_VALUE_H_
