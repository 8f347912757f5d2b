/*
 * Reads the system clock in whole milliseconds and does the age and skew arithmetic of the
 * awareness stores, saturating where a signed subtraction or addition would overflow.
 */
#include "kelp/awareness/awareness_clock.h"

#include <cmath>
#include <limits>

#include "kelp/base/fatal.h"

namespace kelp {

int64_t awareness_millis(std::chrono::nanoseconds since_epoch) {
  if (since_epoch.count() < 0) fatal("system time before the Unix epoch");
  int64_t secs = since_epoch.count() / 1'000'000'000;
  int64_t millis = since_epoch.count() % 1'000'000'000 / 1'000'000;
  double ms = static_cast<double>(secs) * 1000.0 + static_cast<double>(millis);
  if (std::isnan(ms)) return 0;
  // The literal rounds up to 2^63 as a double, the first value the cast below could not hold.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

int64_t awareness_now() {
  return awareness_millis(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
}

bool awareness_expired(int64_t now, int64_t timestamp, int64_t timeout) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, timestamp, &age)) {
    // Only a timestamp far beyond now makes the age too negative to hold.
    age = timestamp > now ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The test is strict: with a timeout of 30000, a record aged exactly 30000 is still live and one
  // aged 30001 is expired.
  return age > timeout;
}

int64_t clamp_remote_timestamp(int64_t timestamp, int64_t now) {
  int64_t latest = 0;
  if (__builtin_add_overflow(now, kAwarenessMaxSkew, &latest)) latest = std::numeric_limits<int64_t>::max();
  return timestamp < latest ? timestamp : latest;
}

}  // namespace kelp
