/*
 * Owns at most one engine subscription and decides whether its callback is removed or kept when
 * the handle lets go.
 */
#include "kelp/api/kelp_subscription.h"

#include <utility>

#include "kelp/internal/utils/subscription/subscription.h"

namespace kelp {

KelpSubscription::KelpSubscription() = default;

KelpSubscription::KelpSubscription(Subscription sub) : sub_(std::make_unique<Subscription>(std::move(sub))) {}

KelpSubscription::KelpSubscription(KelpSubscription&&) noexcept = default;

KelpSubscription& KelpSubscription::operator=(KelpSubscription&& other) noexcept {
  // Without this check, self-assignment would unsubscribe the callback it should keep.
  if (this != &other) {
    unsubscribe();
    sub_ = std::move(other.sub_);
  }
  return *this;
}

KelpSubscription::~KelpSubscription() { unsubscribe(); }

void KelpSubscription::unsubscribe() {
  if (sub_) sub_->release();
  sub_.reset();
}

void KelpSubscription::detach() {
  // forget() must precede reset(), which destroys the Subscription.
  if (sub_) std::move(*sub_).forget();
  sub_.reset();
}

}  // namespace kelp
