/*
 * Builds the whole report line in memory first, so it reaches stderr in one write and flush.
 */
#include "kelp/common/column_report.h"

#include <cstdio>
#include <string>

namespace kelp {

void report_column_decode_error(std::string_view debug_form) {
  std::string line = "Column Deserialize Error: ";
  line.append(debug_form);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelp
