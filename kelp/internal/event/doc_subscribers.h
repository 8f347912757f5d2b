// The document's four notification kinds besides its events, each a
// subscriber set with a single key: the bytes of each local commit, a new
// peer id, a change about to be committed, and a peer's first commit.
// Callbacks receive the payload by reference and answer whether they stay.
#ifndef KELP_INTERNAL_EVENT_DOC_SUBSCRIBERS_H_
#define KELP_INTERNAL_EVENT_DOC_SUBSCRIBERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/internal/utils/subscription/subscriber_set.h"

namespace kelp {

// What pre-commit callbacks may change in the change being committed;
// shared by all of them for one commit. Later writers win.
class ChangeModifier {
 public:
  void set_message(std::string msg) {
    std::lock_guard<std::mutex> g(mu_);
    message_ = std::move(msg);
  }
  void set_timestamp(int64_t ts) {
    std::lock_guard<std::mutex> g(mu_);
    timestamp_ = ts;
  }
  // Writes what was set into `change`; the rest stays.
  void apply(Change& change) const {
    std::lock_guard<std::mutex> g(mu_);
    if (message_) change.commit_msg = make_commit_message(*message_);
    if (timestamp_) change.timestamp = *timestamp_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> message_;
  std::optional<int64_t> timestamp_;
};

// The pre-commit payload. The summary of the change is added by the
// document, which owns its form.
struct CommitNotice {
  std::string origin;
  std::shared_ptr<ChangeModifier> modifier;
};

// The first-commit payload: the document's peer id.
struct NewPeerNotice {
  PeerID peer = 0;
};

template <typename Payload>
using DocSubscriberSet = SubscriberSet<UnitKey, std::function<bool(const Payload&)>, Payload>;

using LocalUpdateSubscribers = DocSubscriberSet<std::vector<uint8_t>>;
using PeerIdSubscribers = DocSubscriberSet<ID>;
using PreCommitSubscribers = DocSubscriberSet<CommitNotice>;
using FirstCommitSubscribers = DocSubscriberSet<NewPeerNotice>;

}  // namespace kelp

#endif  // KELP_INTERNAL_EVENT_DOC_SUBSCRIBERS_H_
