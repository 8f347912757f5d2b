// KelpChangeSummary: what a program sees of one change of a document's
// history, without its ops: the lookup of a change by id and the pre-commit
// hooks give it. The public form of the engine's ChangeSummary.
#ifndef KELP_API_KELP_CHANGE_SUMMARY_H_
#define KELP_API_KELP_CHANGE_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kelp/common/id.h"
#include "kelp/version/frontiers.h"

namespace kelp {

struct KelpChangeSummary {
  ID id;  // peer and counter of the change's first op
  Lamport lamport = 0;
  int64_t timestamp = 0;               // seconds since the Unix epoch
  std::optional<std::string> message;  // the commit message; none when the change has none
  Frontiers deps;                      // the versions the change was made on
  size_t len = 0;                      // op units the change covers
};

}  // namespace kelp

#endif  // KELP_API_KELP_CHANGE_SUMMARY_H_
