// Timestamps: UTC time as text "%Y-%m-%dT%H:%M:%SZ" (20 characters, no
// fraction of a second). Stored and compared as text: byte order is time
// order.
#ifndef KO_DB_TIMESTAMP_H_
#define KO_DB_TIMESTAMP_H_

#include <cstdint>
#include <string>

namespace ko {

// The current UTC time.
std::string now_timestamp();

// The UTC time `seconds` after the Unix epoch.
std::string format_timestamp(int64_t seconds);

}  // namespace ko

#endif  // KO_DB_TIMESTAMP_H_
