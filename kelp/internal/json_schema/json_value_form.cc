/*
 * Converts between held JSON trees and two kinds of value: general KelpValues, read by recursion,
 * and OwnedValues, read from and written as a "value_type" and "value" pair. Reading an OwnedValue
 * tries known_kind and then future_kind over the same members, so neither attempt may change them.
 * Inside an attempt the detailed messages are dropped, and one common error is returned when both
 * fail. The order of kValueKinds is part of the format, because a tag may be an index into it. The
 * writer uses the same table for names and shares is_unit_kind with the reader, which keeps both
 * sides agreed on when a payload may be left out.
 */
#include "kelp/internal/json_schema/json_value_form.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "kelp/internal/json_schema/json_text.h"

namespace kelp {

// Works depth first: a list or map is built from its converted children, and the first child that
// fails ends the whole conversion with that child's error.
TreeResult<KelpValue> kelp_value_from_tree(const JsonTree& t) {
  switch (t.kind) {
    case JsonTree::Kind::Null: return KelpValue();
    case JsonTree::Kind::Bool: return KelpValue::from_bool(t.boolean);
    case JsonTree::Kind::Unsigned:
      // Above the largest I64 the nearest double, as a parsed document reads.
      if (t.unsigned_value > static_cast<uint64_t>(INT64_MAX)) {
        return KelpValue::from_double(static_cast<double>(t.unsigned_value));
      }
      return KelpValue::from_i64(static_cast<int64_t>(t.unsigned_value));
    case JsonTree::Kind::Signed: return KelpValue::from_i64(t.signed_value);
    case JsonTree::Kind::Float: return KelpValue::from_double(t.float_value);
    case JsonTree::Kind::String: {
      // The marker claims the string: text that starts with it but does not parse as a container
      // id is an error, not a plain string.
      if (std::string_view(t.text).starts_with(ContainerID::kMarker)) {
        std::optional<ContainerID> id = ContainerID::from_marked_string(t.text);
        if (!id) return TreeError{"Invalid container id"};
        return KelpValue::from_container(std::move(*id));
      }
      return KelpValue::from_text(t.text);
    }
    case JsonTree::Kind::Array: {
      std::vector<KelpValue> items;
      items.reserve(t.items.size());
      for (const JsonTree& e : t.items) {
        TreeResult<KelpValue> v = kelp_value_from_tree(e);
        if (!v.ok()) return std::move(v).error();
        items.push_back(std::move(*v));
      }
      return KelpValue::from_list(std::move(items));
    }
    case JsonTree::Kind::Object: {
      KelpValueMap map;
      map.reserve(t.members.size());
      for (const auto& [k, e] : t.members) {
        TreeResult<KelpValue> v = kelp_value_from_tree(e);
        if (!v.ok()) return std::move(v).error();
        // Assigning rather than inserting lets a repeated key take its later value: {"a": 1, "a":
        // 2} gives a map with "a" as 2.
        map.insert_or_assign(k, std::move(*v));
      }
      return KelpValue::from_map(std::move(map));
    }
  }
  // Each Kind returns inside the switch, so this is reached only by a kind outside the enum.
  return KelpValue();
}

namespace {

// The value form's kinds by their index in the form (not their code in the
// change encoding).
constexpr std::array<std::pair<std::string_view, EncodedValueKind>, 17> kValueKinds{{
    {"null", EncodedValueKind::Null},
    {"true", EncodedValueKind::True},
    {"false", EncodedValueKind::False},
    {"i64", EncodedValueKind::I64},
    {"f64", EncodedValueKind::F64},
    {"str", EncodedValueKind::Str},
    {"binary", EncodedValueKind::Binary},
    {"container_idx", EncodedValueKind::ContainerIdx},
    {"delete_once", EncodedValueKind::DeleteOnce},
    {"delete_seq", EncodedValueKind::DeleteSeq},
    {"delta_int", EncodedValueKind::DeltaInt},
    {"kelp_value", EncodedValueKind::KelpValue},
    {"mark_start", EncodedValueKind::MarkStart},
    {"tree_move", EncodedValueKind::TreeMove},
    {"raw_tree_move", EncodedValueKind::RawTreeMove},
    {"list_move", EncodedValueKind::ListMove},
    {"list_set", EncodedValueKind::ListSet},
}};

// The kinds without a payload. known_kind uses this to accept a missing "value" and the writer to
// leave it out, so it must list the same kinds that read_payload accepts with null.
bool is_unit_kind(EncodedValueKind k) {
  return k == EncodedValueKind::Null || k == EncodedValueKind::True || k == EncodedValueKind::False ||
         k == EncodedValueKind::DeleteOnce || k == EncodedValueKind::DeleteSeq;
}

// Any failure of an attempt: the message is never shown.
struct NoMatch {};
template <typename T>
using Attempt = Result<T, NoMatch>;

// Bridges the tree readers, which carry a message, to the attempts, which only need to know
// whether the value fits.
template <typename T>
Attempt<T> attempt(TreeResult<T> r) {
  if (!r.ok()) return NoMatch{};
  return std::move(r).value();
}

// Reads a payload record: `read(i, tree)` per field, every field required.
template <size_t N, typename Read>
Attempt<void> record(const JsonTree& t, const std::array<std::string_view, N>& names, bool arrays, Read&& read) {
  std::array<bool, kMaxFields> found{};
  // walk_tree_record moves fields out of the tree it is given, so it gets a copy. The caller's
  // tree must stay whole, since future_kind may read the same payload after known_kind has failed.
  // names may hold at most kMaxFields entries, the size of found.
  TreeResult<size_t> form =
      walk_tree_record(JsonTree(t), names, "", arrays, found, [&](size_t i, JsonTree&& f) -> TreeResult<void> {
        // The empty error just stops the walk at the first bad field; its text is dropped below.
        if (!read(i, f)) return TreeError{};
        return {};
      });
  // *form may be read only after the walk succeeded, so the order of these two tests matters. With
  // no optional_from given, each name is required.
  if (!form.ok() || !check_tree_record_fields(names, "", *form, found).ok()) return NoMatch{};
  return {};
}

// The full unsigned 64-bit range, so tree_unsigned rejects only negatives and non-integers with
// it.
constexpr uint64_t kUsize = std::numeric_limits<uint64_t>::max();

// The set_ helpers share one contract: on success they store the value and return true, on a
// mismatch they return false and leave out as it was.
bool set_usize(const JsonTree& t, uint64_t& out) {
  auto v = tree_unsigned(t, "usize", kUsize);
  if (!v.ok()) return false;
  out = *v;
  return true;
}
bool set_counter(const JsonTree& t, Counter& out) {
  auto v = tree_signed(t, "i32", INT32_MIN, INT32_MAX);
  if (!v.ok()) return false;
  // The range check above keeps the value within 32 signed bits before this cast.
  out = static_cast<Counter>(*v);
  return true;
}
bool set_bool(const JsonTree& t, bool& out) {
  auto v = tree_bool(t);
  if (!v.ok()) return false;
  out = *v;
  return true;
}
bool set_value(const JsonTree& t, KelpValue& out) {
  auto v = kelp_value_from_tree(t);
  if (!v.ok()) return false;
  out = std::move(*v);
  return true;
}

// Checks the payload against the kind and fills the one part of v that belongs to it; v.kind is
// the caller's to set. After a failure v may be partly filled, so the caller must drop it.
Attempt<void> read_payload(EncodedValueKind kind, const JsonTree& t, OwnedValue& v) {
  switch (kind) {
    case EncodedValueKind::Null:
    case EncodedValueKind::True:
    case EncodedValueKind::False:
    case EncodedValueKind::DeleteOnce:
    case EncodedValueKind::DeleteSeq:
      // A payload that is present must be null here: "true" with the value true does not match.
      if (!t.is_null()) return NoMatch{};
      return {};
    case EncodedValueKind::I64: {
      KELP_ASSIGN_OR_RETURN(v.i64, attempt(tree_signed(t, "i64", INT64_MIN, INT64_MAX)));
      return {};
    }
    case EncodedValueKind::F64: {
      // Integers are accepted too: a value of 3 is stored as 3.0.
      KELP_ASSIGN_OR_RETURN(v.f64, attempt(tree_f64(t)));
      return {};
    }
    case EncodedValueKind::Str: {
      // Unlike a general value, a string here is not searched for the container marker and stays
      // plain text.
      if (!t.is_string()) return NoMatch{};
      v.str = std::make_shared<const std::string>(t.text);
      return {};
    }
    case EncodedValueKind::Binary: {
      KELP_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, attempt(tree_bytes(t)));
      // The bytes are moved into shared, constant storage, so copies of the value can share one
      // buffer.
      v.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
      return {};
    }
    case EncodedValueKind::ContainerIdx: {
      KELP_ASSIGN_OR_RETURN(v.container_idx, attempt(tree_unsigned(t, "usize", kUsize)));
      return {};
    }
    case EncodedValueKind::DeltaInt: {
      // Read as 64-bit and held to the 32-bit range, so 2147483648 is refused instead of wrapping.
      KELP_ASSIGN_OR_RETURN(int64_t d, attempt(tree_signed(t, "i32", INT32_MIN, INT32_MAX)));
      v.delta_int = static_cast<int32_t>(d);
      return {};
    }
    case EncodedValueKind::KelpValue: {
      // A malformed container id anywhere inside the value makes the whole kind fail to match.
      KELP_ASSIGN_OR_RETURN(v.value, attempt(kelp_value_from_tree(t)));
      return {};
    }
    case EncodedValueKind::MarkStart: {
      // The position of a name is the index i that the callback receives, and also the field's
      // place in the array form, so names and cases must change together. [3, "bold", true, 0]
      // reads as len 3, key "bold", value true and info 0.
      static constexpr std::array<std::string_view, 4> kNames{"len", "key", "value", "info"};
      MarkStart& m = v.mark_start;
      return record(t, kNames, true, [&](size_t i, const JsonTree& f) {
        switch (i) {
          case 0: {
            auto n = tree_unsigned(f, "u32", UINT32_MAX);
            if (n.ok()) m.len = static_cast<uint32_t>(*n);
            return n.ok();
          }
          case 1:
            if (!f.is_string()) return false;
            m.key = InternalString(f.text);
            return true;
          case 2: return set_value(f, m.value);
          default: {
            auto n = tree_unsigned(f, "u8", 255);
            if (n.ok()) m.info = static_cast<uint8_t>(*n);
            return n.ok();
          }
        }
      });
    }
    case EncodedValueKind::TreeMove: {
      // parent_idx is required even when is_parent_null is true; leaving it out makes the record
      // fail.
      static constexpr std::array<std::string_view, 4> kNames{"target_idx", "is_parent_null", "parent_idx", "position"};
      EncodedTreeMove& m = v.tree_move;
      return record(t, kNames, true, [&](size_t i, const JsonTree& f) {
        switch (i) {
          case 0: return set_usize(f, m.target_idx);
          case 1: return set_bool(f, m.is_parent_null);
          case 2: return set_usize(f, m.parent_idx);
          default: return set_usize(f, m.position);
        }
      });
    }
    case EncodedValueKind::RawTreeMove: {
      // Three kinds of field alternate here: the peer and position indexes are unsigned 64-bit,
      // the two cnt fields signed 32-bit, and is_parent_null a boolean. The cases below follow
      // this order.
      static constexpr std::array<std::string_view, 6> kNames{"subject_peer_idx", "subject_cnt", "is_parent_null",
                                                              "parent_peer_idx",  "parent_cnt",  "position_idx"};
      RawTreeMove& m = v.raw_tree_move;
      return record(t, kNames, true, [&](size_t i, const JsonTree& f) {
        switch (i) {
          case 0: return set_usize(f, m.subject_peer_idx);
          case 1: return set_counter(f, m.subject_cnt);
          case 2: return set_bool(f, m.is_parent_null);
          case 3: return set_usize(f, m.parent_peer_idx);
          case 4: return set_counter(f, m.parent_cnt);
          default: return set_usize(f, m.position_idx);
        }
      });
    }
    case EncodedValueKind::ListMove: {
      static constexpr std::array<std::string_view, 3> kNames{"from", "from_idx", "lamport"};
      ListMoveValue& m = v.list_move;
      // Passing false for arrays means [1, 2, 3] does not match; the fields must be given by name.
      return record(t, kNames, false, [&](size_t i, const JsonTree& f) {
        // The conditional has to yield a reference to the chosen member, so all three members must
        // share the type set_usize writes to. The lamport here may use the full 64 bits.
        return set_usize(f, i == 0 ? m.from : i == 1 ? m.from_idx : m.lamport);
      });
    }
    case EncodedValueKind::ListSet: {
      static constexpr std::array<std::string_view, 3> kNames{"peer_idx", "lamport", "value"};
      ListSetValue& m = v.list_set;
      return record(t, kNames, false, [&](size_t i, const JsonTree& f) {
        if (i == 0) return set_usize(f, m.peer_idx);
        if (i == 2) return set_value(f, m.value);
        // What remains is index 1, the lamport, which is held to 32 bits here, unlike the one in
        // list_move.
        auto n = tree_unsigned(f, "u32", UINT32_MAX);
        if (n.ok()) m.lamport = static_cast<uint32_t>(*n);
        return n.ok();
      });
    }
    // known_kind cannot pass Future, as kValueKinds has no entry for it; future_kind reads that
    // payload itself.
    case EncodedValueKind::Future: break;
  }
  return NoMatch{};
}

// The "value_type" and "value" members, each at most once.
struct TagAndPayload {
  // Both point into the members that were searched, so those must outlive this struct. A null
  // payload pointer means "value" was absent, which differs from a "value" written as null.
  const JsonTree* tag = nullptr;
  const JsonTree* payload = nullptr;
};
// Finds the two members in any order and ignores other names, which belong to the surrounding
// content. A repeated tag or payload fails, as does a missing tag; a missing payload is left for
// the caller to judge.
Attempt<TagAndPayload> tag_and_payload(const std::vector<std::pair<std::string, JsonTree>>& members) {
  TagAndPayload out;
  for (const auto& [name, t] : members) {
    if (name == "value_type") {
      if (out.tag) return NoMatch{};
      out.tag = &t;
    } else if (name == "value") {
      if (out.payload) return NoMatch{};
      out.payload = &t;
    }
  }
  if (!out.tag) return NoMatch{};
  return out;
}

Attempt<OwnedValue> known_kind(const std::vector<std::pair<std::string, JsonTree>>& members) {
  KELP_ASSIGN_OR_RETURN(TagAndPayload tp, tag_and_payload(members));
  std::optional<EncodedValueKind> kind;
  // A tag may be a name or an index, so "i64" and 3 pick the same kind. An index of 17 or more, a
  // negative number or 3.0 leaves kind empty and the attempt fails.
  if (tp.tag->is_string()) {
    for (const auto& [name, k] : kValueKinds) {
      if (name == tp.tag->text) kind = k;
    }
  } else if (tp.tag->kind == JsonTree::Kind::Unsigned && tp.tag->unsigned_value < kValueKinds.size()) {
    kind = kValueKinds[tp.tag->unsigned_value].second;
  }
  if (!kind) return NoMatch{};
  OwnedValue v;
  v.kind = *kind;
  if (!tp.payload) {
    // Without a "value", "delete_once" is complete but "i64" is not.
    if (!is_unit_kind(*kind)) return NoMatch{};
    return v;
  }
  KELP_TRY(read_payload(*kind, *tp.payload, v));
  return v;
}

// Reads a kind missing from the table, kept by number and raw bytes. Its index 0 is shared with
// "null", and the payload tells them apart: {"value_type": 0} is Null, while {"value_type": 0,
// "value": {"kind": 200, "data": [1, 2]}} fails as Null and is read here.
Attempt<OwnedValue> future_kind(const std::vector<std::pair<std::string, JsonTree>>& members) {
  KELP_ASSIGN_OR_RETURN(TagAndPayload tp, tag_and_payload(members));
  bool named = tp.tag->is_string() && tp.tag->text == "Unknown";
  bool indexed = tp.tag->kind == JsonTree::Kind::Unsigned && tp.tag->unsigned_value == 0;
  // Here the payload is required, because it holds the kind's number and its bytes.
  if ((!named && !indexed) || !tp.payload) return NoMatch{};
  static constexpr std::array<std::string_view, 2> kNames{"kind", "data"};
  OwnedValue v;
  v.kind = EncodedValueKind::Future;
  KELP_TRY(record(*tp.payload, kNames, false, [&](size_t i, const JsonTree& f) {
    if (i == 0) {
      auto k = tree_unsigned(f, "u8", 255);
      if (k.ok()) v.future_kind = static_cast<uint8_t>(*k);
      return k.ok();
    }
    auto bytes = tree_bytes(f);
    if (bytes.ok()) v.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    return bytes.ok();
  }));
  return v;
}

}  // namespace

