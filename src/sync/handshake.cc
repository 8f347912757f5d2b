#include "src/sync/handshake.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelp/common/error.h"
#include "src/db/task.h"
#include "src/output/escape.h"

namespace ko {

namespace {

constexpr size_t kMaxDepth = 128;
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
    unsigned b = bytes[i];
    size_t n = 0;
    if (b >= 100) buf[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) buf[n++] = static_cast<char>('0' + b / 10 % 10);
    buf[n++] = static_cast<char>('0' + b % 10);
    out.append(buf, n);
  }
  out += ']';
}

void write_member_name(std::string& out, std::string_view name) {
  out += ',';
  append_json_string(out, name);
  out += ':';
}

// ---- Reading ----

// A JSON value as read, members in order and duplicates kept, so the field
// rules (duplicates, unknown members) can be applied after the whole object
// has been seen: "mode" may come last.
struct Node {
  enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
  // Declared, so that clang with libstdc++ does not ask whether the type is
  // default-constructible while it is still incomplete (the members hold
  // Nodes).
  Node() {}
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t negative = 0;
  uint64_t unsigned_value = 0;
  double floating = 0;
  std::string text;  // String; the source text of a Float
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// What serde-like messages call a value of the wrong kind.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Negative: return "integer `" + std::to_string(n.negative) + "`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Node::Kind::Float: return "floating point `" + n.text + "`";
    case Node::Kind::String: return "string " + quote_escaped(n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

AppError invalid_type(const Node& n, std::string_view expected) {
  return AppError("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

// Builds the Node tree of one JSON text through the library's event reader,
// which keeps its own nesting on an explicit stack; ours is bounded too.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  Node root;
  std::optional<std::string> error;

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    if (v < 0) {
      n.kind = Node::Kind::Negative;
      n.negative = v;
    } else {
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = static_cast<uint64_t>(v);
    }
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    n.text = s;
    return add(std::move(n));
  }
  bool string(json::string_t& s) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(s);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (complete_) {
      return fail("trailing characters at offset " + std::to_string(position));
    }
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the text.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return fail(std::string(what));
  }

 private:
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }

  // Places `n` in the innermost open container, or as the root.
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(n));
    pending_key_.clear();
    return &parent.members.back().second;
  }
  bool add(Node&& n) {
    place(std::move(n));
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    // Only the innermost container grows while it is open, so the pointers
    // to its ancestors stay valid.
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::vector<Node*> stack_;
  std::string pending_key_;
  bool complete_ = false;
};

AppResult<kelp::VersionVector> read_version_vector(const Node& n) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<uint8_t> bytes;
  bytes.reserve(std::min(n.items.size(), kMaxReservedVvBytes));
  for (const Node& item : n.items) {
    if (item.kind == Node::Kind::Unsigned) {
      if (item.unsigned_value > 255) {
        return AppError("invalid value: integer `" + std::to_string(item.unsigned_value) +
                        "`, expected u8");
      }
      bytes.push_back(static_cast<uint8_t>(item.unsigned_value));
    } else if (item.kind == Node::Kind::Negative) {
      return AppError("invalid value: integer `" + std::to_string(item.negative) +
                      "`, expected u8");
    } else {
      return invalid_type(item, "u8");
    }
  }
  auto vv = kelp::VersionVector::decode(bytes);
  if (!vv.ok()) return AppError(vv.error().to_string());
  return std::move(*vv);
}

AppResult<std::string> read_text(const Node& n) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  return n.text;
}

// The members of `object` that name one of `fields`, by field index: a
// second member of one name is refused, other names are ignored.
template <size_t N>
AppResult<std::array<const Node*, N>> pick_fields(const Node& object,
                                                  const std::array<std::string_view, N>& fields) {
  std::array<const Node*, N> found{};
  for (const auto& [name, value] : object.members) {
    auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) continue;
    auto i = static_cast<size_t>(it - fields.begin());
    if (found[i] != nullptr) return AppError("duplicate field `" + name + "`");
    found[i] = &value;
  }
  for (size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) return AppError("missing field `" + std::string(fields[i]) + "`");
  }
  return found;
}

constexpr std::array<std::string_view, 3> kNamedFields = {"project_name", "project_id",
                                                          "version_vector"};

// Fills name, id and version vector of a Sync handshake or a ProjectEntry.
template <class Record>
AppResult<Record> read_named(const Node& object) {
  auto fields = pick_fields(object, kNamedFields);
  if (!fields.ok()) return std::move(fields).error();
  Record r;
  auto name = read_text(*(*fields)[0]);
  if (!name.ok()) return std::move(name).error();
  auto id = read_text(*(*fields)[1]);
  if (!id.ok()) return std::move(id).error();
  auto vv = read_version_vector(*(*fields)[2]);
  if (!vv.ok()) return std::move(vv).error();
  r.project_name = std::move(*name);
  r.project_id = std::move(*id);
  r.version_vector = std::move(*vv);
  return r;
}

AppResult<std::vector<ProjectEntry>> read_projects(const Node& n) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<ProjectEntry> out;
  out.reserve(std::min(n.items.size(), kMaxReservedProjects));
  for (const Node& item : n.items) {
    if (item.kind != Node::Kind::Object) return invalid_type(item, "struct ProjectEntry");
    auto entry = read_named<ProjectEntry>(item);
    if (!entry.ok()) return std::move(entry).error();
    out.push_back(std::move(*entry));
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
  TreeBuilder builder;
  const auto* first = reinterpret_cast<const char*>(bytes.data());
  bool ok = nlohmann::json::sax_parse(first, first + bytes.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || builder.error) {
    return AppError(builder.error.value_or("invalid JSON"));
  }
  const Node& root = builder.root;
  if (root.kind != Node::Kind::Object) {
    return invalid_type(root, "internally tagged enum SyncHandshake");
  }

  static constexpr std::array<std::string_view, 3> kModes = {"Sync", "Bootstrap", "SyncAll"};
  std::optional<size_t> mode;
  for (const auto& [name, v] : root.members) {
    if (name != "mode") continue;
    if (mode) return AppError("duplicate field `mode`");
    if (v.kind != Node::Kind::String) return invalid_type(v, "variant identifier");
    auto it = std::find(kModes.begin(), kModes.end(), v.text);
    if (it == kModes.end()) {
      return AppError("unknown variant `" + escape_control(v.text) +
                      "`, expected one of `Sync`, `Bootstrap`, `SyncAll`");
    }
    mode = static_cast<size_t>(it - kModes.begin());
  }
  if (!mode) return AppError("missing field `mode`");

  SyncHandshake out;
  switch (*mode) {
    case 0: {
      auto s = read_named<Sync>(root);
      if (!s.ok()) return std::move(s).error();
      out.value = std::move(*s);
      break;
    }
    case 1: {
      static constexpr std::array<std::string_view, 1> kFields = {"version_vector"};
      auto f = pick_fields(root, kFields);
      if (!f.ok()) return std::move(f).error();
      auto vv = read_version_vector(*(*f)[0]);
      if (!vv.ok()) return std::move(vv).error();
      out.value = Bootstrap{std::move(*vv)};
      break;
    }
    default: {
      static constexpr std::array<std::string_view, 1> kFields = {"projects"};
      auto f = pick_fields(root, kFields);
      if (!f.ok()) return std::move(f).error();
      auto projects = read_projects(*(*f)[0]);
      if (!projects.ok()) return std::move(projects).error();
      out.value = SyncAll{std::move(*projects)};
      break;
    }
  }
  return out;
}

}  // namespace ko
