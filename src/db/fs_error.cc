#include "src/db/fs_error.h"

#include <cstring>
#include <string>

namespace ko {

AppError os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return AppError(std::string(text) + " (os error " + std::to_string(err) + ")");
}

AppError os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return AppError(ec.message());
}

AppError not_regular_file_error() { return AppError("not a regular file"); }

}  // namespace ko
