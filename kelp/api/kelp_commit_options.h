// KelpCommitOptions: what the next commit of a document is stamped with,
// for KelpDoc::set_next_commit_options. The public form of the engine's
// CommitOptions; each absent field leaves the change without it.
#ifndef KELP_API_KELP_COMMIT_OPTIONS_H_
#define KELP_API_KELP_COMMIT_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kelp {

struct KelpCommitOptions {
  std::optional<std::string> origin;      // the origin label of the change's events
  std::optional<int64_t> timestamp;       // seconds since the Unix epoch
  std::optional<std::string> commit_msg;  // the change's message
};

}  // namespace kelp

#endif  // KELP_API_KELP_COMMIT_OPTIONS_H_
