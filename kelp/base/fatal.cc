/*
 * Writes the message to stderr by its length, since a string_view need not end in a null, then
 * flushes and aborts.
 */
#include "kelp/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kelp {

void fatal(std::string_view msg, std::source_location where) {
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fprintf(stderr, "\n  at %s:%u in %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelp
