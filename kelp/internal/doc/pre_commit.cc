/*
 * Turns the system clock's time into a change timestamp, from nanoseconds through whole
 * milliseconds to seconds.
 */
#include "kelp/internal/doc/pre_commit.h"

#include <chrono>
#include <cmath>

#include "kelp/common/debug.h"

namespace kelp {

int64_t pre_commit_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("called `Result::unwrap()` on an `Err` value");
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6;
  int64_t whole = std::isnan(ms) ? 0 : ms >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(ms);
  // The millisecond's fraction is already cut, so 1499.9 ms counts as 1499 and gives 1, while 1500
  // gives 2.
  return (whole + 500) / 1000;
}

}  // namespace kelp
