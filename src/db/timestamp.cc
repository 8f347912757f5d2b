/*
 * Formats Unix seconds as UTC text; the current time is cut to whole seconds and passes through
 * the same formatter, so both are spelled alike.
 */
#include "src/db/timestamp.h"

#include <chrono>
#include <ctime>

namespace ko {

std::string format_timestamp(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string now_timestamp() {
  using namespace std::chrono;
  return format_timestamp(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace ko
