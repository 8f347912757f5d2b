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

}  // namespace ko

#endif  // KO_DB_FS_ERROR_H_
