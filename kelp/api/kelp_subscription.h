// KelpSubscription: a program's handle on one callback it registered with a
// document (container events, local updates, peer-id changes, first commits,
// pre-commit hooks). Dropping the handle or calling unsubscribe() removes the
// callback; detach() leaves it registered for as long as the document lives.
// A handle whose document is gone is inert.
//
// It carries the engine's own Subscription by declaration only; the name
// differs because the engine holds that one.
#ifndef KELP_API_KELP_SUBSCRIPTION_H_
#define KELP_API_KELP_SUBSCRIPTION_H_

#include <memory>

namespace kelp {

class Subscription;

class KelpSubscription {
 public:
  // An empty handle: unsubscribing or detaching it does nothing.
  KelpSubscription();
  KelpSubscription(KelpSubscription&&) noexcept;
  // Unsubscribes what this handle held before taking `other`'s.
  KelpSubscription& operator=(KelpSubscription&& other) noexcept;
  KelpSubscription(const KelpSubscription&) = delete;
  KelpSubscription& operator=(const KelpSubscription&) = delete;
  ~KelpSubscription();

  // Removes the callback; the handle is empty afterwards. Called from inside
  // a delivery to that callback, the removal takes effect when it ends.
  void unsubscribe();
  // Keeps the callback registered for good; the handle is empty afterwards.
  void detach();

  // For the engine's public layer: the handle over the engine's one.
  explicit KelpSubscription(Subscription sub);

 private:
  std::unique_ptr<Subscription> sub_;  // null when empty
};

}  // namespace kelp

#endif  // KELP_API_KELP_SUBSCRIPTION_H_
