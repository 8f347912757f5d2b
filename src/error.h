// AppError: the application's error value, a chain of messages from the
// outermost context to the innermost cause. The entry prints the chain as
// "error:" then one "caused by:" line per cause.
#ifndef KO_ERROR_H_
#define KO_ERROR_H_

#include <string>
#include <utility>
#include <vector>

#include "kelp/base/result.h"

namespace ko {

class AppError {
 public:
  // A new error with no cause.
  explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

  // A lower-level error taken over unchanged: its own message, then its causes.
  static AppError from_chain(std::vector<std::string> chain) {
    AppError e;
    e.chain_ = std::move(chain);
    if (e.chain_.empty()) e.chain_.emplace_back();
    return e;
  }

  // Context in front of this error: one new outermost element.
  AppError context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  AppError context(std::string message) const& {
    AppError copy = *this;
    return std::move(copy).context(std::move(message));
  }

  const std::string& message() const { return chain_.front(); }
  // Outermost first; element 0 is the error itself.
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  AppError() = default;
  std::vector<std::string> chain_;
};

template <typename T>
using AppResult = kelp::Result<T, AppError>;

// Adds context to the error of a failed result, passing success through.
template <typename T>
AppResult<T> with_context(AppResult<T> r, std::string message) {
  if (r.ok()) return r;
  return std::move(r).error().context(std::move(message));
}

}  // namespace ko

#endif  // KO_ERROR_H_
