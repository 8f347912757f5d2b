// The two JSON forms of values inside op contents.
//
// General values (map, list, movable-list and style values) are KelpValues
// in their JSON form: null, booleans, numbers (an integer reads as I64, one
// above the largest I64 as the nearest Double, anything with a fraction or
// an exponent as a Double), strings ("🌿:" and a container id text is a
// Container; "Invalid container id" when the rest does not parse), arrays as
// Lists, objects as Maps (a key given twice keeps its later value). A Binary
// is written as an array of numbers and so reads back as a List.
//
// The value form carries the encoded value of an op on a container of an
// unknown kind (an OwnedValue) as two members among the content's own:
//
//   "value_type"  the kind: its name, or its index as an integer
//   "value"       its payload (absent or null for the unit kinds)
//
//   index  name             payload
//    0-2   null true false  none
//    3     i64              integer, signed 64-bit
//    4     f64              any number
//    5     str              string
//    6     binary           array of integers 0-255
//    7     container_idx    integer, 0 to 2^64 - 1
//    8-9   delete_once, delete_seq   none
//   10     delta_int        integer, signed 32-bit
//   11     kelp_value       a general value
//   12     mark_start       {len u32, key text, value, info u8}
//   13     tree_move        {target_idx, is_parent_null bool, parent_idx, position}
//   14     raw_tree_move    {subject_peer_idx, subject_cnt i32, is_parent_null,
//                            parent_peer_idx, parent_cnt i32, position_idx}
//   15     list_move        {from, from_idx, lamport}           (object only)
//   16     list_set         {peer_idx, lamport u32, value}      (object only)
//    0     Unknown          {kind u8, data: array of 0-255}   (object only)
//
// The first three records may also be arrays of their fields in order;
// unnamed index fields are unsigned 64-bit. "Unknown" is a kind that later
// encodings may define, kept with its number and bytes. Any failure to read
// a value form is "data did not match any variant of untagged enum
// OwnedValue".
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_VALUE_FORM_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_VALUE_FORM_H_

#include <string>
#include <utility>
#include <vector>

#include "kelp/common/value.h"
#include "kelp/internal/encoding/value.h"
#include "kelp/internal/json_schema/json_tree_read.h"

namespace kelp {

// A general value, as drawn above.
TreeResult<KelpValue> kelp_value_from_tree(const JsonTree& t);

// The value form held in `members` (other members are ignored): tried as
// one of the seventeen known kinds, then as the future kind.
TreeResult<OwnedValue> owned_value_from_members(const std::vector<std::pair<std::string, JsonTree>>& members);

// Appends `"value_type":...,"value":...` (no braces; "value" left out for
// the unit kinds).
void append_owned_value_members(std::string& out, const OwnedValue& v);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_VALUE_FORM_H_
