// Platform errors as application errors: the system's text for an error
// number, in the form "No such file or directory (os error 2)".
#ifndef KO_DB_FS_ERROR_H_
#define KO_DB_FS_ERROR_H_

#include <system_error>

#include "src/error.h"

namespace ko {

// The error for the errno value `err`.
AppError os_error(int err);
// The error for a std::error_code of the system category (or its message
// for other categories).
AppError os_error(const std::error_code& ec);
// "not a regular file": a FIFO or a device where the store wants a file
// (never opened to wait on it, never read without end).
AppError not_regular_file_error();

}  // namespace ko

#endif  // KO_DB_FS_ERROR_H_
