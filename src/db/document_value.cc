/*
 * Turns a project document's decoded value into tasks, a schema version kind and a project id,
 * handing task and id rules to shared readers.
 */
#include "src/db/document_value.h"

#include "src/db/task_reader.h"

namespace ko {

AppResult<std::vector<Task>> tasks_from_document_value(const kelp::KelpValue& root,
                                                       bool include_deleted) {
  return read_tasks<KelpValueAccess>(root, include_deleted);
}

StoredSchemaVersion stored_schema_version(const kelp::KelpValue* value) {
  using K = StoredSchemaVersion::Kind;
  if (value == nullptr) return {K::Missing, 0};
  if (value->is_i64()) return {K::Integer, value->as_i64()};
  // Missing also carries 0, so check the kind before using the number.
  return {K::Other, 0};
}

AppResult<std::string> project_id_from_document_value(const kelp::KelpValue& root) {
  const kelp::KelpValue* meta = root.get_by_key("meta");
  // An absent meta, an absent id and a non-text id all reach project_id_from as nullopt.
  const kelp::KelpValue* id = meta ? meta->get_by_key("project_id") : nullptr;
  return project_id_from(id ? KelpValueAccess::text(*id) : std::nullopt);
}

}  // namespace ko
