// AppDag: the causal graph of an op log. It stores nodes, each a run of
// consecutive ops of one peer, keyed by the id of the node's first op, and
// answers which run an op belongs to, what that run depends on, its Lamport
// time and the version just before it.
//
// Nodes are parsed lazily: after a snapshot load the graph knows only its
// version; a peer's nodes are read from the change store block by block,
// newest first, when an id below the parsed part is asked for. Dependency
// points into a part not yet parsed wait in `unhandled_dep_points` and split
// their node when it is parsed, so every dependency is the end of a node.
//
// Used by one thread at a time (the caller holds the op-log lock); the three
// inner mutexes are taken in the order map, unparsed_vv, dep points, and
// none is held while the change store is asked.
#ifndef KELP_INTERNAL_DAG_APP_DAG_H_
#define KELP_INTERNAL_DAG_APP_DAG_H_

#include <algorithm>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/id.h"
#include "kelp/common/word_mutex.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/change_store/store_versions.h"
#include "kelp/internal/dag/app_dag_node.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/im_version_vector.h"
#include "kelp/version/version_vector.h"

namespace kelp {

class AppDag {
 public:
  explicit AppDag(std::shared_ptr<ChangeStore> change_store);
  AppDag(const AppDag&) = delete;
  AppDag& operator=(const AppDag&) = delete;

  const Frontiers& frontiers() const { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  const Frontiers& shallow_since_frontiers() const { return shallow_since_frontiers_; }
  const Frontiers& shallow_root_frontiers_deps() const { return shallow_root_frontiers_deps_; }
  const ImVersionVector& shallow_since_vv() const { return shallow_since_vv_; }
  const std::optional<AppDagNode>& pending_txn_node() const { return pending_txn_node_; }

  // ---- Nodes and lookup ----
  // The node holding `id`, parsing the peer's blocks as far as needed.
  std::optional<AppDagNode> get_node(ID id) const;
  // Parses the node holding `id` into the map if the change store has it.
  void ensure_lazy_load_node(ID id) const;
  // Puts the nodes of one block of `peer` below its unparsed end into the map.
  void lazy_load_nodes(std::vector<AppDagNode> nodes, PeerID peer) const;
  size_t parsed_node_count() const;
  // Every node of the graph, parsed or not: the parsed ones and those a
  // full parse would add, counted from the change store's block headers
  // without putting them into the graph (splits at dependency points
  // included).
  size_t node_count() const;
  bool vv_contains_peer(PeerID peer) const { return vv_.end_of(peer) > 0; }
  bool contains_id(ID id) const { return vv_.includes_id(id); }
  // Copies of the parsed nodes in key order (diagnosis and tests).
  std::vector<AppDagNode> parsed_nodes() const;
  // Copy of the per-peer unparsed ends.
  PeerCounterMap unparsed_vv() const;

  // ---- Adding changes ----
  // The graph part of inserting a change whose dependencies are known.
  void handle_new_change(const Change& change, bool from_local) {
    handle_new_change(change, from_local, change.last_id());
  }
  // The same, `last` being change.last_id() as the caller knows it. A
  // local change whose ops grew the peer's last node has nothing to add:
  // that case is answered inline.
  void handle_new_change(const Change& change, bool from_local, ID last) {
    if (from_local && txn_in_map_) {
      // Every op of the transaction set the peer's end in the version and
      // extended the node alike: the node's end stands for the version's.
      const Counter node_end = (*txn_in_map_)->ctr_end();
      txn_in_map_ = nullptr;
      if (pending_txn_node_ || node_end != saturating_add(last.counter, 1)) local_end_mismatch(node_end, last);
      return;
    }
    add_change_node(change, from_local);
  }
  // One op recorded by the open transaction (deps: frontiers before it).
  // Inline, as every local op takes it: most grow the peer's last node.
  [[gnu::always_inline]] void update_version_on_new_local_op(const Frontiers& deps, ID start_id, Lamport start_lamport,
                                                             size_t len) {
    // The change's timestamp comes at its commit.
    head_timestamps_.reset();
    raise_latest_next_lamport(start_lamport, len);
    Counter last = saturating_add(start_id.counter, static_cast<int64_t>(len) - 1);
    vv_.insert(start_id.peer, saturating_add(last, 1));
    frontiers_.update_on_new_change(ID{start_id.peer, last}, deps);
    if (txn_in_map_) {
      const AppDagNodeInner& n = **txn_in_map_;
      if (n.peer != start_id.peer || n.ctr_end() != start_id.counter) txn_in_map_broken();
      txn_in_map_->make_mut().len += len;
      return;
    }
    if (!pending_txn_node_ && extend_last_node(deps, start_id, start_lamport, len)) return;
    extend_pending_node(deps, start_id, start_lamport, len);
  }
  // Greatest Lamport + 1 over the ids; 0 for empty frontiers. Every id must
  // have a node.
  Lamport frontiers_to_next_lamport(const Frontiers& frontiers) const;
  // The same, none when an id has no node.
  std::optional<Lamport> next_lamport_of_frontiers(const Frontiers& frontiers) const;
  // frontiers_to_next_lamport of the latest frontiers when it is known
  // without a walk over their ids.
  std::optional<Lamport> known_latest_next_lamport() const { return latest_next_lamport_; }
  // The greatest timestamp of the changes of the latest frontiers' ids (at
  // least 0), when `frontiers` are the latest ones and it is known: the op
  // log notes it once found, and changes that arrive keep it.
  std::optional<int64_t> latest_max_timestamp(const Frontiers& frontiers) const;
  // `max` found for `frontiers`, which `holders` of their changes have.
  void note_latest_max_timestamp(const Frontiers& frontiers, int64_t max, size_t holders) const;
  // The same for the latest frontiers themselves.
  void note_head_max_timestamp(int64_t max, size_t holders) const { head_timestamps_ = HeadTimestamps{max, holders}; }
  // Whether the graph's version holds every dependency of `change`.
  bool holds_all_deps(const Change& change) const;
  // Drops the open transaction's node (a transaction that ends unsaved).
  void clear_pending_txn_node() {
    pending_txn_node_.reset();
    if (txn_in_map_) txn_in_map_->make_mut().len = txn_in_map_base_len_;
    txn_in_map_ = nullptr;
  }

  // ---- Versions ----
  // The node's version just before its first op, computed without
  // recursion and kept on every node it needed.
  ImVersionVector ensure_vv_for(const AppDagNode& node) const;
  // The version just after op `id`.
  std::optional<ImVersionVector> get_vv(ID id) const;
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& frontiers) const;
  Frontiers vv_to_frontiers(const VersionVector& vv) const;
  Frontiers im_vv_to_frontiers(const ImVersionVector& vv) const;
  // visit(node) on the node of `id`, then its ancestors, greatest end
  // Lamport first (ties: greater peer), until visit returns true.
  void travel_ancestors(ID id, const std::function<bool(const AppDagNode&)>& visit) const;
  std::optional<Frontiers> find_deps_of(ID id) const;
  // The latest version against `other`; never concurrent (unknown = Less).
  std::strong_ordering cmp_with_frontiers(const Frontiers& other) const;

