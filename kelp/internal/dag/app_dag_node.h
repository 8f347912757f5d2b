// AppDagNode: one node of the causal graph, a run of consecutive ops of one
// peer that only its first op's dependencies lead into. Nodes are shared
// handles: the graph's map, callers and iterators hold the same node, and a
// holder that must change a node others still hold copies it first.
#ifndef KELP_INTERNAL_DAG_APP_DAG_NODE_H_
#define KELP_INTERNAL_DAG_APP_DAG_NODE_H_

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/im_version_vector.h"

namespace kelp {

struct AppDagNodeInner {
  PeerID peer = 0;
  Counter cnt = 0;                    // counter of the first op
  Lamport lamport = 0;                // Lamport time of the first op; op k has lamport + k
  Frontiers deps;                     // of the first op; op k > 0 depends on (peer, cnt + k - 1)
  std::optional<ImVersionVector> vv;  // version just before the first op; set once
  bool has_succ = false;              // must not be extended at its end
  size_t len = 0;                     // ops in the node

  // cnt + len, saturating.
  Counter ctr_end() const { return saturating_add(cnt, static_cast<int64_t>(len)); }
  Counter ctr_last() const { return saturating_add(cnt, static_cast<int64_t>(len) - 1); }
  ID id_start() const { return ID{peer, cnt}; }
  // (peer, cnt + len) and (peer, cnt + len - 1), saturating.
  ID end_id() const { return ID{peer, ctr_end()}; }
  ID last_id() const { return ID{peer, ctr_last()}; }
  IdSpan id_span() const { return IdSpan(peer, cnt, ctr_end()); }
  bool contains_id(ID id) const { return id.peer == peer && id.counter >= cnt && id.counter < ctr_end(); }
  // Lamport time of the last op (wrapping).
  Lamport last_lamport() const { return lamport + static_cast<Lamport>(len) - 1; }

  // Order by last Lamport time, ties by peer ascending.
  static std::strong_ordering cmp_by_last_lamport(const AppDagNodeInner& a, const AppDagNodeInner& b) {
    if (a.last_lamport() != b.last_lamport()) return a.last_lamport() <=> b.last_lamport();
    return a.peer <=> b.peer;
  }
  static bool eq_by_last_lamport(const AppDagNodeInner& a, const AppDagNodeInner& b) {
    return a.last_lamport() == b.last_lamport() && a.peer == b.peer;
  }
};

class AppDagNode {
 public:
  explicit AppDagNode(AppDagNodeInner inner) : inner_(std::make_shared<AppDagNodeInner>(std::move(inner))) {}

  const AppDagNodeInner* operator->() const { return inner_.get(); }
  const AppDagNodeInner& operator*() const { return *inner_; }

  // A new handle on a field-by-field copy; the computed vv is shared.
  AppDagNode new_copy() const { return AppDagNode(*inner_); }
  // The node for writing: copied first when another holder shares it.
  AppDagNodeInner& make_mut() {
    if (inner_.use_count() > 1) copy_out();
    return *inner_;
  }
  // Whether two handles name one node.
  bool same(const AppDagNode& o) const { return inner_ == o.inner_; }
  // Whether this is the node's only handle.
  bool is_unique() const { return inner_.use_count() == 1; }

  // Sets the version just before the first op unless already set.
  void set_vv_once(ImVersionVector vv) const {
    if (!inner_->vv) inner_->vv = std::move(vv);
  }

  // Ops [from, to) of the node (offsets; from < to <= len) as a new node.
  AppDagNode slice(size_t from, size_t to) const;

  // Appends `node` to a list of nodes of one block, merging it into the
  // last node when it continues that node's run.
  static void push_merging(std::vector<AppDagNode>& list, AppDagNode node);

  // "AppDagNode { inner: AppDagNodeInner { peer: 1, cnt: 0, ... } }"
  std::string debug_string() const;

 private:
  // Replaces the shared node by a copy of its own.
  void copy_out();
  std::shared_ptr<AppDagNodeInner> inner_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DAG_APP_DAG_NODE_H_
