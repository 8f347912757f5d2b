// Reading one op object of a change's "ops": an object of exactly three
// members taken by position, whatever their keys: the container id text,
// the content, the counter (i32). The container comes first because it
// chooses the content's reader: a type text that ends with ")" (any
// "Unknown(k)", and the numbered form of a known kind too) reads the
// content as a future op, the others by their kind (json_op_content.h).
#ifndef KELP_INTERNAL_JSON_SCHEMA_JSON_OP_READER_H_
#define KELP_INTERNAL_JSON_SCHEMA_JSON_OP_READER_H_

#include "kelp/internal/json_schema/json_reader.h"
#include "kelp/internal/json_schema/json_schema.h"

namespace kelp {

// The op value at the reader: an object ("invalid type: ..., expected
// struct Op" for anything else, an array included).
JsonResult<JsonOp> read_json_op(JsonReader& r);
// The op whose opening brace the reader has eaten. "invalid container id"
// for a first value that does not parse; an object of fewer than three
// members is "invalid length {n}, expected struct Op with 3 elements"; one
// of more ends in "trailing comma".
JsonResult<JsonOp> decode_json_op(JsonReader& r);

}  // namespace kelp

#endif  // KELP_INTERNAL_JSON_SCHEMA_JSON_OP_READER_H_
