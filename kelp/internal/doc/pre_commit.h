// Pre-commit hooks: callbacks that see every local change just before it
// enters the op log and may replace its message and timestamp through the
// one ChangeModifier all hooks of a commit share (later hooks win).
#ifndef KELP_INTERNAL_DOC_PRE_COMMIT_H_
#define KELP_INTERNAL_DOC_PRE_COMMIT_H_

#include <functional>
#include <memory>
#include <string>

#include "kelp/internal/change/change_summary.h"
#include "kelp/internal/event/doc_subscribers.h"

namespace kelp {

// What a pre-commit hook receives.
struct PreCommitPayload {
  ChangeSummary change_meta;  // the change about to be stored
  std::string origin;         // the committing transaction's origin; may be empty
  std::shared_ptr<ChangeModifier> modifier;
};

using PreCommitCallback = std::function<bool(const PreCommitPayload&)>;
using PreCommitSubs = DocSubscriberSet<PreCommitPayload>;

// The clock's time in whole seconds, halves up (a clock before the epoch is
// fatal): what ChangeModifier::set_timestamp_now stores.
int64_t pre_commit_now_seconds();
// Sets the modifier's timestamp to now.
inline void set_timestamp_now(ChangeModifier& m) { m.set_timestamp(pre_commit_now_seconds()); }

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_PRE_COMMIT_H_