// Each attempt builds its own OwnedValue, so fields filled by a failed first attempt cannot leak
// into the second.
TreeResult<OwnedValue> owned_value_from_members(const std::vector<std::pair<std::string, JsonTree>>& members) {
  if (Attempt<OwnedValue> v = known_kind(members); v.ok()) return std::move(v).value();
  if (Attempt<OwnedValue> v = future_kind(members); v.ok()) return std::move(v).value();
  return TreeError{std::string(json_msg::kNoOwnedValueVariant)};
}

namespace {

// A null pointer is written as [], the same as an empty vector.
void append_bytes_json(std::string& out, const std::vector<uint8_t>* bytes) {
  out += '[';
  if (bytes) {
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (i) out += ',';
      append_json_uint(out, (*bytes)[i]);
    }
  }
  out += ']';
}

// first must be true for the opening field, or the text would start with a stray comma.
void append_field(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  append_json_string(out, name);
  out += ':';
}

}  // namespace

void append_owned_value_members(std::string& out, const OwnedValue& v) {
  // Future has no entry in kValueKinds, so it keeps this name, one of the two tags future_kind
  // accepts.
  std::string_view name = "Unknown";
  for (const auto& [n, k] : kValueKinds) {
    if (k == v.kind) name = n;
  }
  append_field(out, "value_type", true);
  append_json_string(out, name);
  // Stops after the tag; reading it back relies on known_kind accepting these kinds without a
  // payload.
  if (is_unit_kind(v.kind)) return;
  append_field(out, "value");
  switch (v.kind) {
    case EncodedValueKind::I64: append_json_int(out, v.i64); break;
    case EncodedValueKind::F64: append_json_double(out, v.f64); break;
    // A null str is written from an empty view, so it is not dereferenced.
    case EncodedValueKind::Str: append_json_string(out, v.str ? std::string_view(*v.str) : std::string_view()); break;
    case EncodedValueKind::Binary: append_bytes_json(out, v.bytes.get()); break;
    case EncodedValueKind::ContainerIdx: append_json_uint(out, v.container_idx); break;
    case EncodedValueKind::DeltaInt: append_json_int(out, v.delta_int); break;
    case EncodedValueKind::KelpValue: append_kelp_value_json(out, v.value); break;
    // Records are written as objects, a form the reader takes for all of them; arrays would fail
    // for list_move, list_set and Unknown. Field names must match the kNames lists in
    // read_payload.
    case EncodedValueKind::MarkStart:
      out += '{';
      append_field(out, "len", true);
      append_json_uint(out, v.mark_start.len);
      append_field(out, "key");
      append_json_string(out, v.mark_start.key.as_str());
      append_field(out, "value");
      append_kelp_value_json(out, v.mark_start.value);
      append_field(out, "info");
      append_json_uint(out, v.mark_start.info);
      out += '}';
      break;
    case EncodedValueKind::TreeMove:
      out += '{';
      append_field(out, "target_idx", true);
      append_json_uint(out, v.tree_move.target_idx);
      // Both parent fields are written whatever the flag says, since the reader requires all of
      // them.
      append_field(out, "is_parent_null");
      out += v.tree_move.is_parent_null ? "true" : "false";
      append_field(out, "parent_idx");
      append_json_uint(out, v.tree_move.parent_idx);
      append_field(out, "position");
      append_json_uint(out, v.tree_move.position);
      out += '}';
      break;
    case EncodedValueKind::RawTreeMove: {
      const RawTreeMove& m = v.raw_tree_move;
      out += '{';
      append_field(out, "subject_peer_idx", true);
      append_json_uint(out, m.subject_peer_idx);
      append_field(out, "subject_cnt");
      append_json_int(out, m.subject_cnt);
      append_field(out, "is_parent_null");
      out += m.is_parent_null ? "true" : "false";
      append_field(out, "parent_peer_idx");
      append_json_uint(out, m.parent_peer_idx);
      append_field(out, "parent_cnt");
      append_json_int(out, m.parent_cnt);
      append_field(out, "position_idx");
      append_json_uint(out, m.position_idx);
      out += '}';
      break;
    }
    case EncodedValueKind::ListMove:
      out += '{';
      append_field(out, "from", true);
      append_json_uint(out, v.list_move.from);
      append_field(out, "from_idx");
      append_json_uint(out, v.list_move.from_idx);
      append_field(out, "lamport");
      append_json_uint(out, v.list_move.lamport);
      out += '}';
      break;
    case EncodedValueKind::ListSet:
      out += '{';
      append_field(out, "peer_idx", true);
      append_json_uint(out, v.list_set.peer_idx);
      append_field(out, "lamport");
      append_json_uint(out, v.list_set.lamport);
      append_field(out, "value");
      append_kelp_value_json(out, v.list_set.value);
      out += '}';
      break;
    // future_kind 200 with bytes 1 and 2 gives
    // "value_type":"Unknown","value":{"kind":200,"data":[1,2]}.
    case EncodedValueKind::Future:
      out += '{';
      append_field(out, "kind", true);
      append_json_uint(out, v.future_kind);
      append_field(out, "data");
      append_bytes_json(out, v.bytes.get());
      out += '}';
      break;
    default: break;
  }
}

}  // namespace kelp