  // ---- Point queries ----
  std::optional<Lamport> get_lamport(ID id) const;
  // (peer, vv[peer]): the id the peer's next local op gets.
  ID get_vv_counter(PeerID peer) const { return ID{peer, vv_.end_of(peer)}; }
  std::partial_ordering cmp_ids(ID a, ID b) const;
  // none when either version is not in the graph.
  std::optional<std::partial_ordering> cmp_frontiers(const Frontiers& a, const Frontiers& b) const;

  // ---- Loading and shallow history ----
  // Starts an empty graph from an imported change-store image. A recorded
  // start of more than one op, or one that no stored change begins with,
  // is a DecodeError and leaves the graph empty.
  Result<void> init_from_shallow_root(const StoreImportInfo& info);
  bool is_on_trimmed_history(const Frontiers& frontiers) const;
  bool has_version(const Frontiers& frontiers) const;

  // Stops the program at the first inconsistency; parses everything first.
  void check_dag_correctness() const;

  // The interface shrink_frontiers walks (version/frontiers.h).
  std::optional<Lamport> lamport_of_id(ID id) const { return get_lamport(id); }
  struct WalkNode {
    PeerID peer;
    Counter cnt;
    Lamport lamport;
    int64_t len;
  };
  template <typename F>
  void walk_ancestors(ID id, F visit) const {
    travel_ancestors(id, [&](const AppDagNode& n) {
      return !visit(WalkNode{n->peer, n->cnt, n->lamport, static_cast<int64_t>(n->len)});
    });
  }

