// CommitOptions: what a document's commit takes and hands on to the next
// transaction: the origin label, the timestamp, the message, and whether the
// next transaction begins at once. Only the message is shared between
// copies; the origin follows the rules of InternalString.
#ifndef KELP_INTERNAL_CHANGE_COMMIT_OPTIONS_H_
#define KELP_INTERNAL_CHANGE_COMMIT_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kelp/common/internal_string.h"
#include "kelp/internal/change/commit_message.h"

namespace kelp {

struct CommitOptions {
  std::optional<InternalString> origin;
  std::optional<int64_t> timestamp;
  CommitMessage commit_msg;    // null when absent
  bool begin_next_txn = true;  // the committing document begins the next transaction

  // The options a commit builds from its finished transaction: an empty
  // origin counts as none; message and timestamp when present.
  static CommitOptions from_finished_txn(std::string_view origin, const CommitMessage& msg,
                                         std::optional<int64_t> timestamp) {
    CommitOptions o;
    if (!origin.empty()) o.origin = InternalString(origin);
    if (msg) o = std::move(o).with_message(*msg);
    o.timestamp = timestamp;
    return o;
  }

  // A new shared message holding a copy of `text`; the old one loses its
  // reference. An empty text gives a present, empty message.
  CommitOptions with_message(std::string_view text) && {
    CommitMessage next = make_commit_message(text);
    commit_msg = std::move(next);
    return std::move(*this);
  }
  // The origin becomes the interned form of `text`.
  CommitOptions with_origin(std::string_view text) && {
    InternalString next(text);
    origin = std::move(next);
    return std::move(*this);
  }
  CommitOptions with_timestamp(int64_t ts) && {
    timestamp = ts;
    return std::move(*this);
  }
  // With a text the origin is replaced; without one it is removed.
  void replace_origin(std::optional<std::string_view> text) {
    if (text) {
      InternalString next(*text);
      origin = std::move(next);
    } else {
      origin.reset();
    }
  }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_COMMIT_OPTIONS_H_
