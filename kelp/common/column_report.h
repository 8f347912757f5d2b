// The step between the compact record reader and the column decoder: a
// column-encoded field that does not decode is reported once on stderr,
//
//   Column Deserialize Error: {the column error's diagnostic form}\n
//
// and the record read then fails with ReaderCustom, which carries no text.
// This line is the engine's only diagnostic output.
#ifndef KELP_COMMON_COLUMN_REPORT_H_
#define KELP_COMMON_COLUMN_REPORT_H_

#include <string_view>
#include <utility>

#include "kelp/base/result.h"
#include "kelp/common/compact.h"

namespace kelp {

// Writes the report line for a column error's diagnostic form to stderr.
void report_column_decode_error(std::string_view debug_form);

// Passes decoded rows through; on a column error (any type with
// debug_string()) reports it, releases it and fails with ReaderCustom.
template <typename Rows, typename ColumnError>
CompactResult<Rows> decode_columnar_or_report(Result<Rows, ColumnError> decoded) {
  if (decoded.ok()) return std::move(decoded).value();
  report_column_decode_error(decoded.error().debug_string());
  return CompactError::ReaderCustom;
}

}  // namespace kelp

#endif  // KELP_COMMON_COLUMN_REPORT_H_