 private:
  // The nodes of the block holding `id`, or none.
  std::optional<std::vector<AppDagNode>> dag_nodes_of_block_containing(ID id) const;
  // `read` applied to the node holding `id` (as get_node finds it, without
  // copying it out), or an empty result.
  template <typename Read>
  auto read_node(ID id, Read read) const -> decltype(read(std::declval<const AppDagNode&>()));
  // Caller holds map_mu_.
  void handle_deps_break_points_locked(const Frontiers& deps, PeerID peer) const;
  template <typename Vec>
  Frontiers vv_to_frontiers_impl(const Vec& vv) const;
  // Keeps what is known of the latest frontiers as a remote change whose
  // last id is `last` joins them (before they take it).
  void note_new_head(const Change& change, ID last);
  // For the open transaction's first op: when its deps are the peer's last
  // op and that node takes it as handle_new_change would merge the change,
  // extends the node in place (the commit then has no node to add) and
  // remembers it in txn_in_map_.
  [[gnu::always_inline]] bool extend_last_node(const Frontiers& deps, ID start_id, Lamport start_lamport, size_t len) {
    auto single = deps.as_single();
    if (!single || single->peer != start_id.peer || saturating_add(single->counter, 1) != start_id.counter) {
      return false;
    }
    // A node ending where the peer's next op starts is its last one: the
    // node the last local change went into is most often it still.
    AppDagNode* node = local_tail_;
    if (node == nullptr || !takes_local_op(**node, start_id, start_lamport)) {
      node = last_node_taking(*single, start_id, start_lamport);
      if (node == nullptr) return false;
    }
    std::lock_guard<WordMutex> lock(map_mu_);
    txn_in_map_base_len_ = (*node)->len;
    node->make_mut().len += len;
    txn_in_map_ = node;
    local_tail_ = node;
    return true;
  }
  // The conditions under which handle_new_change would merge a change from
  // `start_id` at `start_lamport` into `n`.
  static bool takes_local_op(const AppDagNodeInner& n, ID start_id, Lamport start_lamport) {
    return !n.has_succ && n.peer == start_id.peer && n.ctr_end() == start_id.counter &&
           n.lamport + static_cast<Lamport>(n.len) == start_lamport;
  }
  // The peer's last node when it takes the op (looked up in the map), else
  // none.
  AppDagNode* last_node_taking(ID dep, ID start_id, Lamport start_lamport);
  // update_version_on_new_local_op past the node grown in place: the op
  // goes to pending_txn_node_.
  void extend_pending_node(const Frontiers& deps, ID start_id, Lamport start_lamport, size_t len);
  // handle_new_change past a local change grown in place.
  void add_change_node(const Change& change, bool from_local);
  [[noreturn, gnu::cold]] static void txn_in_map_broken();
  [[noreturn, gnu::cold]] static void local_end_mismatch(Counter node_end, ID last);
  // The same for ops from Lamport time `start`, `len` of them.
  void raise_latest_next_lamport(Lamport start, uint64_t len) const {
    if (!latest_next_lamport_) return;
    uint64_t end = uint64_t{start} + len;
    // Past the greatest Lamport time the per-head sum wraps: no shortcut.
    if (end > kMaxLamport) {
      latest_next_lamport_.reset();
    } else {
      latest_next_lamport_ = std::max(*latest_next_lamport_, static_cast<Lamport>(end));
    }
  }

  std::shared_ptr<ChangeStore> change_store_;
  mutable WordMutex map_mu_;
  mutable std::map<ID, AppDagNode> map_;  // by first id
  Frontiers frontiers_;
  VersionVector vv_;
  Frontiers shallow_since_frontiers_;
  Frontiers shallow_root_frontiers_deps_;
  ImVersionVector shallow_since_vv_;
  mutable WordMutex unparsed_mu_;
  mutable PeerCounterMap unparsed_vv_;  // per peer, exclusive end of the unparsed part
  mutable WordMutex dep_points_mu_;
  mutable std::set<ID> unhandled_dep_points_;
  std::optional<AppDagNode> pending_txn_node_;
  // The map node the open transaction's ops extend in place instead of
  // pending_txn_node_ (map entries are never erased, so it stays put).
  AppDagNode* txn_in_map_ = nullptr;
  size_t txn_in_map_base_len_ = 0;  // its length before the transaction
  // The node the last local change extended (checked before each use).
  AppDagNode* local_tail_ = nullptr;
  // The last committed transaction's node when nobody else held it, taken
  // again for the next one instead of a fresh allocation.
  std::optional<AppDagNode> spare_txn_node_;
  // Of the latest frontiers, kept as changes arrive so that a query over
  // them does not read every head (none: found again on the next query).
  // The next Lamport time is the greatest over all nodes, since a change's
  // Lamport time follows its dependencies (OpLog::check_change_lamport).
  struct HeadTimestamps {
    int64_t max = 0;     // at least 0
    size_t holders = 0;  // heads whose change has `max`
  };
  mutable std::optional<Lamport> latest_next_lamport_;
  mutable std::optional<HeadTimestamps> head_timestamps_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_APP_DAG_H_
