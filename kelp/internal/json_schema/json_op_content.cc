/*
 * Reads an op's content from a parsed JSON tree, writes it back as JSON text, and counts the atoms
 * it stands for. Reading picks a function by container kind; that function splits off the "type"
 * tag, then moves the remaining fields into the matching variant, and the first failure is passed
 * up as a TreeError. Writing goes the other way, testing the variants in turn and appending to one
 * output string. The tag lists, the field name arrays and the index tests in the lambdas depend on
 * each other's order and must be changed together.
 */
#include "kelp/internal/json_schema/json_op_content.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/json_schema/json_messages.h"
#include "kelp/internal/json_schema/json_text.h"
#include "kelp/internal/json_schema/json_tree_read.h"
#include "kelp/internal/json_schema/json_value_form.h"

namespace kelp {

using namespace json_msg;  // NOLINT: the message texts

// Inserts count their elements, deletions the size of their span, and the remaining forms count as
// one atom. An insert with no elements therefore gives 0.
uint64_t JsonOpContent::atom_len() const {
  auto delete_len = [](const JsonListOp::Delete& d) {
    // The length is widened and then negated as unsigned, so INT32_MIN gives 2147483648 without
    // signed overflow. A length of -3 gives 3.
    return d.len < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(d.len)) : static_cast<uint64_t>(d.len);
  };
  if (const auto* l = std::get_if<JsonListOp>(&v)) {
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&l->v)) return ins->value.size();
    return delete_len(std::get<JsonListOp::Delete>(l->v));
  }
  if (const auto* m = std::get_if<JsonMovableListOp>(&v)) {
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&m->v)) return ins->value.size();
    if (const auto* del = std::get_if<JsonListOp::Delete>(&m->v)) return delete_len(*del);
    // A move or a set takes one atom, however large the value that is set.
    return 1;
  }
  if (const auto* t = std::get_if<JsonTextOp>(&v)) {
    // Text is counted in characters, not bytes: "é" takes two bytes in UTF-8 but is one atom.
    if (const auto* ins = std::get_if<JsonTextOp::Insert>(&t->v)) return utf8_char_count(ins->text);
    if (const auto* del = std::get_if<JsonListOp::Delete>(&t->v)) return delete_len(*del);
    // Mark and mark_end are separate ops with one atom each.
    return 1;
  }
  return 1;
}

