// ColumnarError: the column codec's error. The variant order is fixed: the
// conversion into the engine's error depends on it.
#ifndef KELP_COLUMNAR_COLUMNAR_ERROR_H_
#define KELP_COLUMNAR_COLUMNAR_ERROR_H_

#include <cstdint>
#include <string>

#include "kelp/common/compact.h"
#include "kelp/common/error.h"

namespace kelp {

struct ColumnarError {
  enum Kind : uint8_t {
    SerializeError = 0,       // payload: `compact`
    ColumnarEncodeError = 1,  // payload: `text`
    ColumnarDecodeError = 2,  // payload: `text`
    RleEncodeError = 3,       // payload: `text`
    RleDecodeError = 4,       // payload: `text`
    InvalidStrategy = 5,      // payload: `strategy`
    IOError = 6,              // payload: `text` (the system's message)
    OverflowError = 7,
    Unknown = 8,
  };
  Kind kind = Unknown;
  CompactError compact = CompactError::UnexpectedEnd;
  uint8_t strategy = 0;
  std::string text;

  static ColumnarError serialize(CompactError e) {
    ColumnarError r;
    r.kind = SerializeError;
    r.compact = e;
    return r;
  }
  static ColumnarError with_text(Kind k, std::string t) {
    ColumnarError r;
    r.kind = k;
    r.text = std::move(t);
    return r;
  }
  static ColumnarError rle_decode(std::string t) { return with_text(RleDecodeError, std::move(t)); }
  static ColumnarError rle_encode(std::string t) { return with_text(RleEncodeError, std::move(t)); }

  // The display text ("`Invalid count` during rle decoding").
  std::string to_string() const;
  // The diagnostic form: variant name, then the payload in parentheses
  // (RleDecodeError("Invalid count"), SerializeError(UnexpectedEnd)).
  std::string debug_string() const;

  // Whether the engine reports this error as a decode error carrying
  // "Failed to decode Columnar: {}" (otherwise as an unknown error).
  bool is_decode_error() const {
    return kind == ColumnarDecodeError || kind == RleEncodeError || kind == RleDecodeError || kind == OverflowError;
  }
};

// The engine's error for this one: ColumnarDecodeError, RleEncodeError,
// RleDecodeError and OverflowError become DecodeError "Failed to decode
// Columnar: {display}", the others Unknown(display).
KelpError to_kelp_error(const ColumnarError& e);

// Writes "Column Deserialize Error: {debug form}\n" to standard error: the
// engine's one diagnostic line, written once per column that fails to decode.
void report_column_error(const ColumnarError& e);
// report_column_error, then ReaderCustom: how a column that fails to decode
// fails the record reading it.
CompactError reported_column_error(const ColumnarError& e);

}  // namespace kelp

#endif  // KELP_COLUMNAR_COLUMNAR_ERROR_H_
