/*
 * Cuts runs of ops into parts and joins adjacent runs back together. Cutting leaves the source
 * node as it was, while joining grows the list's last node, so pieces merge only when pushed in
 * counter order.
 */
#include "kelp/internal/dag/app_dag_node.h"

#include "kelp/common/debug.h"

namespace kelp {

// Other holders of the old inner node keep it unchanged.
void AppDagNode::copy_out() { inner_ = std::make_shared<AppDagNodeInner>(*inner_); }

AppDagNode AppDagNode::slice(size_t from, size_t to) const {
  if (!(from < to && to <= inner_->len)) fatal("assertion failed: from < to && to <= self.len");
  const AppDagNodeInner& n = *inner_;
  AppDagNodeInner out;
  out.peer = n.peer;
  out.cnt = saturating_add(n.cnt, static_cast<int64_t>(from));
  out.lamport = n.lamport + static_cast<Lamport>(from);
  out.len = to - from;
  // A later part depends only on the op before it: cutting cnt 10 at 2 gives cnt 12, depending on
  // counter 11.
  out.deps = from == 0 ? n.deps : Frontiers(ID{n.peer, saturating_add(n.cnt, static_cast<int64_t>(from) - 1)});
  // Version entries are exclusive ends, so the peer's own entry equals the new cnt.
  if (n.vv) out.vv = n.vv->with(n.peer, out.cnt);
  // A part cut in front of the rest ends at a dependency point of that rest.
  out.has_succ = to == n.len ? n.has_succ : true;
  return AppDagNode(std::move(out));
}

void AppDagNode::push_merging(std::vector<AppDagNode>& list, AppDagNode node) {
  if (!list.empty()) {
    const AppDagNodeInner& last = *list.back();
    auto single = node->deps.as_single();
    // A node with has_succ must keep its end, because a dependency points there.
    if (!last.has_succ && last.peer == node->peer && last.ctr_end() == node->cnt &&
        last.lamport + static_cast<Lamport>(last.len) == node->lamport && single && single->peer == node->peer) {
      if (single->counter != saturating_add(node->cnt, -1)) {
        fatal("assertion `left == right` failed: dependency of a merged node is not the end of the previous one");
      }
      AppDagNodeInner& l = list.back().make_mut();
      // The first op stays the same, so deps and lamport still hold.
      l.len += node->len;
      l.has_succ = node->has_succ;
      return;
    }
  }
  list.push_back(std::move(node));
}

std::string AppDagNode::debug_string() const {
  const AppDagNodeInner& n = *inner_;
  std::string s = "AppDagNode { inner: AppDagNodeInner { peer: " + std::to_string(n.peer) +
                  ", cnt: " + std::to_string(n.cnt) + ", lamport: " + std::to_string(n.lamport) +
                  ", deps: " + n.deps.debug_string() + ", vv: " + (n.vv ? n.vv->debug_string() : "None") +
                  ", has_succ: " + (n.has_succ ? "true" : "false") + ", len: " + std::to_string(n.len) + " } }";
  return s;
}

}  // namespace kelp
