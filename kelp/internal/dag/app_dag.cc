/*
 * Keeps the causal graph of the history as nodes, each a run of consecutive ops of one peer, in a
 * map ordered by id. A snapshot load records just the end counter of each peer; its blocks are
 * turned into nodes when a lookup first needs them, newest block first. Other peers' dependencies
 * are made to fall on the last op of a node, by cutting nodes or by remembering the point until
 * its block is parsed. The open transaction's ops stay in a separate pending node until their
 * change is added. Version and Lamport queries walk these nodes and cache what they find.
 */
#include "kelp/internal/dag/app_dag.h"

#include <algorithm>
#include <queue>
#include <string>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/change_store/block_encode.h"

namespace kelp {

namespace {

[[noreturn]] void assert_eq_failed(const std::string& what, const std::string& left, const std::string& right) {
  fatal("assertion `left == right` failed: " + what + "\n  left: " + left + "\n right: " + right);
}

// The map entry with the greatest key at or below `id`, or end().
template <typename Map>
auto floor_entry(Map& map, ID id) {
  // The entry may belong to a smaller peer or end before `id`, so a caller has to test contains_id
  // or the peer before relying on it.
  auto it = map.upper_bound(id);
  if (it == map.begin()) return map.end();
  return std::prev(it);
}

}  // namespace

AppDag::AppDag(std::shared_ptr<ChangeStore> change_store) : change_store_(std::move(change_store)) {}

// ---- Nodes and lookup ----

template <typename Read>
auto AppDag::read_node(ID id, Read read) const -> decltype(read(std::declval<const AppDagNode&>())) {
  // Parsing comes first, so that a miss in the map below means more than a block not read yet.
  ensure_lazy_load_node(id);
  {
    std::lock_guard<WordMutex> lock(map_mu_);
    auto it = floor_entry(map_, id);
    // `read` runs while map_mu_ is held and gets the stored node without a copy. It must not look
    // up nodes itself, since that takes the same lock.
    if (it != map_.end() && it->second->contains_id(id)) return read(it->second);
  }
  // The open transaction's ops are not in the map, so they are tried second. An id past the
  // pending node's end names an op that does not exist and is fatal; an id below its start falls
  // through to the empty result.
  if (pending_txn_node_ && (*pending_txn_node_)->peer == id.peer && (*pending_txn_node_)->cnt <= id.counter) {
    if (!(id.counter < (*pending_txn_node_)->ctr_end())) {
      fatal("assertion failed: node.cnt + node.len as Counter > id.counter");
    }
    return read(*pending_txn_node_);
  }
  return {};
}

std::optional<AppDagNode> AppDag::get_node(ID id) const {
  return read_node(id, [](const AppDagNode& node) { return std::optional<AppDagNode>(node); });
}

void AppDag::ensure_lazy_load_node(ID id) const {
  // Ids inside the trimmed part have no ops to load, so they return at once and the caller finds
  // nothing.
  if (!shallow_since_vv_.empty() && id.counter < shallow_since_vv_.end_of(id.peer)) return;
  for (;;) {
    Counter end;
    {
      // The lock is dropped before the block is read, because lazy_load_nodes takes map_mu_ first
      // and this lock second; holding it across the call would break that order.
      std::lock_guard<WordMutex> lock(unparsed_mu_);
      auto it = unparsed_vv_.find(id.peer);
      end = it == unparsed_vv_.end() ? 0 : it->second;
    }
    if (id.counter >= end) return;
    // Blocks are parsed from the end downwards until `id` is covered. With blocks [0, 40) and [40,
    // 100) and counter 10 wanted, the first round probes 99 and lowers the end to 40; the second
    // probes 39 and removes the entry, which reads as 0 and ends the loop.
    ID probe{id.peer, end - 1};
    auto nodes = dag_nodes_of_block_containing(probe);
    if (!nodes) fatal("unparsed vv don't match with change store. Id:" + probe.to_string());
    lazy_load_nodes(std::move(*nodes), id.peer);
  }
}

// Builds the nodes of one block without touching the map, so node_count can use it as well as the
// lazy parse. Both branches below feed the same push, so decoded and encoded blocks give nodes by
// one rule.
std::optional<std::vector<AppDagNode>> AppDag::dag_nodes_of_block_containing(ID id) const {
  ChangesBlockPtr b = change_store_->block_containing(id);
  if (!b) return std::nullopt;
  std::vector<AppDagNode> nodes;
  auto push = [&](Counter cnt, Lamport lamport, const Frontiers& deps, size_t len) {
    AppDagNodeInner n;
    n.peer = b->peer;
    n.cnt = cnt;
    n.lamport = lamport;
    n.deps = deps;
    n.len = len;
    AppDagNode::push_merging(nodes, AppDagNode(std::move(n)));
  };
  if (b->changes) {
    for (const Change& c : *b->changes) push(c.id.counter, c.lamport, c.deps, static_cast<size_t>(c.atom_len()));
    return nodes;
  }
  // Only the header is read: the changes stay encoded until asked for.
  auto h = decode_block_header(b->bytes);
  if (!h.ok()) fatal("Parse block error " + h.error().to_string());
  nodes.reserve(h->n_changes);
  for (size_t i = 0; i < h->n_changes; ++i) {
    // `counters` holds one more entry than there are changes, the last being the block's end: 0,
    // 5, 12 stands for two changes of lengths 5 and 7.
    push(h->counters[i], h->lamports[i], h->deps[i], static_cast<size_t>(h->counters[i + 1] - h->counters[i]));
  }
  return nodes;
}

// Moves one block's nodes, in counter order, from the unparsed part into the map and lowers the
// peer's unparsed end to the block's start. Locks are taken in the order map_mu_, unparsed_mu_,
// dep_points_mu_.
void AppDag::lazy_load_nodes(std::vector<AppDagNode> nodes, PeerID peer) const {
  if (nodes.empty()) fatal("assertion failed: !nodes.is_empty()");
  std::lock_guard<WordMutex> map_lock(map_mu_);
  std::vector<ID> foreign_deps;
  {
    std::lock_guard<WordMutex> unparsed_lock(unparsed_mu_);
    auto uit = unparsed_vv_.find(peer);
    if (uit == unparsed_vv_.end()) fatal("no entry found for key");
    Counter end = uit->second;
    // The block must reach the recorded end, or the ops between would be in neither the map nor
    // the unparsed part.
    if (end > nodes.back()->ctr_end()) fatal("assertion failed: end_counter <= nodes_cnt_end");
    std::lock_guard<WordMutex> points_lock(dep_points_mu_);
    Counter first_cnt = nodes.front()->cnt;
    for (AppDagNode& node : nodes) {
      if (node->cnt >= end) break;
      // Ops from `end` on are not part of the unparsed range, so they are cut off: with end 10, a
      // node covering [6, 14) keeps its first 4 ops.
      if (node->ctr_end() > end) node = node.slice(0, static_cast<size_t>(end - node->cnt));
      for (ID d : node->deps) {
        // These are handled after the inner scope, because handle_deps_break_points_locked takes
        // dep_points_mu_ itself and that lock is held here.
        if (d.peer != peer) foreign_deps.push_back(d);
      }
      auto lo = unhandled_dep_points_.lower_bound(ID{peer, node->cnt});
      auto hi = unhandled_dep_points_.lower_bound(ID{peer, node->ctr_end()});
      std::vector<size_t> offsets;
      // Each remembered point becomes the offset just after it, so that the cut leaves the point
      // as the last op of its part. For a node [10, 20) with points 12 and 19, the offsets are 3
      // and 10.
      for (auto it = lo; it != hi; ++it) offsets.push_back(static_cast<size_t>(it->counter - node->cnt + 1));
      unhandled_dep_points_.erase(lo, hi);
      if (offsets.empty()) {
        map_.insert_or_assign(node->id_start(), node);
        continue;
      }
      size_t prev = 0;
      for (size_t o : offsets) {
        AppDagNode part = node.slice(prev, o);
        // Something depends on this part's last op, so add_change_node must not extend it later.
        part.make_mut().has_succ = true;
        map_.insert_or_assign(part->id_start(), part);
        prev = o;
      }
      // What follows the last point becomes a part of its own. In the example of offsets 3 and 10
      // nothing is left, since 10 is the full length.
      if (prev < node->len) {
        AppDagNode part = node.slice(prev, node->len);
        map_.insert_or_assign(part->id_start(), part);
      }
    }
    if (first_cnt <= 0) {
      unparsed_vv_.erase(uit);
    } else {
      // Lowering the end is what makes progress in the loop of ensure_lazy_load_node; the next
      // probe lands in the block before this one.
      uit->second = first_cnt;
    }
  }
  for (ID d : foreign_deps) handle_deps_break_points_locked(Frontiers(d), peer);
}

// Makes each dependency on another peer the last op of its node, which the version and Lamport
// computations rely on. The caller holds map_mu_.
void AppDag::handle_deps_break_points_locked(const Frontiers& deps, PeerID peer) const {
  for (ID p : deps) {
    if (p.peer == peer) continue;
    auto it = floor_entry(map_, p);
    if (it != map_.end() && it->second->contains_id(p)) {
      AppDagNode& node = it->second;
      // The point already ends its node, so no cut is needed; the mark alone stops later changes
      // from growing the node past it.
      if (p.counter == node->ctr_last()) {
        if (!node->has_succ) node.make_mut().has_succ = true;
      } else {
        size_t cut = static_cast<size_t>(p.counter - node->cnt + 1);
        // The tail is taken before the length shrinks, as slicing afterwards would lose its ops.
        // For a node [5, 15) and point 9, the cut is 5, giving [5, 10) and [10, 15).
        AppDagNode tail = node.slice(cut, node->len);
        node.make_mut().len = cut;
        map_.insert_or_assign(tail->id_start(), std::move(tail));
      }
    } else {
      std::lock_guard<WordMutex> lock(dep_points_mu_);
      // No node in the map holds the point, so it is kept for lazy_load_nodes to cut at when the
      // block is parsed.
      unhandled_dep_points_.insert(p);
    }
  }
}

// Counts the map alone: unparsed blocks and the pending transaction node are left out.
size_t AppDag::parsed_node_count() const {
  std::lock_guard<WordMutex> lock(map_mu_);
  return map_.size();
}

// Works out how many nodes the map would hold after a full parse, without doing that parse: the
// parsed nodes, those of the unparsed blocks, and one more for each cut a dependency would make.
size_t AppDag::node_count() const {
  // The nodes the unparsed parts would give, from their blocks' headers,
  // newest block first as the lazy parse reads them: first id -> length.
  std::map<ID, size_t> unparsed;
  std::set<ID> points;
  {
    std::lock_guard<WordMutex> lock(dep_points_mu_);
    // These points are dependencies that found no parsed node. Being a set, it counts a point
    // shared by several nodes as one cut.
    points = unhandled_dep_points_;
  }
  for (const auto& [peer, end] : unparsed_vv()) {
    Counter start = shallow_since_vv_.end_of(peer);
    for (Counter cur = end; start < cur;) {
      ID probe{peer, cur - 1};
      auto nodes = dag_nodes_of_block_containing(probe);
      if (!nodes) fatal("unparsed vv don't match with change store. Id:" + probe.to_string());
      for (const AppDagNode& node : *nodes) {
        if (node->cnt >= cur) break;
        // The block may reach past the unparsed end, so the length is clipped to it, as
        // lazy_load_nodes does.
        unparsed.emplace(node->id_start(), static_cast<size_t>(std::min(node->ctr_end(), cur) - node->cnt));
        for (ID d : node->deps) {
          if (d.peer != peer) points.insert(d);
        }
      }
      cur = nodes->front()->cnt;
    }
  }
  std::lock_guard<WordMutex> lock(map_mu_);
  size_t count = map_.size() + unparsed.size();
  // A dependency point inside a node, not at its end, cuts it in two.
  for (ID p : points) {
    // For a node starting at 10 with 5 ops, point 12 adds one node, while point 14 is the last op
    // and adds none.
    auto parsed = floor_entry(map_, p);
    if (parsed != map_.end() && parsed->second->contains_id(p)) {
      if (p.counter != parsed->second->ctr_last()) ++count;
      continue;
    }
    auto other = floor_entry(unparsed, p);
    if (other != unparsed.end() && other->first.peer == p.peer &&
        p.counter < int64_t{other->first.counter} + static_cast<int64_t>(other->second) - 1) {
      ++count;
    }
  }
  return count;
}

// Copies the nodes in key order, so one peer's nodes come together by rising counter;
// check_dag_correctness depends on that order.
std::vector<AppDagNode> AppDag::parsed_nodes() const {
  std::lock_guard<WordMutex> lock(map_mu_);
  std::vector<AppDagNode> out;
  out.reserve(map_.size());
  for (const auto& [id, node] : map_) out.push_back(node);
  return out;
}

PeerCounterMap AppDag::unparsed_vv() const {
  std::lock_guard<WordMutex> lock(unparsed_mu_);
  return unparsed_vv_;
}

// ---- Adding changes ----

void AppDag::add_change_node(const Change& change, bool from_local) {
  // A local change has been counted in vv_ before it arrives here and just replaces the pending
  // node; a remote one moves vv_ and the frontiers here. Both then extend the peer's last node or
  // start a new one.
  PeerID peer = change.id.peer;
  size_t len = static_cast<size_t>(change.atom_len());
  if (from_local) {
    if (!pending_txn_node_) fatal("assertion failed: self.pending_txn_node.take().is_some()");
    // A node nobody else holds is kept so that the next transaction can reuse its memory. A shared
    // one is still being read elsewhere and is let go.
    if (pending_txn_node_->is_unique()) spare_txn_node_ = std::move(pending_txn_node_);
    pending_txn_node_.reset();
    Counter want = saturating_add(change.id.counter, static_cast<int64_t>(len));
    if (vv_.end_of(peer) != want) {
      assert_eq_failed("local change end", std::to_string(vv_.end_of(peer)), std::to_string(want));
    }
  } else {
    const ID last{peer, saturating_add(change.id.counter, static_cast<int64_t>(len) - 1)};
    // This has to run before the frontiers move, because it compares the change with the heads it
    // is about to replace.
    note_new_head(change, last);
    frontiers_.update_on_new_change(last, change.deps);
    if (pending_txn_node_) fatal("assertion failed: self.pending_txn_node.is_none()");
    // A remote change must start exactly where the peer's known ops end, with neither gap nor
    // overlap. With end 10 and 5 ops from counter 10, the last id is 14 and the new end 15.
    if (vv_.end_of(peer) != change.id.counter) {
      assert_eq_failed("remote change start", std::to_string(vv_.end_of(peer)), std::to_string(change.id.counter));
    }
    vv_.insert_max(peer, saturating_add(last.counter, 1));
  }

  auto single = change.deps.as_single();
  // A change that depends on just its own peer can lengthen the peer's last node, which keeps a
  // linear history in few nodes.
  if (single && single->peer == peer) {
    // The peer's last node may still be unparsed after a snapshot load.
    ensure_lazy_load_node(*single);
    std::lock_guard<WordMutex> lock(map_mu_);
    auto it = floor_entry(map_, ID{peer, kMaxCounter});
    if (it == map_.end()) fatal("called `Option::unwrap()` on a `None` value");
    AppDagNode& node = it->second;
    // When another node depends on this one's last op, growing it would put that dependency in the
    // middle, so a new node is started instead.
    if (!node->has_succ) {
      if (node->peer != peer)
        assert_eq_failed("peer id is not the same", std::to_string(node->peer), std::to_string(peer));
      if (node->ctr_end() != change.id.counter) {
        assert_eq_failed("counter is not continuous", std::to_string(node->ctr_end()),
                         std::to_string(change.id.counter));
      }
      // A node stores one Lamport time, and each op's own is found by its offset from the start,
      // so a jump inside a node could not be represented.
      if (node->lamport + static_cast<Lamport>(node->len) != change.lamport) {
        assert_eq_failed("lamport is not continuous", std::to_string(node->lamport + node->len),
                         std::to_string(change.lamport));
      }
      // A cached version vector stays right here, as it describes what lies before the node's
      // first op, and that does not change.
      AppDagNodeInner& n = node.make_mut();
      n.len = static_cast<size_t>(change.id.counter - n.cnt) + len;
      n.has_succ = false;
      return;
    }
  }
  AppDagNodeInner n;
  n.peer = peer;
  n.cnt = change.id.counter;
  n.lamport = change.lamport;
  n.deps = change.deps;
  n.len = len;
  std::lock_guard<WordMutex> lock(map_mu_);
  map_.insert_or_assign(ID{peer, n.cnt}, AppDagNode(std::move(n)));
  // The new dependencies may fall inside other peers' nodes; the map lock this needs is held from
  // above.
  handle_deps_break_points_locked(change.deps, peer);
}

// Keeps the largest timestamp among the heads, and how many heads hold it, up to date as one
// change becomes a head. When that cannot be known cheaply the record is dropped, and
// latest_max_timestamp then gives none.
void AppDag::note_new_head(const Change& change, ID last) {
  raise_latest_next_lamport(change.lamport, static_cast<uint64_t>(change.atom_len()));
  if (!head_timestamps_) return;
  HeadTimestamps& h = *head_timestamps_;
  bool known = true;
  // When every head holds the max (one head of a linear history), so does
  // each one replaced: no need to read it.
  const bool all_hold = h.holders == frontiers_.size();
  // The heads it replaces: the dependencies among them and its peer's own.
  auto drop = [&](ID head) {
    if (all_hold) {
      --h.holders;
      return;
    }
    // A head whose change cannot be read might have held the max, so the count can no longer be
    // relied on.
    Result<std::optional<ChangeInBlock>> c = change_store_->get_change(head);
    if (!c.ok() || !c->has_value()) {
      known = false;
    } else if ((*c)->change().timestamp == h.max) {
      --h.holders;
    }
  };
  change.deps.for_each([&](ID d) {
    if (known && frontiers_.contains(d)) drop(d);
  });
  // The peer's previous head is replaced even when the dependencies do not list it; the contains
  // test keeps it from being dropped twice.
  if (std::optional<Counter> own = frontiers_.get(last.peer); own && !change.deps.contains(ID{last.peer, *own})) {
    if (*own >= last.counter) known = false;
    if (known) drop(ID{last.peer, *own});
  }
  if (change.timestamp > h.max) {
    // No older head can equal a new larger max, so the count starts again at one.
    h.max = change.timestamp;
    h.holders = 1;
  } else if (change.timestamp == h.max) {
    ++h.holders;
  }
  // Every head left is below a max that none holds any more: unknown.
  if (!known || (h.holders == 0 && h.max > 0)) head_timestamps_.reset();
}

// Answers for the latest frontiers alone; none means that the caller has to compute the value,
// which note_latest_max_timestamp can then store.
std::optional<int64_t> AppDag::latest_max_timestamp(const Frontiers& frontiers) const {
  if (head_timestamps_ && frontiers == frontiers_) return head_timestamps_->max;
  return std::nullopt;
}

void AppDag::note_latest_max_timestamp(const Frontiers& frontiers, int64_t max, size_t holders) const {
  if (frontiers == frontiers_) head_timestamps_ = HeadTimestamps{max, holders};
}

void AppDag::txn_in_map_broken() {
  fatal("assertion failed: the open transaction's ops continue the node they extend");
}

void AppDag::local_end_mismatch(Counter node_end, ID last) {
  assert_eq_failed("local change end", std::to_string(node_end), std::to_string(saturating_add(last.counter, 1)));
}

// Grows the node of the open transaction. The first call sets it up from the given start; later
// calls must continue it without a gap and depend on a single op of the same peer, and then just
// add to the length.
void AppDag::extend_pending_node(const Frontiers& deps, ID start_id, Lamport start_lamport, size_t len) {
  if (pending_txn_node_) {
    auto single = deps.as_single();
    const AppDagNodeInner& n = **pending_txn_node_;
    if (!(n.peer == start_id.peer && n.ctr_end() == start_id.counter && single && single->peer == start_id.peer)) {
      fatal(
          "assertion failed: node.peer == start_id.peer && node.cnt + node.len as Counter == start_id.counter && "
          "deps.len() == 1 && deps.as_single().unwrap().peer == start_id.peer");
    }
    pending_txn_node_->make_mut().len += len;
    return;
  }
  if (spare_txn_node_) {
    pending_txn_node_ = std::move(spare_txn_node_);
    spare_txn_node_.reset();
  } else {
    pending_txn_node_ = AppDagNode(AppDagNodeInner{});
  }
  // Field by field: the spare node's deps take the copy in place.
  AppDagNodeInner& n = pending_txn_node_->make_mut();
  n.peer = start_id.peer;
  n.cnt = start_id.counter;
  n.lamport = start_lamport;
  n.deps = deps;
  // A reused node may carry the version vector of its former ops, which ensure_vv_for would return
  // as it stands.
  n.vv.reset();
  n.has_succ = false;
  n.len = len;
}

// Finds the peer's last node when takes_local_op accepts the new op for it, else null. The pointer
// leads into the map and outlives the lock taken here, so it is meant for use before the map next
// changes.
AppDagNode* AppDag::last_node_taking(ID dep, ID start_id, Lamport start_lamport) {
  // The peer's last node may still be unparsed after a snapshot load.
  ensure_lazy_load_node(dep);
  std::lock_guard<WordMutex> lock(map_mu_);
  auto it = floor_entry(map_, ID{start_id.peer, kMaxCounter});
  if (it == map_.end() || !takes_local_op(*it->second, start_id, start_lamport)) return nullptr;
  return &it->second;
}

// Gives the Lamport time for an op placed right after `frontiers`: one above the largest among its
// heads, or 0 when there are none. An id not in the graph is fatal.
Lamport AppDag::frontiers_to_next_lamport(const Frontiers& frontiers) const {
  bool latest = frontiers == frontiers_;
  if (latest && latest_next_lamport_) return *latest_next_lamport_;
  Lamport out = 0;
  for (ID id : frontiers) {
    auto node = get_node(id);
    if (!node) fatal("internal error: entered unreachable code");
    if (id.counter < (*node)->cnt) fatal("assertion failed: id.counter >= x.cnt");
    // For a node starting at counter 10 with Lamport time 30, head 14 has time 34 and the next op
    // gets 35.
    out = std::max(out, (*node)->lamport + static_cast<Lamport>(id.counter - (*node)->cnt) + 1);
  }
  // Just the latest version's answer is cached; note_new_head raises it as changes arrive, and
  // init_from_shallow_root clears it.
  if (latest) latest_next_lamport_ = out;
  return out;
}

// The same computation for ids that may be unknown: it returns none for them instead of stopping
// the program, and uses no cache.
std::optional<Lamport> AppDag::next_lamport_of_frontiers(const Frontiers& frontiers) const {
  Lamport out = 0;
  for (ID id : frontiers) {
    auto lp = get_lamport(id);
    if (!lp) return std::nullopt;
    out = std::max(out, *lp + 1);
  }
  return out;
}

// Tells whether a change can be added without a gap in its past. A change starting below the
// peer's known end passes too, so overlap is for the caller to handle.
bool AppDag::holds_all_deps(const Change& change) const {
  // The peer's own earlier ops are a dependency too, whatever deps says.
  if (vv_.end_of(change.id.peer) < change.id.counter) return false;
  for (ID d : change.deps) {
    if (!vv_.includes_id(d)) return false;
  }
  return true;
}

// ---- Versions ----

ImVersionVector AppDag::ensure_vv_for(const AppDagNode& target) const {
  // The cached vector covers what lies before the node's first op. It is built with an explicit
  // stack, as recursion over a long history could exhaust the call stack.
  if (target->vv) return *target->vv;
  std::vector<AppDagNode> stack;
  stack.reserve(4);
  stack.push_back(target);
  auto dep_node = [this](ID d) {
    auto node = get_node(d);
    if (!node) fatal("deps should be in the dag");
    return std::move(*node);
  };
  // A change concurrent with the start of a trimmed history may depend on
  // ops the history no longer holds; all of them lie inside the start
  // version, which stands in for their past.
  auto trimmed = [this](ID d) { return d.counter < shallow_since_vv_.end_of(d.peer); };
  while (!stack.empty()) {
    AppDagNode t = std::move(stack.back());
    stack.pop_back();
    // A node that several others depend on can be on the stack more than once; later copies find
    // the work done.
    if (t->vv) continue;
    // This is where the walk ends: the root of a trimmed history gets the start version. In an
    // untrimmed history both sides are empty, so a node without dependencies gets the empty
    // version.
    if (t->deps == shallow_root_frontiers_deps_) {
      t.set_vv_once(shallow_since_vv_);
      continue;
    }
    bool pushed = false;
    for (ID d : t->deps) {
      if (trimmed(d)) continue;
      AppDagNode node = dep_node(d);
      if (node->vv) continue;
      if (!pushed) {
        // The node goes back below its missing dependencies, so it is popped again once they have
        // their vectors.
        stack.push_back(t);
        pushed = true;
      }
      stack.push_back(std::move(node));
    }
    if (pushed) continue;
    ImVersionVector v;
    for (ID d : t->deps) {
      if (trimmed(d)) {
        v.merge(shallow_since_vv_);
        continue;
      }
      AppDagNode node = dep_node(d);
      v.merge(*node->vv);
      // The dependency's own vector stops before its node, so the ops up to and including the
      // dependency are added: one at counter 3 gives its peer end 4.
      v.insert_max(d.peer, saturating_add(d.counter, 1));
    }
    t.set_vv_once(std::move(v));
  }
  // The vector was set through a copy taken from the stack; copies of a node share their contents,
  // so it shows up in `target`.
  return *target->vv;
}

std::optional<ImVersionVector> AppDag::get_vv(ID id) const {
  auto node = get_node(id);
  if (!node) return std::nullopt;
  // This is a copy, so adding the id's own ops leaves the cached vector alone. For id 7 in a node
  // [5, 10), the peer's end becomes 8.
  ImVersionVector v = ensure_vv_for(*node);
  v.insert(id.peer, saturating_add(id.counter, 1));
  return v;
}

// Joins the versions of all heads, each including the head itself. An id the graph does not hold
// gives none.
std::optional<VersionVector> AppDag::frontiers_to_vv(const Frontiers& frontiers) const {
  if (frontiers == shallow_root_frontiers_deps_) return shallow_since_vv_.to_vv();
  // The latest version is known without a walk (vv moves with frontiers).
  if (frontiers == frontiers_) return vv_;
  VersionVector out;
  for (ID id : frontiers) {
    auto node = get_node(id);
    if (!node) return std::nullopt;
    out.merge_im(ensure_vv_for(*node));
    out.insert_max(id.peer, saturating_add(id.counter, 1));
  }
  return out;
}

Frontiers AppDag::vv_to_frontiers(const VersionVector& vv) const {
  Frontiers cands;
  for (const auto& [peer, end] : vv) {
    if (end <= 0) continue;
    // A peer whose last op lies in the trimmed part has no node to offer: with start 10 and end
    // 10, the last op is 9 and is skipped.
    if (end - 1 < shallow_since_vv_.end_of(peer)) continue;
    cands.push(ID{peer, end - 1});
  }
  // With no candidate left, the version has nothing beyond the trimmed start.
  if (cands.empty()) return shallow_since_frontiers_;
  // The last op of each peer is just a candidate, since one may be an ancestor of another; the
  // graph is needed to reduce them to the heads.
  auto shrunk = shrink_frontiers(cands, *this);
  if (!shrunk.ok()) fatal("called `Result::unwrap()` on an `Err` value");
  return std::move(shrunk.value());
}

Frontiers AppDag::im_vv_to_frontiers(const ImVersionVector& vv) const { return vv_to_frontiers(vv.to_vv()); }

// Visits the node holding `id` and then its ancestors, greatest last Lamport time first, so a node
// comes after those that depend on it. The walk ends early when `visit` returns true.
void AppDag::travel_ancestors(ID id, const std::function<bool(const AppDagNode&)>& visit) const {
  auto start = get_node(id);
  if (!start) fatal("called `Option::unwrap()` on a `None` value");
  auto less = [](const AppDagNode& a, const AppDagNode& b) { return AppDagNodeInner::cmp_by_last_lamport(*a, *b) < 0; };
  std::priority_queue<AppDagNode, std::vector<AppDagNode>, decltype(less)> heap(less);
  std::set<ID> queued;
  queued.insert((*start)->id_start());
  heap.push(std::move(*start));
  while (!heap.empty()) {
    AppDagNode node = heap.top();
    heap.pop();
    if (visit(node)) return;
    for (ID d : node->deps) {
      auto dn = get_node(d);
      if (!dn) continue;
      // Nodes are told apart by their first id, so one reached along several branches is queued
      // once.
      if (queued.insert((*dn)->id_start()).second) heap.push(std::move(*dn));
    }
  }
}

std::optional<Frontiers> AppDag::find_deps_of(ID id) const {
  auto node = get_node(id);
  if (!node) return std::nullopt;
  // The stored dependencies belong to the node's first op; each later op follows its predecessor.
  // In a node [5, 10), op 7 depends on op 6.
  if (id.counter == (*node)->cnt) return (*node)->deps;
  return Frontiers(ID{id.peer, id.counter - 1});
}

// Places the graph's latest version relative to `other`. One unknown op is enough for less, even
// when the graph also holds ops that `other` lacks.
std::strong_ordering AppDag::cmp_with_frontiers(const Frontiers& other) const {
  if (other.empty()) return frontiers_.empty() ? std::strong_ordering::equal : std::strong_ordering::greater;
  if (other == frontiers_) return std::strong_ordering::equal;
  for (ID id : other) {
    if (!vv_.includes_id(id)) return std::strong_ordering::less;
  }
  return std::strong_ordering::greater;
}

// ---- Point queries ----

std::optional<Lamport> AppDag::get_lamport(ID id) const {
  return read_node(id, [id](const AppDagNode& node) -> std::optional<Lamport> {
    if (node->cnt > id.counter) fatal("assertion failed: id.counter >= node.cnt");
    if (id.counter < node->ctr_end()) return node->lamport + static_cast<Lamport>(id.counter - node->cnt);
    return std::nullopt;
  });
}

std::partial_ordering AppDag::cmp_ids(ID a, ID b) const {
  // Ops of one peer are ordered by counter and need no version vectors. For different peers the
  // vectors decide, and concurrent ops come out unordered.
  if (a.peer == b.peer) return a.counter <=> b.counter;
  auto va = get_vv(a);
  auto vb = get_vv(b);
  if (!va || !vb) fatal("called `Option::unwrap()` on a `None` value");
  return va->partial_cmp(*vb);
}

// Compares two versions by their vectors; none when either names an op the graph does not hold.
std::optional<std::partial_ordering> AppDag::cmp_frontiers(const Frontiers& a, const Frontiers& b) const {
  auto va = frontiers_to_vv(a);
  auto vb = frontiers_to_vv(b);
  if (!va || !vb) return std::nullopt;
  return va->partial_compare(*vb);
}

// ---- Loading and shallow history ----

Result<void> AppDag::init_from_shallow_root(const StoreImportInfo& info) {
  // Loading is for a graph that holds nothing yet, as the assignments below replace its versions
  // outright.
  if (!vv_.empty()) fatal("assertion failed: self.vv.is_empty()");
  // The image's start comes from outside: a start the stored history
  // cannot stand on is refused before the graph takes anything.
  std::optional<Frontiers> root_deps;
  if (info.start_version) {
    const Frontiers& start = info.start_version->second;
    if (start.size() > 1) return KelpError::DecodeError("A trimmed history starts at more than one op");
    if (auto r = start.as_single()) {
      KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> start_change, change_store_->get_change(*r));
      // The start op must be the first of its change, because the root node's dependencies are
      // taken from that change.
      if (!start_change || start_change->change().id.counter != r->counter) {
        return KelpError::DecodeError("A trimmed history does not start with its start op");
      }
      root_deps = start_change->change().deps;
    }
  }
  {
    std::lock_guard<WordMutex> lock(unparsed_mu_);
    unparsed_vv_.clear();
    for (const auto& [peer, end] : info.vv) {
      // Each peer's whole range is marked unparsed, so loading reads no nodes;
      // ensure_lazy_load_node brings them in on demand.
      if (end > 0) unparsed_vv_[peer] = end;
    }
  }
  vv_ = info.vv;
  frontiers_ = info.frontiers;
  // Both caches describe the previous latest version and would give wrong answers for the one just
  // set.
  latest_next_lamport_.reset();
  head_timestamps_.reset();
  if (!info.start_version) return {};
  const auto& [start_vv, start_frontiers] = *info.start_version;
  // ensure_vv_for recognises the root node by these dependencies and gives it the start version.
  if (root_deps) shallow_root_frontiers_deps_ = std::move(*root_deps);
  shallow_since_frontiers_ = start_frontiers;
  shallow_since_vv_ = ImVersionVector::from_vv(start_vv);
  return {};
}

