// Subscription: a caller's handle on one registered callback. Releasing the
// handle removes the callback; forget() leaves it registered for good. The
// handle knows nothing of the set it came from: it only reaches a one-shot
// unsubscribe action through a weak link to a shared action cell, whose one
// strong link (the inner link) lives in the subscriber's entry. So the action
// runs at most once, and a handle whose subscriber is gone is inert.
#ifndef KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIPTION_H_
#define KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIPTION_H_

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kelp {

// The cell shared by a handle (weakly) and a subscriber entry (strongly).
struct SubscriptionCell {
  std::mutex mu;
  std::function<void()> action;  // empty once taken

  // Takes the action out under the lock; empty when already spent.
  std::function<void()> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(action, nullptr);
  }
};

// The strong link kept in a subscriber's entry. Dropping it discards the
// action without running it.
class SubscriptionInnerLink {
 public:
  SubscriptionInnerLink() = default;
  explicit SubscriptionInnerLink(std::shared_ptr<SubscriptionCell> cell) : cell_(std::move(cell)) {}
  SubscriptionInnerLink(SubscriptionInnerLink&&) noexcept = default;
  SubscriptionInnerLink& operator=(SubscriptionInnerLink&& o) noexcept {
    if (this != &o) {
      discard();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  SubscriptionInnerLink(const SubscriptionInnerLink&) = delete;
  SubscriptionInnerLink& operator=(const SubscriptionInnerLink&) = delete;
  ~SubscriptionInnerLink() { discard(); }

 private:
  void discard() {
    if (cell_) {
      // Freed outside the cell lock: the action's captures may be anything.
      std::function<void()> dropped = cell_->take();
      cell_.reset();
    }
  }
  std::shared_ptr<SubscriptionCell> cell_;
};

class Subscription {
 public:
  // An empty handle: releasing or forgetting it does nothing.
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(); }

  // Makes the cell around `action`: the handle for the caller and the inner
  // link for the subscriber's entry.
  static std::pair<Subscription, SubscriptionInnerLink> make(std::function<void()> action) {
    auto cell = std::make_shared<SubscriptionCell>();
    cell->action = std::move(action);
    Subscription s;
    s.cell_ = cell;
    return {std::move(s), SubscriptionInnerLink(std::move(cell))};
  }

  // Runs the unsubscribe action, if the subscriber still exists; the handle
  // is empty afterwards. The action runs outside the cell's lock.
  void release() {
    if (std::shared_ptr<SubscriptionCell> cell = cell_.lock()) {
      std::function<void()> action = cell->take();
      if (action) action();
    }
    cell_.reset();
  }

  // Keeps the subscriber registered for good: the action is discarded.
  void forget() && {
    if (std::shared_ptr<SubscriptionCell> cell = cell_.lock()) {
      std::function<void()> dropped = cell->take();
    }
    cell_.reset();
  }

  // "Subscription"
  static const char* debug_string() { return "Subscription"; }

 private:
  std::weak_ptr<SubscriptionCell> cell_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_UTILS_SUBSCRIPTION_SUBSCRIPTION_H_
