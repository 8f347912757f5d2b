// JsonOpContent: what one op of the JSON change form does, a record kind per
// container kind, each a set of variants told apart by the member "type":
//
//   kind         "type"      fields (in this order)
//   Map          insert      key text, value
//                delete      key text
//   List         insert      pos u32, value list
//                delete      pos i32, len i32 (signed span), start_id id
//   Text         insert      pos u32, text
//                delete      as for lists
//                mark        start u32, end u32, style_key text,
//                            style_value value, info u8
//                mark_end    (none)
//   Tree         create      target tree id, parent tree id or null,
//                            fractional_index hex (absent: "80")
//                move        the same
//                delete      target tree id
//   MovableList  insert, delete  as for lists
//                move        from u32, to u32, elem_id element id
//                set         elem_id element id, value
//   Unknown      unknown     "prop" i32 and the members of a value form
//
// Id texts are "{counter}@{peer}", element ids "L{lamport}@{peer}"; values
// are KelpValues in their JSON form. A content is read from an object (any
// member order, the tag anywhere, unknown members skipped) or from an array
// of the tag and the fields in order. Peers inside are as written: indexes
// into the document's peer table when it has one.
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_OP_CONTENT_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_OP_CONTENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/value.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/json_schema/json_tree.h"
#include "kelp/internal/json_schema/json_tree_read.h"

namespace kelp {

struct JsonListOp {
  struct Insert {
    uint32_t pos = 0;
    std::vector<KelpValue> value;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    int32_t pos = 0;
    int32_t len = 0;
    ID start_id;
    bool operator==(const Delete&) const = default;
  };
  std::variant<Insert, Delete> v;
  bool operator==(const JsonListOp&) const = default;
};

struct JsonMovableListOp {
  using Insert = JsonListOp::Insert;
  using Delete = JsonListOp::Delete;
  struct Move {
    uint32_t from = 0;
    uint32_t to = 0;
    IdLp elem_id;
    bool operator==(const Move&) const = default;
  };
  struct Set {
    IdLp elem_id;
    KelpValue value;
    bool operator==(const Set& o) const { return elem_id == o.elem_id && value == o.value; }
  };
  std::variant<Insert, Delete, Move, Set> v;
  bool operator==(const JsonMovableListOp&) const = default;
};

struct JsonMapOp {
  struct Insert {
    std::string key;
    KelpValue value;
    bool operator==(const Insert& o) const { return key == o.key && value == o.value; }
  };
  struct Delete {
    std::string key;
    bool operator==(const Delete&) const = default;
  };
  std::variant<Insert, Delete> v;
  bool operator==(const JsonMapOp&) const = default;
};

struct JsonTextOp {
  struct Insert {
    uint32_t pos = 0;
    std::string text;
    bool operator==(const Insert&) const = default;
  };
  using Delete = JsonListOp::Delete;
  struct Mark {
    uint32_t start = 0;
    uint32_t end = 0;
    std::string style_key;
    KelpValue style_value;
    uint8_t info = 0;
    bool operator==(const Mark& o) const {
      return start == o.start && end == o.end && style_key == o.style_key && style_value == o.style_value &&
             info == o.info;
    }
  };
  struct MarkEnd {
    bool operator==(const MarkEnd&) const = default;
  };
  std::variant<Insert, Delete, Mark, MarkEnd> v;
  bool operator==(const JsonTextOp&) const = default;
};

struct JsonTreeOp {
  struct Create {
    TreeID target;
    std::optional<TreeID> parent;           // none: the root level
    std::vector<uint8_t> fractional_index;  // the position's bytes
    bool operator==(const Create&) const = default;
  };
  struct Move {
    TreeID target;
    std::optional<TreeID> parent;
    std::vector<uint8_t> fractional_index;
    bool operator==(const Move&) const = default;
  };
  struct Delete {
    TreeID target;
    bool operator==(const Delete&) const = default;
  };
  std::variant<Create, Move, Delete> v;
  bool operator==(const JsonTreeOp&) const = default;
};

// The op of a container kind this engine does not know: its property and
// its encoded value, carried unchanged.
struct FutureOpWrapper {
  int32_t prop = 0;
  std::shared_ptr<const OwnedValue> value;  // never null
  bool operator==(const FutureOpWrapper& o) const { return prop == o.prop && *value == *o.value; }
};

struct JsonOpContent {
  std::variant<JsonListOp, JsonMovableListOp, JsonMapOp, JsonTextOp, JsonTreeOp, FutureOpWrapper> v;

  // The op counters the content spans: list and movable-list inserts their
  // values, deletes |len|, text inserts their characters, every other
  // variant 1.
  uint64_t atom_len() const;
  bool operator==(const JsonOpContent&) const = default;
};

// The default position of a tree op without "fractional_index": 0x80.
inline const std::vector<uint8_t>& default_fractional_index() {
  static const std::vector<uint8_t> kDefault{0x80};
  return kDefault;
}

// Reads the content of an op on a container of `type` from its held JSON
// value; `future` (the container's type text ended with ")") reads it as a
// FutureOpWrapper whatever the type. Errors: the message, without position.
TreeResult<JsonOpContent> read_json_op_content(ContainerType type, bool future, JsonTree content);

// Appends the content as a JSON object, "type" first, then the fields in
// the order drawn above.
void append_json_op_content(std::string& out, const JsonOpContent& content);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_OP_CONTENT_H_
