// The clock and the expiry rule of the two awareness stores: "now" is the
// wall clock in whole milliseconds since the Unix epoch, and a record is
// expired once it is more than the store's timeout old.
#ifndef KELP_AWARENESS_AWARENESS_CLOCK_H_
#define KELP_AWARENESS_AWARENESS_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelp {

// Where a store reads "now"; tests hand in their own.
using AwarenessClock = std::function<int64_t()>;

// Milliseconds of `since_epoch` (whole seconds * 1000 plus the fraction's
// whole milliseconds) through a double, saturated at the int64 maximum.
// A time before the epoch is a fatal stop.
int64_t awareness_millis(std::chrono::nanoseconds since_epoch);
// awareness_millis of the system clock.
int64_t awareness_now();

// now - timestamp > timeout, the difference saturated so that no timestamp,
// however far in the past, wraps into the future.
bool awareness_expired(int64_t now, int64_t timestamp, int64_t timeout);

// How far ahead of the local clock a received timestamp may be. A sender's
// clock may run ahead a little; a timestamp far in the future would keep its
// record alive for as long, so it is clamped to now plus this.
inline constexpr int64_t kAwarenessMaxSkew = 10'000;
// min(timestamp, now + kAwarenessMaxSkew), the sum saturated.
int64_t clamp_remote_timestamp(int64_t timestamp, int64_t now);

}  // namespace kelp

#endif  // KELP_AWARENESS_AWARENESS_CLOCK_H_
