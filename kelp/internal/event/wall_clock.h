// The engine's wall clock: whole milliseconds since 1970-01-01T00:00:00 UTC.
#ifndef KELP_INTERNAL_EVENT_WALL_CLOCK_H_
#define KELP_INTERNAL_EVENT_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace kelp {

// Milliseconds of a duration since the epoch: whole seconds * 1000 plus the
// nanoseconds' whole milliseconds. A clock before the epoch reads as 0.
inline double millis_since_epoch(std::chrono::nanoseconds since_epoch) {
  if (since_epoch.count() < 0) return 0;
  int64_t secs = since_epoch.count() / 1000000000;
  int64_t nanos = since_epoch.count() % 1000000000;
  return static_cast<double>(secs) * 1000.0 + static_cast<double>(nanos / 1000000);
}

inline double system_time_millis() {
  return millis_since_epoch(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
}

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_WALL_CLOCK_H_
