// Frontiers: the ids of a version's latest atoms, the ones no other atom of
// the version depends on. Changes record them as their dependencies; the op
// log keeps the document's latest ones; the key-value tables persist them
// under "fr" and "sf".
//
// Three forms, chosen by the number of ids: none, one id held inline, or a
// map peer -> counter shared by reference count (copied before a write when
// shared). At most one id per peer: where two ids of a peer meet, the larger
// counter wins.
//
// Compact encoding (ids sorted by peer, then counter, so equal frontiers
// always give equal bytes):
//
//   count    uleb128
//   per id:  peer uleb128 u64, counter zigzag32 uleb128
//
//   []                 -> 00
//   [5@1]              -> 01 01 0A
//   [3@2, 7@1]         -> 02 01 0E 02 06
#ifndef KELP_VERSION_FRONTIERS_H_
#define KELP_VERSION_FRONTIERS_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/version/im_version_vector.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(ID id) : one_(id), has_one_(true) {}
  Frontiers(std::initializer_list<ID> ids) { *this = from_ids(std::vector<ID>(ids)); }

  // Empty, one id, or the map form; a repeated peer keeps its larger
  // counter, and ids all of one peer give the one-id form.
  static Frontiers from_ids(std::vector<ID> ids);

  size_t size() const { return map_ ? map_->size() : (has_one_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // The id of the one-id form.
  std::optional<ID> as_single() const { return has_one_ ? std::optional<ID>(one_) : std::nullopt; }
  // The counter held for a peer.
  std::optional<Counter> get(PeerID peer) const;

  // Adds an id; a present peer keeps the larger counter.
  void push(ID id);
  // Removes exactly that id (peer and counter), if present.
  void remove(ID id);
  // True when exactly that id is present.
  bool contains(ID id) const;
  // push() of every id of other; an empty self shares other's map.
  void merge_max(const Frontiers& other);
  // After appending a change whose last atom is `id` and whose dependencies
  // are `deps`.
  void update_on_new_change(ID id, const Frontiers& deps);

  // The ids in iteration order (unsorted for the map form).
  std::vector<ID> to_vec() const;
  // Calls f(ID) for every id.
  template <typename F>
  void for_each(F&& f) const {
    if (has_one_) {
      f(one_);
    } else if (map_) {
      for (const auto& [peer, counter] : *map_) f(ID{peer, counter});
    }
  }

  // Forward iteration over the ids: `for (ID id : frontiers)`.
  class Iterator {
   public:
    using value_type = ID;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    ID operator*() const { return single_ ? *single_ : ID{it_->first, it_->second}; }
    Iterator& operator++() {
      if (single_) {
        single_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return single_ == o.single_ && it_ == o.it_; }

   private:
    friend class Frontiers;
    const ID* single_ = nullptr;  // the one-id form, until stepped past
    PeerCounterMap::const_iterator it_{};
  };
  Iterator begin() const;
  Iterator end() const;

  // Same ids, whatever the form's history.
  bool operator==(const Frontiers& o) const;

  std::vector<uint8_t> encode() const;
  void encode_to(std::vector<uint8_t>& out) const;
  // DecodeError "Decode Frontiers error" on short or malformed input.
  static Result<Frontiers> decode(std::span<const uint8_t> bytes);

  // "Frontiers([5@1, 3@2])"
  std::string debug_string() const;

 private:
  using Map = PeerCounterMap;
  // The map, copied first when another holder shares it.
  Map& unique_map();
  // Moves back to the inline forms when the map holds fewer than two ids.
  void normalize();

  ID one_{};
  bool has_one_ = false;
  std::shared_ptr<Map> map_;  // set only in the many form (two or more ids)
};

// Whether two lists hold the same ids regardless of order; repeated ids count.
bool same_ids(std::vector<ID> a, std::vector<ID> b);

// ---- Frontiers and the causal graph ----
//
// The op log's causal graph implements what these two need:
//
//   std::optional<Lamport> lamport_of_id(ID id) const;
//       the Lamport time of the atom, or none when the graph lacks it.
//   void walk_ancestors(ID id, F visit) const;
//       calls visit(node) for the node that holds id, then for its ancestors
//       in descending order of their last Lamport time, each node once, until
//       visit returns false. A node exposes `peer`, `cnt`, `lamport` and `len`.
//   const Frontiers& frontiers() const;  the latest frontiers
//   const ImVersionVector& vv() const;   the latest version vector
//   std::optional<ImVersionVector> deps_vv_of(ID id) const;
//       the version just before the node that holds id, none when absent.

// The smallest frontiers with the same past as last_ids; fails with the first
// id the graph does not know.
template <typename Graph>
Result<Frontiers, ID> shrink_frontiers(const Frontiers& last_ids, const Graph& graph) {
  if (last_ids.size() <= 1) return last_ids;
  struct Cand {
    ID id;
    Lamport lamport;
  };
  std::vector<Cand> list;
  list.reserve(last_ids.size());
  for (const ID& id : last_ids.to_vec()) {
    std::optional<Lamport> lp = graph.lamport_of_id(id);
    if (!lp) return id;
    list.push_back(Cand{id, *lp});
  }
  std::stable_sort(list.begin(), list.end(), [](const Cand& a, const Cand& b) { return a.lamport < b.lamport; });
  std::vector<ID> kept;
  for (size_t i = list.size(); i-- > 0;) {
    const Cand& cand = list[i];
    bool in_past = false;
    for (const ID& stayed : kept) {
      graph.walk_ancestors(stayed, [&](const auto& node) {
        if (node.peer == cand.id.peer && node.cnt <= cand.id.counter &&
            static_cast<int64_t>(cand.id.counter) < static_cast<int64_t>(node.cnt) + node.len) {
          in_past = true;
          return false;
        }
        int64_t last_lamport = static_cast<int64_t>(node.lamport) + node.len - 1;
        return last_lamport >= static_cast<int64_t>(cand.lamport);
      });
      if (in_past) break;
    }
    if (!in_past) kept.push_back(cand.id);
  }
  return Frontiers::from_ids(std::move(kept));
}

// The version vector of everything the frontiers include; none when one of
// their ids is not in the graph.
template <typename Graph>
std::optional<VersionVector> frontiers_to_vv(const Frontiers& frontiers, const Graph& graph) {
  if (frontiers == graph.frontiers()) return graph.vv().to_vv();
  VersionVector out;
  bool missing = false;
  frontiers.for_each([&](ID id) {
    if (missing) return;
    auto deps = graph.deps_vv_of(id);
    if (!deps) {
      missing = true;
      return;
    }
    out.merge_im(*deps);
    out.include_id(id);
  });
  if (missing) return std::nullopt;
  return out;
}

}  // namespace kelp

#endif  // KELP_VERSION_FRONTIERS_H_
