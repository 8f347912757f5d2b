// What an update of a text to a new content by a diff may do
// (TextUpdateOptions), and how the sequence diff under it ended
// (SequenceDiffResult): done, or stopped by its time limit.
#ifndef KELP_COMMON_TEXT_UPDATE_H_
#define KELP_COMMON_TEXT_UPDATE_H_

#include <cstdint>
#include <optional>

namespace kelp {

struct TextUpdateOptions {
  std::optional<double> timeout;  // milliseconds; none: no limit
  bool refined = false;           // allow the exhaustive search on small inputs
};

enum class SequenceDiffResult : uint8_t { Ok, Timeout };

}  // namespace kelp

#endif  // KELP_COMMON_TEXT_UPDATE_H_
