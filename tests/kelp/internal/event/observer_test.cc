/*
 * Drives an observer over a small container tree and checks which callbacks run, in what order and
 * with how many diffs. The fixture registers the tree in an arena shared with the observer, builds
 * events with empty map diffs for chosen containers, and hands out callbacks that append to one
 * log. Some callbacks emit again from inside themselves, and the log order then shows whether the
 * new event was queued or delivered at once.
 */
#include "kelp/internal/event/observer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelp {
namespace {

// root R with child C (grandchild G) and child S; an unrelated root B.
struct Fixture {
  SharedArena arena;
  ContainerID r = ContainerID::new_root("r", ContainerType::Map);
  ContainerID b = ContainerID::new_root("b", ContainerType::Map);
  ContainerID c = ContainerID::new_normal(ID{1, 0}, ContainerType::Map);
  ContainerID g = ContainerID::new_normal(ID{1, 1}, ContainerType::Map);
  ContainerID s = ContainerID::new_normal(ID{1, 2}, ContainerType::Map);
  // Has to stay below `arena`: members are initialised in declaration order, and the observer is
  // built from it.
  Observer obs{arena};
  std::vector<std::string> log;

  Fixture() {
    // Child first, then parent. These links are what routing climbs, since an id such as C's does
    // not name its parent. B gets no parent and so never reaches R.
    arena.set_parent(arena.register_container(c), arena.register_container(r));
    arena.set_parent(arena.register_container(g), arena.register_container(c));
    arena.set_parent(arena.register_container(s), arena.register_container(r));
    arena.register_container(b);
  }

  DocEvent event(std::vector<ContainerID> ids, const std::string& origin) {
    DocEvent e;
    for (const ContainerID& id : ids) {
      e.container_diffs.push_back(TargetDiff{id, {}, Diff(ResolvedMapDelta{}), arena.register_container(id)});
    }
    e.origin = origin;
    return e;
  }

  // A callback that logs "<name>:<origin>:<n diffs>" and then runs `then`.
  EventCallback logger(const std::string& name, std::function<void(const ObserverEvent&)> then = nullptr) {
    // Captures `this`, so the fixture must neither move nor die while a callback is subscribed.
    // The line is logged before `then` runs, so a callback's own entry precedes those of the
    // events it raises.
    return std::make_shared<std::function<void(const ObserverEvent&)>>([this, name, then](const ObserverEvent& e) {
      log.push_back(name + ":" + std::string(e.doc_event->origin.as_str()) + ":" + std::to_string(e.diffs.size()));
      if (then) then(e);
    });
  }
};

TEST(ObserverTest, RoutesToAncestorsAndRoot) {
  Fixture f;
  std::optional<ContainerID> target;
  Subscription sr = f.obs.subscribe(f.r, f.logger("r", [&](const ObserverEvent& e) { target = e.target; }));
  Subscription sa = f.obs.subscribe_all(f.logger("all"));
  // G and S both lie below R, so R is called once with two diffs, not once per container. The
  // callback for all containers comes last.
  f.obs.emit(f.event({f.g, f.s}, "e1"));
  // C sits between G and R without subscribers and receives nothing.
  EXPECT_EQ(f.log, (std::vector<std::string>{"r:e1:2", "all:e1:2"}));
  // The target is the container subscribed to, not the one that changed.
  EXPECT_EQ(target, f.r);
}

TEST(ObserverTest, NoSubscriberCallsNothing) {
  Fixture f;
  f.obs.emit(f.event({f.g}, "e1"));
  EXPECT_TRUE(f.log.empty());
}

TEST(ObserverTest, EventsRaisedByCallbacks) {
  struct Case {
    const char* name;
    bool from_root;        // raise from the root callback instead of R's
    bool touch_unrelated;  // the raised event touches B instead of R
    std::vector<std::string> want;
  };
  // While R's callback runs, R is taken, so an e2 that also needs R waits until e1 has reached
  // "all". An e2 on B needs only the root callback, which is still free, so it is delivered inside
  // R's callback and "all" sees e2 before e1. When the root callback itself raises, it is needed
  // again for any event, so e2 waits.
  const Case cases[] = {
      {"same container is queued", false, false, {"r:e1:1", "all:e1:1", "r:e2:1", "all:e2:1"}},
      {"unrelated container is nested", false, true, {"r:e1:1", "all:e2:1", "all:e1:1"}},
      {"root callback always queues", true, true, {"r:e1:1", "all:e1:1", "all:e2:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bool raised = false;
    auto raise = [&](const ObserverEvent&) {
      // Where e2 comes back to the same callback, it would raise yet another event without this
      // guard, and the emit would not end.
      if (raised) return;
      raised = true;
      f.obs.emit(f.event({c.touch_unrelated ? f.b : f.c}, "e2"));
    };
    Subscription sr = f.obs.subscribe(f.r, c.from_root ? f.logger("r") : f.logger("r", raise));
    Subscription sa = f.obs.subscribe_all(c.from_root ? f.logger("all", raise) : f.logger("all"));
    f.obs.emit(f.event({f.c}, "e1"));
    EXPECT_EQ(f.log, c.want);
  }
}

TEST(ObserverTest, QueuedEventsKeepTheirOrder) {
  Fixture f;
  bool raised = false;
  Subscription sr = f.obs.subscribe(f.r, f.logger("r", [&](const ObserverEvent&) {
    if (raised) return;
    raised = true;
    // Both events are raised while R is busy; they leave the queue in the order they were emitted.
    f.obs.emit(f.event({f.c}, "e2"));
    f.obs.emit(f.event({f.s}, "e3"));
  }));
  f.obs.emit(f.event({f.c}, "e1"));
  EXPECT_EQ(f.log, (std::vector<std::string>{"r:e1:1", "r:e2:1", "r:e3:1"}));
}

TEST(ObserverTest, UnknownContainerIsRegisteredOnSubscribe) {
  Fixture f;
  ContainerID fresh = ContainerID::new_root("later", ContainerType::Map);
  // The lookup alone does not register the id; subscribing does, which lets a client subscribe
  // before the container exists.
  EXPECT_FALSE(f.arena.id_to_idx(fresh).has_value());
  Subscription s = f.obs.subscribe(fresh, f.logger("later"));
  EXPECT_TRUE(f.arena.id_to_idx(fresh).has_value());
  f.obs.emit(f.event({fresh}, "e1"));
  EXPECT_EQ(f.log, (std::vector<std::string>{"later:e1:1"}));
  // After release() the second emit adds nothing, so the log keeps its one line.
  s.release();
  f.obs.emit(f.event({fresh}, "e2"));
  EXPECT_EQ(f.log.size(), 1u);
}

}  // namespace
}  // namespace kelp
