// Pre-commit hooks of the public layer: KelpPreCommitPayload is what a hook
// (KelpDoc::subscribe_pre_commit) receives for each local change just before
// it is stored, and KelpChangeModifier how it replaces the change's message
// and timestamp. All hooks of one commit share one modifier; a later hook's
// setting replaces an earlier one's, and settings made after the commit
// finished change nothing.
#ifndef KELP_API_KELP_PRE_COMMIT_H_
#define KELP_API_KELP_PRE_COMMIT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelp/api/kelp_change_summary.h"

namespace kelp {

class ChangeModifier;

class KelpChangeModifier {
 public:
  // Each returns this modifier, so calls chain.
  const KelpChangeModifier& set_message(std::string_view message) const;
  // Seconds since the Unix epoch; replaces whatever the commit computed.
  const KelpChangeModifier& set_timestamp(int64_t timestamp) const;
  // The clock's time in whole seconds, halves up.
  const KelpChangeModifier& set_timestamp_now() const;

  // For the engine's public layer: the handle over the commit's modifier.
  explicit KelpChangeModifier(std::shared_ptr<ChangeModifier> m);

 private:
  std::shared_ptr<ChangeModifier> m_;
};

struct KelpPreCommitPayload {
  KelpChangeSummary change_meta;  // the change about to be stored
  std::string origin;             // the committing transaction's origin; may be empty
  KelpChangeModifier modifier;
};

}  // namespace kelp

#endif  // KELP_API_KELP_PRE_COMMIT_H_