namespace {

// ---- Field conversions ----

TreeResult<uint32_t> u32_of(const JsonTree& t) {
  // The upper bound passed here is what makes the narrowing cast below lossless; the type name is
  // for the error text.
  TreeResult<uint64_t> v = tree_unsigned(t, "u32", UINT32_MAX);
  if (!v.ok()) return std::move(v).error();
  return static_cast<uint32_t>(*v);
}
TreeResult<int32_t> i32_of(const JsonTree& t) {
  TreeResult<int64_t> v = tree_signed(t, "i32", INT32_MIN, INT32_MAX);
  if (!v.ok()) return std::move(v).error();
  return static_cast<int32_t>(*v);
}
TreeResult<uint8_t> u8_of(const JsonTree& t) {
  TreeResult<uint64_t> v = tree_unsigned(t, "u8", 255);
  if (!v.ok()) return std::move(v).error();
  return static_cast<uint8_t>(*v);
}
TreeResult<TreeID> tree_id_of(const JsonTree& t) {
  TreeResult<ID> id = tree_id(t);
  if (!id.ok()) return std::move(id).error();
  return TreeID{id->peer, id->counter};
}
// An explicit null means that the node has no parent. This is a value in its own right and differs
// from leaving the field out, which tree_move_fields does not allow.
TreeResult<std::optional<TreeID>> parent_of(const JsonTree& t) {
  if (t.is_null()) return std::optional<TreeID>();
  TreeResult<TreeID> id = tree_id_of(t);
  if (!id.ok()) return std::move(id).error();
  return std::optional<TreeID>(*id);
}
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Two hexadecimal digits per byte (or '+' and one digit); a last single
// character is ignored.
TreeResult<std::vector<uint8_t>> fractional_index_of(const JsonTree& t) {
  if (!t.is_string()) return TreeError{invalid_type(t.describe(), "a string")};
  const std::string& s = t.text;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  // The test on i + 1 keeps s[i + 1] within the string and drops an odd last character. "80FF"
  // gives the bytes 128 and 255, "80F" only 128, and an empty string gives no bytes.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    // A '+' counts as a zero high digit, so "+A" reads as 10. It is not accepted as the low digit,
    // where hex_digit returns -1 and the whole index is rejected.
    int hi = s[i] == '+' ? 0 : hex_digit(s[i]);
    int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return TreeError{"invalid fractional index \"" + s + "\""};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}
// Element order is kept, and the first element that fails to convert ends the read with its error,
// discarding the values gathered so far.
TreeResult<std::vector<KelpValue>> value_list_of(const JsonTree& t) {
  if (!t.is_array()) return TreeError{invalid_type(t.describe(), "a sequence")};
  std::vector<KelpValue> out;
  out.reserve(t.items.size());
  for (const JsonTree& e : t.items) {
    TreeResult<KelpValue> v = kelp_value_from_tree(e);
    if (!v.ok()) return std::move(v).error();
    out.push_back(std::move(*v));
  }
  return out;
}

// Sets `out` from a conversion's result.
template <typename T, typename U>
TreeResult<void> set(TreeResult<U> r, T& out) {
  // On failure `out` keeps what it held before, and the error is passed on whatever the type of
  // the field was.
  if (!r.ok()) return std::move(r).error();
  out = std::move(*r);
  return {};
}

// ---- Variants ----

// Reads the fields of one variant from `held` (the content without its
// tag): `read(i, tree)` sets field i.
template <size_t N, typename Read>
TreeResult<void> variant_fields(JsonTree&& held, const std::array<std::string_view, N>& names, std::string_view variant,
                                Read&& read, size_t optional_from = SIZE_MAX) {
  // One flag per field. The walk fills them in and the check afterwards uses them to tell which
  // fields are absent.
  std::array<bool, kMaxFields> found{};
  // The walk only handles the fields that are present, so a variant is complete only once
  // check_tree_record_fields has passed too. By default optional_from lies beyond every index,
  // which makes all fields required.
  TreeResult<size_t> form = walk_tree_record(std::move(held), names, variant, true, found, read);
  if (!form.ok()) return std::move(form).error();
  return check_tree_record_fields(names, variant, *form, found, optional_from);
}

// Shared by lists and movable lists. `variant` only changes what the error messages say, not which
// fields are read.
TreeResult<JsonListOp::Insert> list_insert(JsonTree&& held, std::string_view variant) {
  static constexpr std::array<std::string_view, 2> kNames{"pos", "value"};
  JsonListOp::Insert ins;
  // The index i is a position in kNames, so reordering the names without changing this test would
  // put values into the wrong fields.
  TreeResult<void> r = variant_fields(std::move(held), kNames, variant, [&](size_t i, JsonTree&& f) {
    return i == 0 ? set(u32_of(f), ins.pos) : set(value_list_of(f), ins.value);
  });
  if (!r.ok()) return std::move(r).error();
  return ins;
}

// Serves lists, movable lists and text, whose deletions have the same record. Position and length
// are read as signed because a deletion may run backwards with a negative length.
TreeResult<JsonListOp::Delete> list_delete(JsonTree&& held, std::string_view variant) {
  static constexpr std::array<std::string_view, 3> kNames{"pos", "len", "start_id"};
  JsonListOp::Delete del;
  TreeResult<void> r = variant_fields(std::move(held), kNames, variant, [&](size_t i, JsonTree&& f) {
    if (i == 0) return set(i32_of(f), del.pos);
    if (i == 1) return set(i32_of(f), del.len);
    return set(tree_id(f), del.start_id);
  });
  if (!r.ok()) return std::move(r).error();
  return del;
}

// Create and Move share their fields.
template <typename T>
TreeResult<T> tree_move_fields(JsonTree&& held, std::string_view variant) {
  static constexpr std::array<std::string_view, 3> kNames{"target", "parent", "fractional_index"};
  T op;
  // Set before reading so that the default remains when the field is left out; a field that is
  // present overwrites it.
  op.fractional_index = default_fractional_index();
  // The 2 passed last makes the fields from index 2 on optional, which is only "fractional_index".
  // "target" and "parent" have to be present, even if the parent is null.
  TreeResult<void> r = variant_fields(
      std::move(held), kNames, variant,
      [&](size_t i, JsonTree&& f) {
        if (i == 0) return set(tree_id_of(f), op.target);
        if (i == 1) return set(parent_of(f), op.parent);
        return set(fractional_index_of(f), op.fractional_index);
      },
      2);
  if (!r.ok()) return std::move(r).error();
  return op;
}

// The tag of a known kind's content and the rest of it. `tags` lists the
// kind's tag values; the result is the index of the one given.
struct Tagged {
  // A position in the tag list given to split_tag, so each caller's branches follow the order of
  // its own list.
  size_t variant = 0;
  JsonTree rest;  // an object without its tag member, or the other elements
};
// Accepts two shapes. For a list op, {"pos":0,"type":"insert","value":[]} gives variant 0 and
// keeps {"pos":0,"value":[]}; ["insert",0,[]] gives variant 0 and keeps [0,[]]. The content is
// consumed in both cases, and the fields left over are not examined here.
TreeResult<Tagged> split_tag(JsonTree&& content, std::string_view enum_name,
                             std::initializer_list<std::string_view> tags) {
  // The comparison is exact and case-sensitive, so "Insert" is refused with a message listing the
  // allowed tags.
  auto variant_of = [&](const JsonTree& tag) -> TreeResult<size_t> {
    if (!tag.is_string()) return TreeError{invalid_type(tag.describe(), "variant identifier")};
    size_t i = 0;
    for (std::string_view t : tags) {
      if (t == tag.text) return i;
      ++i;
    }
    return TreeError{unknown_variant(tag.text, tags)};
  };
  Tagged out;
  if (content.is_object()) {
    std::optional<size_t> tag_at;
    // All members are scanned even after the tag is found, because the tag may stand anywhere and
    // a second one must be reported. Each tag is checked as it is met, so an unknown first tag is
    // reported ahead of a later duplicate.
    for (size_t i = 0; i < content.members.size(); ++i) {
      if (content.members[i].first != "type") continue;
      if (tag_at) return TreeError{duplicate_field("type")};
      TreeResult<size_t> v = variant_of(content.members[i].second);
      if (!v.ok()) return std::move(v).error();
      out.variant = *v;
      tag_at = i;
    }
    if (!tag_at) return TreeError{missing_field("type")};
    // Erased only after the loop, since removing a member during the scan would shift the indexes.
    // The other members keep their order.
    content.members.erase(content.members.begin() + static_cast<ptrdiff_t>(*tag_at));
    out.rest = std::move(content);
    return out;
  }
  if (content.is_array()) {
    // An empty array has no first element to take as a tag and gets the same error as an object
    // without one.
    if (content.items.empty()) return TreeError{missing_field("type")};
    TreeResult<size_t> v = variant_of(content.items.front());
    if (!v.ok()) return std::move(v).error();
    out.variant = *v;
    content.items.erase(content.items.begin());
    out.rest = std::move(content);
    return out;
  }
  return TreeError{invalid_type(content.describe(), "internally tagged enum " + std::string(enum_name))};
}

// The last step for each kind: lifts a finished op into the common content type, or passes its
// error through unchanged.
template <typename T>
TreeResult<JsonOpContent> wrap(TreeResult<T> r) {
  if (!r.ok()) return std::move(r).error();
  return JsonOpContent{std::move(*r)};
}

// Puts a variant record into the op type of its kind. Op has to be named by the caller because the
// record type does not determine it: the same Delete record can become a list, movable list or
// text op.
template <typename Op, typename V>
TreeResult<Op> as_op(TreeResult<V> r) {
  if (!r.ok()) return std::move(r).error();
  return Op{std::move(*r)};
}

TreeResult<JsonMapOp> map_op(JsonTree&& content) {
  TreeResult<Tagged> t = split_tag(std::move(content), "MapOp", {"insert", "delete"});
  if (!t.ok()) return std::move(t).error();
  // Index 0 is "insert". A null under "value" is an ordinary value to insert; removing a key takes
  // the "delete" tag.
  if (t->variant == 0) {
    static constexpr std::array<std::string_view, 2> kNames{"key", "value"};
    JsonMapOp::Insert ins;
    TreeResult<void> r =
        variant_fields(std::move(t->rest), kNames, "struct variant MapOp::Insert", [&](size_t i, JsonTree&& f) {
          // Both branches go through set, which gives them the common result type that the
          // conditional needs. The text conversion may take the tree's string over, while the
          // value conversion only reads it.
          return i == 0 ? set(tree_text(std::move(f)), ins.key) : set(kelp_value_from_tree(f), ins.value);
        });
    if (!r.ok()) return std::move(r).error();
    return JsonMapOp{std::move(ins)};
  }
  static constexpr std::array<std::string_view, 1> kNames{"key"};
  JsonMapOp::Delete del;
  TreeResult<void> r = variant_fields(std::move(t->rest), kNames, "struct variant MapOp::Delete",
                                      [&](size_t, JsonTree&& f) { return set(tree_text(std::move(f)), del.key); });
  if (!r.ok()) return std::move(r).error();
  return JsonMapOp{std::move(del)};
}

// Two tags only, so an index other than 0 is the deletion.
TreeResult<JsonListOp> list_op(JsonTree&& content) {
  TreeResult<Tagged> t = split_tag(std::move(content), "ListOp", {"insert", "delete"});
  if (!t.ok()) return std::move(t).error();
  if (t->variant == 0) return as_op<JsonListOp>(list_insert(std::move(t->rest), "struct variant ListOp::Insert"));
  return as_op<JsonListOp>(list_delete(std::move(t->rest), "struct variant ListOp::Delete"));
}

TreeResult<JsonMovableListOp> movable_list_op(JsonTree&& content) {
  TreeResult<Tagged> t = split_tag(std::move(content), "MovableListOp", {"insert", "delete", "move", "set"});
  if (!t.ok()) return std::move(t).error();
  // split_tag returns only indexes within its tag list, here 0 to 3, so the default case stands
  // for "set" and not for an unexpected tag.
  switch (t->variant) {
    case 0: return as_op<JsonMovableListOp>(list_insert(std::move(t->rest), "struct variant MovableListOp::Insert"));
    case 1: return as_op<JsonMovableListOp>(list_delete(std::move(t->rest), "struct variant MovableListOp::Delete"));
    case 2: {
      static constexpr std::array<std::string_view, 3> kNames{"from", "to", "elem_id"};
      JsonMovableListOp::Move mv;
      TreeResult<void> r =
          variant_fields(std::move(t->rest), kNames, "struct variant MovableListOp::Move", [&](size_t i, JsonTree&& f) {
            if (i == 0) return set(u32_of(f), mv.from);
            if (i == 1) return set(u32_of(f), mv.to);
            // An element is named by peer and Lamport time, unlike "start_id" in a deletion, which
            // is a peer and counter.
            return set(tree_idlp(f), mv.elem_id);
          });
      if (!r.ok()) return std::move(r).error();
      return JsonMovableListOp{mv};
    }
    default: {
      static constexpr std::array<std::string_view, 2> kNames{"elem_id", "value"};
      JsonMovableListOp::Set st;
      TreeResult<void> r =
          variant_fields(std::move(t->rest), kNames, "struct variant MovableListOp::Set", [&](size_t i, JsonTree&& f) {
            return i == 0 ? set(tree_idlp(f), st.elem_id) : set(kelp_value_from_tree(f), st.value);
          });
      if (!r.ok()) return std::move(r).error();
      return JsonMovableListOp{std::move(st)};
    }
  }
}

TreeResult<JsonTextOp> text_op(JsonTree&& content) {
  TreeResult<Tagged> t = split_tag(std::move(content), "TextOp", {"insert", "delete", "mark", "mark_end"});
  if (!t.ok()) return std::move(t).error();
  switch (t->variant) {
    case 0: {
      static constexpr std::array<std::string_view, 2> kNames{"pos", "text"};
      JsonTextOp::Insert ins;
      TreeResult<void> r =
          variant_fields(std::move(t->rest), kNames, "struct variant TextOp::Insert", [&](size_t i, JsonTree&& f) {
            return i == 0 ? set(u32_of(f), ins.pos) : set(tree_text(std::move(f)), ins.text);
          });
      if (!r.ok()) return std::move(r).error();
      return JsonTextOp{std::move(ins)};
    }
    // Text deletions reuse the list form; only the variant name in the messages differs.
    case 1: return as_op<JsonTextOp>(list_delete(std::move(t->rest), "struct variant TextOp::Delete"));
    case 2: {
      static constexpr std::array<std::string_view, 5> kNames{"start", "end", "style_key", "style_value", "info"};
      JsonTextOp::Mark mark;
      TreeResult<void> r = variant_fields(std::move(t->rest), kNames, "struct variant TextOp::Mark",
                                          [&](size_t i, JsonTree&& f) -> TreeResult<void> {
                                            // The cases follow kNames, with the default standing
                                            // for index 4, "info", which has to fit in a byte.
                                            switch (i) {
                                              case 0: return set(u32_of(f), mark.start);
                                              case 1: return set(u32_of(f), mark.end);
                                              case 2: return set(tree_text(std::move(f)), mark.style_key);
                                              case 3: return set(kelp_value_from_tree(f), mark.style_value);
                                              default: return set(u8_of(f), mark.info);
                                            }
                                          });
      if (!r.ok()) return std::move(r).error();
      return JsonTextOp{std::move(mark)};
    }
    default:
      // The end anchor has no fields: an object's other members are
      // ignored, an array may hold nothing more.
      if (t->rest.is_array() && !t->rest.items.empty()) {
        // The tag is already gone and is not counted: ["mark_end",1,2] reports "invalid length 2,
        // expected 0 elements in sequence".
        return TreeError{invalid_length(t->rest.items.size(), elements_in_sequence(0))};
      }
      return JsonTextOp{JsonTextOp::MarkEnd{}};
  }
}

TreeResult<JsonTreeOp> tree_op(JsonTree&& content) {
  TreeResult<Tagged> t = split_tag(std::move(content), "TreeOp", {"create", "move", "delete"});
  if (!t.ok()) return std::move(t).error();
  switch (t->variant) {
    case 0:
      // The target type is given explicitly because Create and Move read the same fields and only
      // the tag tells them apart.
      return as_op<JsonTreeOp>(
          tree_move_fields<JsonTreeOp::Create>(std::move(t->rest), "struct variant TreeOp::Create"));
    case 1:
      return as_op<JsonTreeOp>(tree_move_fields<JsonTreeOp::Move>(std::move(t->rest), "struct variant TreeOp::Move"));
    default: {
      static constexpr std::array<std::string_view, 1> kNames{"target"};
      JsonTreeOp::Delete del;
      TreeResult<void> r = variant_fields(std::move(t->rest), kNames, "struct variant TreeOp::Delete",
                                          [&](size_t, JsonTree&& f) { return set(tree_id_of(f), del.target); });
      if (!r.ok()) return std::move(r).error();
      return JsonTreeOp{del};
    }
  }
}

// Reads an op of a kind this code has no fields for, keeping its value so that it can be written
// out again. It works in two passes: the first takes "prop" and holds the rest, the second
// separates the tag from the members that form the value. An array is not accepted here, unlike
// for the known kinds.
TreeResult<FutureOpWrapper> future_op(JsonTree&& content) {
  if (!content.is_object()) return TreeError{invalid_type(content.describe(), "struct FutureOpWrapper")};
  std::optional<int32_t> prop;
  const JsonTree* tag = nullptr;
  std::vector<std::pair<std::string, JsonTree>> held;
  // Errors about "prop" come out of this pass, so they are reported ahead of those about "type",
  // whatever the order of the members.
  for (auto& [name, value] : content.members) {
    if (name == "prop") {
      if (prop) return TreeError{duplicate_field("prop")};
      TreeResult<int32_t> p = i32_of(value);
      if (!p.ok()) return std::move(p).error();
      prop = *p;
    } else {
      held.emplace_back(std::move(name), std::move(value));
    }
  }
  // An optional is used rather than a default number so that a given 0 is told apart from a
  // missing field.
  if (!prop) return TreeError{missing_field("prop")};
  std::vector<std::pair<std::string, JsonTree>> value_members;
  value_members.reserve(held.size());
  // The tag is only looked for now that `held` has stopped growing. The pointer stored below leads
  // into that vector and would be left dangling if a later emplace_back moved its elements.
  for (auto& member : held) {
    if (member.first != "type") {
      value_members.push_back(std::move(member));
      continue;
    }
    if (tag) return TreeError{duplicate_field("type")};
    tag = &member.second;
  }
  if (!tag) return TreeError{missing_field("type")};
  // The tag may be given as the name "unknown" or as the variant index 0. Other numbers and other
  // names are refused with different messages.
  if (tag->kind == JsonTree::Kind::Unsigned) {
    if (tag->unsigned_value != 0) return TreeError{invalid_value(tag->describe(), "variant index 0 <= i < 1")};
  } else if (tag->is_string()) {
    if (tag->text != "unknown") return TreeError{unknown_variant(tag->text, {"unknown"})};
  } else {
    return TreeError{invalid_type(tag->describe(), "variant identifier")};
  }
  // What remains, in its original order, describes the value itself, so a fault in those members
  // surfaces only after "prop" and the tag have been accepted.
  TreeResult<OwnedValue> value = owned_value_from_members(value_members);
  if (!value.ok()) return std::move(value).error();
  return FutureOpWrapper{*prop, std::make_shared<const OwnedValue>(std::move(*value))};
}

}  // namespace

