/*
 * Converts a handshake to its JSON text and back. Writing appends piece by piece to a single
 * string, so the order of the calls fixes the order of the members. Reading parses the whole text
 * into a JsonNode tree, then settles the mode, and only then picks the members that mode needs, so
 * a message with an unknown mode is refused before its other members are examined. A failure in a
 * nested reader returns through KELP_ASSIGN_OR_RETURN as the result of the whole read, so no
 * partly filled handshake comes back.
 */
#include "src/sync/handshake.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "src/db/task.h"
#include "src/json_reader.h"
#include "src/output/escape.h"

namespace ko {

namespace {

// Room reserved before reading, whatever the input announces.
constexpr size_t kMaxReservedVvBytes = 1 << 20;
constexpr size_t kMaxReservedProjects = 13107;

// ---- Writing ----

void write_version_vector(std::string& out, const kelp::VersionVector& vv) {
  std::vector<uint8_t> bytes;
  vv.encode_to(bytes);
  out += '[';
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    // Writes the decimal digits from the top without leading zeros: 205 gives '2', then 20 % 10 =
    // '0', then '5'; 10 gives '1' and '0'; 7 gives only '7'. A byte has at most three digits, so
    // buf cannot overflow.
    unsigned b = bytes[i];
    size_t n = 0;
    if (b >= 100) buf[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) buf[n++] = static_cast<char>('0' + b / 10 % 10);
    buf[n++] = static_cast<char>('0' + b % 10);
    out.append(buf, n);
  }
  out += ']';
}

// Starts with a comma, so it fits only members after the first; the first member of an object is
// written as a literal by the caller.
void write_member_name(std::string& out, std::string_view name) {
  out += ',';
  append_json_string(out, name);
  out += ':';
}

// ---- Reading ----

AppResult<kelp::VersionVector> read_version_vector(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<uint8_t> bytes;
  // The cap limits only this first allocation. A longer array is still read in full, with the
  // vector growing as it goes.
  bytes.reserve(std::min(n.items.size(), kMaxReservedVvBytes));
  for (const JsonNode& item : n.items) {
    // 256 and -1 are integers out of range and give "invalid value"; a string in the array gives
    // "invalid type".
    if (item.kind == JsonNode::Kind::Unsigned) {
      if (item.unsigned_value > 255) {
        return AppError("invalid value: integer `" + std::to_string(item.unsigned_value) +
                        "`, expected u8");
      }
      bytes.push_back(static_cast<uint8_t>(item.unsigned_value));
    } else if (item.kind == JsonNode::Kind::Negative) {
      return AppError("invalid value: integer `" + std::to_string(item.negative) +
                      "`, expected u8");
    } else {
      return invalid_type(item, "u8");
    }
  }
  // Bytes that are each in range can still form no version vector, so decode has the last word.
  auto vv = kelp::VersionVector::decode(bytes);
  if (!vv.ok()) return AppError(vv.error().to_string());
  return std::move(*vv);
}

// read_named takes the picked fields by their position in this list, so the two must change
// together.
constexpr std::array<std::string_view, 3> kNamedFields = {"project_name", "project_id",
                                                          "version_vector"};

// Fills name, id and version vector of a Sync handshake or a ProjectEntry.
template <class Record>
AppResult<Record> read_named(const JsonNode& object) {
  KELP_ASSIGN_OR_RETURN(auto fields, pick_fields(object, kNamedFields));
  Record r;
  KELP_ASSIGN_OR_RETURN(r.project_name, read_json_text(*fields[0]));
  KELP_ASSIGN_OR_RETURN(r.project_id, read_json_text(*fields[1]));
  KELP_ASSIGN_OR_RETURN(r.version_vector, read_version_vector(*fields[2]));
  return r;
}

AppResult<std::vector<ProjectEntry>> read_projects(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<ProjectEntry> out;
  out.reserve(std::min(n.items.size(), kMaxReservedProjects));
  for (const JsonNode& item : n.items) {
    if (item.kind != JsonNode::Kind::Object) return invalid_type(item, "struct ProjectEntry");
    // One bad entry fails the list as a whole, the entries read before it included.
    KELP_ASSIGN_OR_RETURN(ProjectEntry entry, read_named<ProjectEntry>(item));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

void ProjectEntry::serialize(std::string& out) const {
  out += "{\"project_name\":";
  append_json_string(out, project_name);
  write_member_name(out, "project_id");
  append_json_string(out, project_id);
  write_member_name(out, "version_vector");
  write_version_vector(out, version_vector);
  out += '}';
}

std::string SyncHandshake::serialize() const {
  std::string out;
  out.reserve(128);
  out += "{\"mode\":";
  if (const auto* s = std::get_if<Sync>(&value)) {
    out += "\"Sync\"";
    write_member_name(out, "project_name");
    append_json_string(out, s->project_name);
    write_member_name(out, "project_id");
    append_json_string(out, s->project_id);
    write_member_name(out, "version_vector");
    write_version_vector(out, s->version_vector);
  } else if (const auto* b = std::get_if<Bootstrap>(&value)) {
    out += "\"Bootstrap\"";
    write_member_name(out, "version_vector");
    write_version_vector(out, b->version_vector);
  } else {
    // Only SyncAll is left here. With a fourth alternative in the variant std::get would throw for
    // it, so a new mode needs its own branch.
    const auto& all = std::get<SyncAll>(value);
    out += "\"SyncAll\"";
    write_member_name(out, "projects");
    out += '[';
    for (size_t i = 0; i < all.projects.size(); ++i) {
      if (i) out += ',';
      all.projects[i].serialize(out);
    }
    out += ']';
  }
  out += '}';
  return out;
}

AppResult<SyncHandshake> SyncHandshake::deserialize(std::span<const uint8_t> bytes) {
  KELP_ASSIGN_OR_RETURN(
      JsonNode root,
      read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  if (root.kind != JsonNode::Kind::Object) {
    return invalid_type(root, "internally tagged enum SyncHandshake");
  }

  static constexpr std::array<std::string_view, 3> kModes = {"Sync", "Bootstrap", "SyncAll"};
  std::optional<size_t> mode;
  // Goes on to the last member even after a match, since a second "mode" must be refused.
  for (const auto& [name, v] : root.members) {
    if (name != "mode") continue;
    if (mode) return AppError("duplicate field `mode`");
    if (v.kind != JsonNode::Kind::String) return invalid_type(v, "variant identifier");
    auto it = std::find(kModes.begin(), kModes.end(), v.text);
    if (it == kModes.end()) {
      return AppError("unknown variant `" + escape_control(v.text) +
                      "`, expected one of `Sync`, `Bootstrap`, `SyncAll`");
    }
    // The index in kModes selects the case below: 0 is Sync, 1 is Bootstrap, and 2 reaches SyncAll
    // through default.
    mode = static_cast<size_t>(it - kModes.begin());
  }
  if (!mode) return AppError("missing field `mode`");

  SyncHandshake out;
  switch (*mode) {
    case 0: {
      KELP_ASSIGN_OR_RETURN(out.value, read_named<Sync>(root));
      break;
    }
    case 1: {
      static constexpr std::array<std::string_view, 1> kFields = {"version_vector"};
      KELP_ASSIGN_OR_RETURN(auto f, pick_fields(root, kFields));
      KELP_ASSIGN_OR_RETURN(kelp::VersionVector vv, read_version_vector(*f[0]));
      out.value = Bootstrap{std::move(vv)};
      break;
    }
    default: {
      static constexpr std::array<std::string_view, 1> kFields = {"projects"};
      KELP_ASSIGN_OR_RETURN(auto f, pick_fields(root, kFields));
      KELP_ASSIGN_OR_RETURN(std::vector<ProjectEntry> projects, read_projects(*f[0]));
      out.value = SyncAll{std::move(projects)};
      break;
    }
  }
  return out;
}

}  // namespace ko
