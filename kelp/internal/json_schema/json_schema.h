// The JSON change document: a run of changes in a form people and other
// programs read and write.
//
//   {"schema_version": 1,                       u8; written as 1, read as given
//    "start_version": {"12": 3, ...},           frontiers: peer id text -> i32
//    "peers": ["9", "4"] | null,                the peer table, or none
//    "changes": [
//      {"id": "0@0",                            "{counter}@{peer}" of the first op
//       "timestamp": 0,                         i64
//       "deps": ["3@1", ...],                   ids of the frontiers it was made on
//       "lamport": 0,                           u32, of the first op
//       "msg": "text" | null,                   commit message (absent reads as null)
//       "ops": [
//         {"container": "cid:root-t:Text",      container id text
//          "content": {"type": "insert", ...},  json_op_content.h
//          "counter": 0}]}]}                    i32, the op's own counter
//
// With a peer table, every peer inside the changes is written as its
// position in the table: the peers of ids, deps, normal container ids of
// ops, the ids inside contents and the normal containers that are
// themselves a map or set value or an element of an insert's value list.
// Containers nested deeper in values, style values and start_version keep
// their peer ids. Within a change the ops run in counter order without
// gaps, the first at the id's counter; atom k has Lamport time lamport + k.
//
// The reader takes JsonSchema and JsonChange as objects (members in any
// order, unknown ones skipped, each at most once) or as arrays of their
// fields in the order above; an op must be an object of exactly three
// members, taken by position (their keys are not compared).
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_SCHEMA_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/internal/json_schema/json_op_content.h"
#include "kelp/version/frontiers.h"

namespace kelp {

struct JsonOp {
  ContainerID container;  // a normal id's peer as written
  JsonOpContent content;
  Counter counter = 0;
  bool operator==(const JsonOp&) const = default;
};

struct JsonChange {
  ID id;  // peer as written
  int64_t timestamp = 0;
  std::vector<ID> deps;  // peers as written
  Lamport lamport = 0;
  std::optional<std::string> msg;
  std::vector<JsonOp> ops;

  // The atoms the change spans: the last op's counter minus the id's, plus
  // the last op's atom length; 0 without ops.
  uint64_t atom_len() const;
  bool operator==(const JsonChange&) const = default;
};

struct JsonSchema {
  uint8_t schema_version = 1;
  Frontiers start_version;
  std::optional<std::vector<PeerID>> peers;  // the peer table; none: peers are written in full
  std::vector<JsonChange> changes;

  // Reads a whole document; only white space may follow it. Errors:
  // DecodeError with the reader's message and position (json_reader.h);
  // nothing is returned of a document that fails.
  static Result<JsonSchema> from_json_text(std::string_view text);
  // Compact JSON text, members in the order drawn above.
  std::string to_json_text() const;
  bool operator==(const JsonSchema&) const = default;
};

// The changes alone, as a JSON array of change objects.
std::string json_changes_to_text(const std::vector<JsonChange>& changes);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_SCHEMA_H_
