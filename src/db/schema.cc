/*
 * Checks what a project document stores in its root map "meta" and turns it into a plain version
 * number or project id, or into an error.
 */
#include "src/db/schema.h"

namespace ko {

AppResult<uint32_t> schema_version_from(const StoredSchemaVersion& stored) {
  switch (stored.kind) {
    case StoredSchemaVersion::Kind::Missing:
      return AppError("invalid or missing meta.schema_version");
    case StoredSchemaVersion::Kind::Other:
      return AppError("meta.schema_version has unexpected type");
    case StoredSchemaVersion::Kind::Integer: break;
  }
  // Without this check the cast below would wrap: a stored 4294967297 would become 1 and pass for
  // the current version.
  if (stored.value < 0 || stored.value > int64_t{UINT32_MAX}) {
    return AppError("meta.schema_version out of u32 range: " + std::to_string(stored.value));
  }
  return static_cast<uint32_t>(stored.value);
}

// Success always carries false: with the current version at 1, version 0 fails naming the step 0 →
// 1.
AppResult<bool> check_schema_version(uint32_t version) {
  if (version == CURRENT_SCHEMA_VERSION) return false;
  if (version > CURRENT_SCHEMA_VERSION) {
    return AppError("document schema version " + std::to_string(version) +
                    " is newer than supported (" + std::to_string(CURRENT_SCHEMA_VERSION) +
                    "); please upgrade ko");
  }
  // The registry of upgraders is empty: the first step already has none.
  return AppError("no upgrader registered for schema version " + std::to_string(version) +
                  " \u2192 " + std::to_string(version + 1));
}

// Absence alone is refused; empty or malformed text is returned unchanged.
AppResult<std::string> project_id_from(std::optional<std::string_view> stored) {
  if (!stored) return AppError("missing meta.project_id in project doc");
  return std::string(*stored);
}

}  // namespace ko