bool AppDag::is_on_trimmed_history(const Frontiers& f) const {
  if (shallow_since_vv_.empty()) return false;
  // The empty version lies before the trimmed start, so it cannot be reached from what is kept.
  if (f.empty()) return true;
  for (ID id : f) {
    if (id.counter < shallow_since_vv_.end_of(id.peer)) return true;
  }
  // A version that holds the root, alone or with ids concurrent to it
  // (a start taken at concurrent heads), lacks nothing of the root's past
  // that the kept history cannot give: it is reachable.
  return false;
}

// A version is available when its ids are all known and none of them lies in the trimmed part.
bool AppDag::has_version(const Frontiers& f) const {
  for (ID id : f) {
    if (!vv_.includes_id(id)) return false;
  }
  return !is_on_trimmed_history(f);
}

// ---- Consistency check ----

void AppDag::check_dag_correctness() const {
  // 1. Parse everything.
  for (const auto& [peer, end] : unparsed_vv()) {
    if (end <= 0) continue;
    Counter start = shallow_since_vv_.end_of(peer);
    for (;;) {
      Counter cur;
      {
        std::lock_guard<WordMutex> lock(unparsed_mu_);
        auto it = unparsed_vv_.find(peer);
        cur = it == unparsed_vv_.end() ? 0 : it->second;
      }
      if (!(start < cur)) break;
      // Asking for the last unparsed op loads its block and lowers the end, so the loop runs down
      // to the trimmed start.
      ensure_lazy_load_node(ID{peer, cur - 1});
    }
  }
  {
    std::lock_guard<WordMutex> lock(unparsed_mu_);
    // What is still listed lies in the trimmed part, which has no nodes to parse.
    unparsed_vv_.clear();
  }
  std::vector<AppDagNode> nodes = parsed_nodes();
  auto trimmed = [&](ID d) { return d.counter < shallow_since_vv_.end_of(d.peer); };
  auto holder = [&](ID p) -> std::optional<AppDagNode> {
    std::lock_guard<WordMutex> lock(map_mu_);
    auto it = floor_entry(map_, p);
    if (it == map_.end()) {
      // Nothing at or below a trimmed dependency is fine: that history is gone.
      if (trimmed(p)) return std::nullopt;
      fatal("called `Option::unwrap()` on a `None` value");
    }
    if (it->first != it->second->id_start()) {
      assert_eq_failed("node key", it->first.to_string(), it->second->id_start().to_string());
    }
    if (!it->second->contains_id(p)) return std::nullopt;
    return it->second;
  };
  // 2. Tiling.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const AppDagNodeInner& n = *nodes[i];
    if (i == 0 || nodes[i - 1]->peer != n.peer) {
      // A peer's first node starts at the trimmed end, or at 0 without one, and each next node
      // starts where the one before it ends.
      Counter want = shallow_since_vv_.end_of(n.peer);
      if (n.cnt != want) assert_eq_failed("first counter of a peer", std::to_string(n.cnt), std::to_string(want));
    } else if (n.cnt != nodes[i - 1]->ctr_end()) {
      fatal("assertion failed: id.counter == last_end_id.counter");
    }
  }
  // 3. Dependency points; 4. Lamport times.
  for (const AppDagNode& node : nodes) {
    bool exempt = false;
    Lamport expect = 0;
    for (ID p : node->deps) {
      // The Lamport time of a trimmed dependency is gone, so the expected value cannot be worked
      // out for this node.
      if (trimmed(p)) exempt = true;
      auto h = holder(p);
      if (!h) continue;
      if ((*h)->peer == p.peer && p != (*h)->last_id()) {
        assert_eq_failed("dependency at node end", (*h)->last_id().to_string(), p.to_string());
      }
      // The dependency was just checked to be the last op, so start plus length is the time right
      // after it: a node at 30 with 5 ops gives 35.
      expect = std::max(expect, (*h)->lamport + static_cast<Lamport>((*h)->len));
    }
    if (!exempt && expect != node->lamport) {
      assert_eq_failed("lamport", std::to_string(expect), std::to_string(node->lamport));
    }
  }
  // 5. Version vectors.
  for (const AppDagNode& node : nodes) {
    bool exempt = false;
    for (ID p : node->deps) exempt = exempt || trimmed(p);
    if (exempt) continue;
    // Compares the cached vector with one built directly from the dependencies, which would reveal
    // a cache left stale by a cut or a reuse.
    ImVersionVector got = ensure_vv_for(node);
    ImVersionVector want;
    for (ID p : node->deps) {
      auto h = get_node(p);
      if (!h) fatal("deps should be in the dag");
      want.merge(ensure_vv_for(*h));
      want.insert_max(p.peer, saturating_add(p.counter, 1));
    }
    if (!(got == want)) assert_eq_failed("node vv", got.debug_string(), want.debug_string());
  }
  // 6. Frontiers.
  std::set<ID> ends;
  {
    std::lock_guard<WordMutex> lock(map_mu_);
    // Heads are the node ends that no node depends on. With A's node ending at 4 and B's ending at
    // 2 and depending on A's op 4, just B's op 2 remains.
    for (const auto& [id, node] : map_) ends.insert(node->last_id());
    for (const auto& [id, node] : map_) {
      for (ID d : node->deps) ends.erase(d);
    }
  }
  std::vector<ID> fr = frontiers_.to_vec();
  std::set<ID> want(fr.begin(), fr.end());
  if (ends != want) {
    std::string l, r;
    for (ID id : ends) l += id.to_string() + " ";
    for (ID id : want) r += id.to_string() + " ";
    assert_eq_failed("frontiers", l, r);
  }
}

}  // namespace kelp
