// The schema version of a project document, kept in the root map "meta" as
// "schema_version" (an engine integer), and the rule applied when a project
// is opened or created from a peer's data. Also the project identity,
// "meta"/"project_id", a ULID text shared by every replica.
#ifndef KO_DB_SCHEMA_H_
#define KO_DB_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/error.h"

namespace ko {

inline constexpr uint32_t CURRENT_SCHEMA_VERSION = 1;

// What "meta"/"schema_version" holds, as the document reader found it.
struct StoredSchemaVersion {
  enum class Kind { Missing, Integer, Other } kind = Kind::Missing;
  int64_t value = 0;  // for Integer
};

// The version stored. Errors: "invalid or missing meta.schema_version",
// "meta.schema_version out of u32 range: {}", "meta.schema_version has
// unexpected type".
AppResult<uint32_t> schema_version_from(const StoredSchemaVersion& stored);

// Whether a document of `version` needs upgrading to CURRENT_SCHEMA_VERSION:
// false for the current version. No upgrader exists, so an older version
// fails with "no upgrader registered for schema version {} → {}" and a newer
// one with "document schema version {} is newer than supported ({}); please
// upgrade ko".
AppResult<bool> check_schema_version(uint32_t version);

// The project id from the text of "meta"/"project_id" (none: absent or not
// text). Error: "missing meta.project_id in project doc".
AppResult<std::string> project_id_from(std::optional<std::string_view> stored);

}  // namespace ko

#endif  // KO_DB_SCHEMA_H_
