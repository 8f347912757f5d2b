// The JSON text of the change document's records (json_schema.h), written in
// one pass into one string.
#include <algorithm>

#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/json_schema/json_text.h"

namespace kelp {

namespace {

// The container id's text; a known container holding a future op's content
// is written with its type in the numbered form, which reads it back so.
void append_container_text(std::string& out, const JsonOp& op) {
  std::string text = op.container.to_string();
  ContainerType type = op.container.container_type();
  if (std::holds_alternative<FutureOpWrapper>(op.content.v) && type.kind != ContainerType::Unknown) {
    text.erase(text.rfind(':') + 1);
    text += "Unknown(" + std::to_string(type.to_code()) + ")";
  }
  append_json_string(out, text);
}

void append_change_text(std::string& out, const JsonChange& c) {
  out += "{\"id\":";
  append_json_string(out, c.id.to_string());
  out += ",\"timestamp\":";
  append_json_int(out, c.timestamp);
  out += ",\"deps\":[";
  for (size_t i = 0; i < c.deps.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, c.deps[i].to_string());
  }
  out += "],\"lamport\":";
  append_json_uint(out, c.lamport);
  out += ",\"msg\":";
  if (c.msg) {
    append_json_string(out, *c.msg);
  } else {
    out += "null";
  }
  out += ",\"ops\":[";
  for (size_t i = 0; i < c.ops.size(); ++i) {
    const JsonOp& op = c.ops[i];
    if (i) out += ',';
    out += "{\"container\":";
    append_container_text(out, op);
    out += ",\"content\":";
    append_json_op_content(out, op.content);
    out += ",\"counter\":";
    append_json_int(out, op.counter);
    out += '}';
  }
  out += "]}";
}

void append_changes_text(std::string& out, const std::vector<JsonChange>& changes) {
  out += '[';
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ',';
    append_change_text(out, changes[i]);
  }
  out += ']';
}

}  // namespace

std::string JsonSchema::to_json_text() const {
  std::string out;
  out += "{\"schema_version\":";
  append_json_uint(out, schema_version);
  out += ",\"start_version\":{";
  // Peers in ascending order, so that equal documents give equal text.
  std::vector<ID> start = start_version.to_vec();
  std::sort(start.begin(), start.end(), [](ID a, ID b) { return a.peer < b.peer; });
  for (size_t i = 0; i < start.size(); ++i) {
    if (i) out += ',';
    out += '"';
    append_json_uint(out, start[i].peer);
    out += "\":";
    append_json_int(out, start[i].counter);
  }
  out += "},\"peers\":";
  if (peers) {
    out += '[';
    for (size_t i = 0; i < peers->size(); ++i) {
      if (i) out += ',';
      out += '"';
      append_json_uint(out, (*peers)[i]);
      out += '"';
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"changes\":";
  append_changes_text(out, changes);
  out += '}';
  return out;
}

std::string json_changes_to_text(const std::vector<JsonChange>& changes) {
  std::string out;
  append_changes_text(out, changes);
  return out;
}

}  // namespace kelp