// The `future` flag takes precedence over the container type: with it set, even the content of a
// map op is read by future_op. The tree is taken by value because the readers move strings and
// members out of it.
TreeResult<JsonOpContent> read_json_op_content(ContainerType type, bool future, JsonTree content) {
  if (future) return wrap(future_op(std::move(content)));
  switch (type.kind) {
    case ContainerType::Map: return wrap(map_op(std::move(content)));
    case ContainerType::List: return wrap(list_op(std::move(content)));
    case ContainerType::MovableList: return wrap(movable_list_op(std::move(content)));
    case ContainerType::Text: return wrap(text_op(std::move(content)));
    case ContainerType::Tree: return wrap(tree_op(std::move(content)));
    // Leaves the switch for the same reader that the flag selects, so an unknown container type
    // does not depend on the flag being set.
    case ContainerType::Unknown: break;
  }
  // An unknown type always has a text that ends with ")".
  return wrap(future_op(std::move(content)));
}

// ---- Writing ----

namespace {

// Starts with a comma, so it may only follow an earlier member. Every object opened here begins
// with put_tag, which guarantees one.
void put_key(std::string& out, std::string_view key) {
  out += ',';
  append_json_string(out, key);
  out += ':';
}
// Opens the object and leaves it open; the caller adds the closing brace. Writing the tag first is
// a choice of this writer, as split_tag finds it in any position.
void put_tag(std::string& out, std::string_view tag) {
  out += "{\"type\":";
  append_json_string(out, tag);
}
void put_id(std::string& out, std::string_view key, ID id) {
  put_key(out, key);
  append_json_string(out, id.to_string());
}
// Writes the signed position and length as they are, so a backward deletion keeps its negative
// length and reads back through list_delete.
void put_delete(std::string& out, const JsonListOp::Delete& d) {
  put_tag(out, "delete");
  put_key(out, "pos");
  append_json_int(out, d.pos);
  put_key(out, "len");
  append_json_int(out, d.len);
  put_id(out, "start_id", d.start_id);
  out += '}';
}
void put_insert(std::string& out, const JsonListOp::Insert& ins) {
  put_tag(out, "insert");
  put_key(out, "pos");
  append_json_uint(out, ins.pos);
  put_key(out, "value");
  out += '[';
  for (size_t i = 0; i < ins.value.size(); ++i) {
    // The comma goes before each element but the first, so an empty insert gives "[]".
    if (i) out += ',';
    append_kelp_value_json(out, ins.value[i]);
  }
  out += "]}";
}
// Writes two digits for each byte, high half first, so 10 becomes "0A" and not "A".
// fractional_index_of depends on this, since it reads the digits in pairs.
void put_hex(std::string& out, const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '"';
}
// Create and Move are written alike apart from the tag, matching tree_move_fields on the reading
// side.
template <typename T>
void put_tree_move(std::string& out, std::string_view tag, const T& op) {
  put_tag(out, tag);
  put_id(out, "target", op.target.id());
  put_key(out, "parent");
  // The member is written even without a parent, because the reader takes a missing "parent" as an
  // error but a null as no parent.
  if (op.parent) {
    append_json_string(out, op.parent->to_string());
  } else {
    out += "null";
  }
  // Written every time, although the reader could fill in a default, so the text carries the
  // actual position.
  put_key(out, "fractional_index");
  put_hex(out, op.fractional_index);
  out += '}';
}

}  // namespace

