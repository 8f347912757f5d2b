// Frontiers: the ids of a version's latest atoms, the ones no other atom of
// the version depends on. Changes record them as their dependencies; the op
// log keeps the document's latest ones; the key-value tables persist them
// under "fr" and "sf".
//
// Three forms, chosen by the number of ids: none, one id held inline, or a
// map peer -> counter shared by reference count, with the writes made since
// kept beside it until there are enough of them to pay for a copy of a
// shared map (the op log's frontiers of a document with many concurrent
// heads move by an id or two per change while states and calculators keep
// the versions before). At most one id per peer: where two ids of a peer
// meet, the larger counter wins.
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

  size_t size() const { return map_ ? size_ : (has_one_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // Becomes the one-id form of `id`, in place when it is not the map form.
  [[gnu::always_inline]] void set_one(ID id) {
    if (map_ || !edits_.empty()) [[unlikely]] {
      leave_many_for(id);
      return;
    }
    one_ = id;
    has_one_ = true;
    size_ = 0;
    stamp_ = 0;
  }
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
  void update_on_new_change(ID id, const Frontiers& deps) {
    // One head followed by the change: the head moves, nothing else changes.
    if (has_one_ && !map_ && deps.has_one_ && one_ == deps.one_) {
      one_ = id;
      return;
    }
    update_on_new_change_slow(id, deps);
  }

  // The ids in iteration order (unsorted for the map form).
  std::vector<ID> to_vec() const;
  // Calls f(ID) for every id, in iteration order.
  template <typename F>
  void for_each(F&& f) const {
    if (has_one_) {
      f(one_);
    } else if (map_) {
      std::shared_ptr<const Map> m = written_map();
      for (const auto& [peer, counter] : *m) f(ID{peer, counter});
    }
  }
  // The same in no defined order, without making the pending writes.
  template <typename F>
  void for_each_unordered(F&& f) const {
    if (has_one_) {
      f(one_);
    } else if (map_) {
      if (edits_.empty()) {
        for (const auto& [peer, counter] : *map_) f(ID{peer, counter});
        return;
      }
      EditIndex last(edits_);
      for (const auto& [peer, counter] : *map_) {
        if (!last.find(peer)) f(ID{peer, counter});
      }
      for (const auto& [peer, counter] : last.entries()) {
        if (counter) f(ID{peer, *counter});
      }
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
    bool operator==(const Iterator& o) const {
      if (at_end() || o.at_end()) return at_end() == o.at_end();
      return single_ == o.single_ && it_ == o.it_;
    }

   private:
    friend class Frontiers;
    bool at_end() const { return single_ == nullptr && it_ == end_; }
    const ID* single_ = nullptr;  // the one-id form, until stepped past
    PeerCounterMap::const_iterator it_{}, end_{};
    std::shared_ptr<const PeerCounterMap> keep_;  // the map walked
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
  // update_on_new_change past its one-head case.
  void update_on_new_change_slow(ID id, const Frontiers& deps);
  using Map = PeerCounterMap;
  // A write of the map form: the peer's counter set, or the peer taken out.
  struct Edit {
    PeerID peer;
    Counter counter;
    bool erase;
  };
  // Each written peer's last write (its counter, or none when taken out),
  // by peer.
  class EditIndex {
   public:
    explicit EditIndex(const std::vector<Edit>& edits);
    const std::optional<Counter>* find(PeerID peer) const;
    const std::vector<std::pair<PeerID, std::optional<Counter>>>& entries() const { return entries_; }

   private:
    std::vector<std::pair<PeerID, std::optional<Counter>>> entries_;
  };

  // set_one from the many form, out of the line of the one-id case.
  [[gnu::noinline]] void leave_many_for(ID id);
  // Appends a write, making the pending ones on the map once they are many.
  void write(Edit e);
  // The map with the pending writes made.
  std::shared_ptr<const Map> written_map() const;
  // Moves back to the inline forms when the map holds fewer than two ids.
  void normalize();

  ID one_{};
  bool has_one_ = false;
  // The many form (two or more ids): the map, never written while shared,
  // and the writes since, in order (made on a copy of the map they give
  // what making each on the map would have, entry order included).
  std::shared_ptr<Map> map_;
  std::vector<Edit> edits_;
  size_t size_ = 0;  // ids after the writes
  // The write that made map_ and edits_ what they are (0: none counted):
  // frontiers with one stamp and one map hold the same writes.
  uint64_t stamp_ = 0;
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
