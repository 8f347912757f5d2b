// CommitMessage: the optional message of a commit, an immutable text shared
// by reference count between the commit options, a change and its slices.
// Null means no message; an empty text is a present, empty message.
#ifndef KELP_INTERNAL_CHANGE_COMMIT_MESSAGE_H_
#define KELP_INTERNAL_CHANGE_COMMIT_MESSAGE_H_

#include <memory>
#include <string>
#include <string_view>

namespace kelp {

using CommitMessage = std::shared_ptr<const std::string>;

// A new message holding a copy of `text` (reference count 1).
inline CommitMessage make_commit_message(std::string_view text) { return std::make_shared<const std::string>(text); }

// Both absent, or both present with equal text.
inline bool same_commit_message(const CommitMessage& a, const CommitMessage& b) {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_COMMIT_MESSAGE_H_