// Appends exactly one JSON object to `out` and leaves earlier text in place, so it can be called
// in the middle of a larger document. The tests mirror those of atom_len: the outer variant gives
// the kind and the inner one the op.
void append_json_op_content(std::string& out, const JsonOpContent& content) {
  if (const auto* l = std::get_if<JsonListOp>(&content.v)) {
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&l->v)) return put_insert(out, *ins);
    // With Insert ruled out, Delete is the only form left, so this std::get cannot throw. The
    // other plain std::get calls below depend on the tests before them in the same way.
    return put_delete(out, std::get<JsonListOp::Delete>(l->v));
  }
  if (const auto* m = std::get_if<JsonMovableListOp>(&content.v)) {
    if (const auto* ins = std::get_if<JsonListOp::Insert>(&m->v)) return put_insert(out, *ins);
    if (const auto* del = std::get_if<JsonListOp::Delete>(&m->v)) return put_delete(out, *del);
    if (const auto* mv = std::get_if<JsonMovableListOp::Move>(&m->v)) {
      put_tag(out, "move");
      put_key(out, "from");
      append_json_uint(out, mv->from);
      put_key(out, "to");
      append_json_uint(out, mv->to);
      put_key(out, "elem_id");
      append_json_string(out, mv->elem_id.to_string());
      out += '}';
      return;
    }
    // Insert, Delete and Move have returned by now, which leaves Set.
    const auto& set = std::get<JsonMovableListOp::Set>(m->v);
    put_tag(out, "set");
    put_key(out, "elem_id");
    append_json_string(out, set.elem_id.to_string());
    put_key(out, "value");
    append_kelp_value_json(out, set.value);
    out += '}';
    return;
  }
  if (const auto* m = std::get_if<JsonMapOp>(&content.v)) {
    if (const auto* ins = std::get_if<JsonMapOp::Insert>(&m->v)) {
      put_tag(out, "insert");
      put_key(out, "key");
      append_json_string(out, ins->key);
      put_key(out, "value");
      append_kelp_value_json(out, ins->value);
    } else {
      // Carries no "value" member at all, which keeps a deletion distinct from inserting null.
      put_tag(out, "delete");
      put_key(out, "key");
      append_json_string(out, std::get<JsonMapOp::Delete>(m->v).key);
    }
    // Closes the object for both branches above, which leave it open.
    out += '}';
    return;
  }
  if (const auto* t = std::get_if<JsonTextOp>(&content.v)) {
    if (const auto* ins = std::get_if<JsonTextOp::Insert>(&t->v)) {
      put_tag(out, "insert");
      put_key(out, "pos");
      append_json_uint(out, ins->pos);
      put_key(out, "text");
      append_json_string(out, ins->text);
      out += '}';
      return;
    }
    // Text deletions hold the list's Delete record, so the same writer serves them.
    if (const auto* del = std::get_if<JsonListOp::Delete>(&t->v)) return put_delete(out, *del);
    if (const auto* mark = std::get_if<JsonTextOp::Mark>(&t->v)) {
      put_tag(out, "mark");
      put_key(out, "start");
      append_json_uint(out, mark->start);
      put_key(out, "end");
      append_json_uint(out, mark->end);
      put_key(out, "style_key");
      append_json_string(out, mark->style_key);
      put_key(out, "style_value");
      append_kelp_value_json(out, mark->style_value);
      put_key(out, "info");
      append_json_uint(out, mark->info);
      out += '}';
      return;
    }
    // The end anchor has no members besides its tag and comes out as {"type":"mark_end"}.
    put_tag(out, "mark_end");
    out += '}';
    return;
  }
  if (const auto* t = std::get_if<JsonTreeOp>(&content.v)) {
    if (const auto* c = std::get_if<JsonTreeOp::Create>(&t->v)) return put_tree_move(out, "create", *c);
    if (const auto* mv = std::get_if<JsonTreeOp::Move>(&t->v)) return put_tree_move(out, "move", *mv);
    // Only the target is written: unlike create and move, a deletion has neither parent nor
    // position.
    put_tag(out, "delete");
    put_id(out, "target", std::get<JsonTreeOp::Delete>(t->v).target.id());
    out += '}';
    return;
  }
  // The last alternative, reached once the five known kinds have been ruled out.
  const auto& f = std::get<FutureOpWrapper>(content.v);
  put_tag(out, "unknown");
  put_key(out, "prop");
  append_json_int(out, f.prop);
  // The comma is added here because the value's members are placed straight into this object
  // instead of under a key of their own, just as future_op collects them.
  out += ',';
  // The pointer is dereferenced without a test, so a FutureOpWrapper must hold a value before it
  // is written; future_op always sets one.
  append_owned_value_members(out, *f.value);
  out += '}';
}

}  // namespace kelp
