// Random causal histories of map sets on one root map, with brute-force
// answers (ancestor closures by explicit walks) to check the graph against.
#ifndef TESTS_KELP_INTERNAL_OPLOG_HISTORY_FIXTURE_H_
#define TESTS_KELP_INTERNAL_OPLOG_HISTORY_FIXTURE_H_

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp::testing {

struct History {
  ContainerIdx map;
  std::vector<Change> changes;     // in an order where deps come first
  std::map<ID, size_t> change_of;  // atom -> change index
  std::map<ID, Lamport> lamport_of;

  // Every atom the version just after `id` holds.
  std::set<ID> closure(ID id) const {
    std::set<ID> seen;
    std::vector<ID> work{id};
    while (!work.empty()) {
      ID x = work.back();
      work.pop_back();
      if (!seen.insert(x).second) continue;
      const Change& c = changes[change_of.at(x)];
      if (x.counter > c.id.counter) {
        work.push_back(ID{x.peer, x.counter - 1});
      } else {
        for (ID d : c.deps) work.push_back(d);
      }
    }
    return seen;
  }
  std::set<ID> closure(const std::vector<ID>& ids) const {
    std::set<ID> all;
    for (ID id : ids) {
      auto c = closure(id);
      all.insert(c.begin(), c.end());
    }
    return all;
  }
  static VersionVector vv_of(const std::set<ID>& atoms) {
    VersionVector vv;
    for (ID a : atoms) vv.insert_max(a.peer, a.counter + 1);
    return vv;
  }
  // The atoms of `atoms` that no other atom of it depends on.
  std::set<ID> maximal(const std::set<ID>& atoms) const {
    std::set<ID> out(atoms.begin(), atoms.end());
    for (ID a : atoms) {
      for (ID b : closure(a)) {
        if (b != a) out.erase(b);
      }
    }
    return out;
  }
  std::vector<ID> atoms() const {
    std::vector<ID> out;
    for (const auto& [id, i] : change_of) out.push_back(id);
    return out;
  }
};

// `n` changes of `peers` peers (ids 1..peers), 1 to 3 map sets each. Each
// change depends on its peer's last atom and on up to two random atoms of
// other peers (often in the middle of their changes).
inline History random_history(const SharedArena& arena, std::mt19937& rng, int peers, int n) {
  History h;
  h.map = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  std::map<PeerID, Counter> next;
  std::vector<ID> all;
  const char* keys[] = {"a", "b", "c", "d"};
  for (int i = 0; i < n; ++i) {
    PeerID p = 1 + rng() % peers;
    Counter start = next[p];
    std::vector<ID> deps;
    if (start > 0) deps.push_back(ID{p, start - 1});
    int extra = static_cast<int>(rng() % 3);
    for (int k = 0; k < extra && !all.empty(); ++k) {
      ID d = all[rng() % all.size()];
      if (d.peer != p) deps.push_back(d);
    }
    Change c;
    c.id = ID{p, start};
    c.deps = Frontiers::from_ids(deps);
    Lamport lp = 0;
    for (ID d : c.deps) lp = std::max(lp, h.lamport_of.at(d) + 1);
    c.lamport = lp;
    c.timestamp = static_cast<int64_t>(i);
    int len = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < len; ++k) {
      std::optional<KelpValue> v;
      if (rng() % 5 != 0) v = KelpValue::from_i64(static_cast<int64_t>(rng() % 4));
      c.push_op(Op(start + k, h.map, MapOpContent{keys[rng() % 4], v}));
      ID a{p, start + k};
      h.change_of[a] = h.changes.size();
      h.lamport_of[a] = lp + static_cast<Lamport>(k);
      all.push_back(a);
    }
    next[p] = start + len;
    h.changes.push_back(std::move(c));
  }
  return h;
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_OPLOG_HISTORY_FIXTURE_H_
