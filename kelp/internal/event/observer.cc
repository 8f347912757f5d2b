/*
 * Matches an event's diffs to subscriptions and runs the callbacks. emit hands the event to
 * deliver_one, which climbs from each diff's container through its ancestors to collect the
 * watched ones, then either delivers to them or parks the event in queue_. After a delivery, emit
 * drains that queue through the same function, so events deferred during callbacks come after the
 * one being delivered.
 */
#include "kelp/internal/event/observer.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

Subscription Observer::subscribe(const ContainerID& id, EventCallback callback) {
  ContainerIdx idx = arena_.register_container(id);
  auto [sub, activate] = subscribers_.insert(Key(idx), std::move(callback));
  std::move(activate)();
  return std::move(sub);
}

Subscription Observer::subscribe_all(EventCallback callback) {
  auto [sub, activate] = subscribers_.insert(Key(), std::move(callback));
  std::move(activate)();
  return std::move(sub);
}

bool Observer::deliver_one(DocEvent& event) {
  // Watched containers in first-seen order, each with its diffs.
  std::vector<std::pair<ContainerIdx, std::vector<const TargetDiff*>>> routes;
  std::unordered_map<ContainerIdx, size_t, ContainerIdxHash> route_of;
  for (const TargetDiff& d : event.container_diffs) {
    std::optional<ContainerIdx> at = d.idx;
    while (at) {
      if (subscribers_.contains_key(Key(*at))) {
        auto [it, fresh] = route_of.emplace(*at, routes.size());
        if (fresh) routes.emplace_back(*at, std::vector<const TargetDiff*>());
        auto& list = routes[it->second].second;
        if (list.empty() || list.back() != &d) list.push_back(&d);
      }
      at = arena_.get_parent(*at);
    }
  }

  // Decided before any callback runs, so an event is queued whole or delivered whole; checking key
  // by key during delivery could defer it half delivered.
  bool busy = subscribers_.is_emitting_on_current_thread(Key());
  for (const auto& r : routes) busy = busy || subscribers_.is_emitting_on_current_thread(Key(r.first));
  if (busy) {
    std::lock_guard<std::mutex> g(queue_mu_);
    queue_.push_back(std::move(event));
    return false;
  }

  auto call = [](const ObserverEvent& e) {
    return [&e](EventCallback& cb) {
      (*cb)(e);
      return true;
    };
  };
  for (auto& [idx, diffs] : routes) {
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    if (!id) fatal("called `Option::unwrap()` on a `None` value");
    // The ObserverEvent holds pointers into `event`, which therefore must not be moved until the
    // last retain returns.
    ObserverEvent e{std::move(id), std::move(diffs), &event};
    if (!subscribers_.retain(Key(idx), call(e)).ok()) {
      fatal("called `Result::unwrap()` on an `Err` value: CannotEmitEventDueToRecursiveCall");
    }
  }
  ObserverEvent all{std::nullopt, {}, &event};
  all.diffs.reserve(event.container_diffs.size());
  for (const TargetDiff& d : event.container_diffs) all.diffs.push_back(&d);
  if (!subscribers_.retain(Key(), call(all)).ok()) {
    fatal("called `Result::unwrap()` on an `Err` value: CannotEmitEventDueToRecursiveCall");
  }
  return true;
}

void Observer::emit(DocEvent event) {
  if (!deliver_one(event)) return;
  // A drain nested in a callback may meet events whose keys this thread
  // still delivers further out; once a whole round of the queue is deferred
  // it stops, and the outer emission drains them.
  size_t stalled = 0;
  while (true) {
    DocEvent next;
    {
      // The lock ends with this block because deliver_one takes queue_mu_ again when it defers.
      std::lock_guard<std::mutex> g(queue_mu_);
      // With two events queued and both deferred in turn, stalled reaches 2 against a size of 2
      // and the drain returns, leaving both queued.
      if (queue_.empty() || stalled >= queue_.size()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (deliver_one(next)) {
      stalled = 0;
    } else {
      ++stalled;
    }
  }
}

}  // namespace kelp
