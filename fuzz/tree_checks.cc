/*
 * Checks that a tree state is consistent, turns trees into text for comparison, edits them, and
 * tests that an exported document gives the same tree when loaded again. check_tree works on a
 * bare state and check_doc_tree finds that state in a document; tree_reloads runs the latter on
 * each reloaded copy before comparing values. A broken rule stops through check or broken, while a
 * tree that does not read is passed over. The sample history has three peers and includes two
 * concurrent moves that together would form a cycle.
 */
#include "fuzz/tree_checks.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "fuzz/canonical.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/state/container_state.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp::fuzz {

// Works by counting. The child lists of Root, Deleted and all nodes are walked into one set, whose
// size has to match the node count, so a node missing from its parent's list shows up.
void check_tree(const TreeState& s) {
  std::set<TreeID> listed;
  auto check_group = [&](const TreeParentId& p) {
    const ChildrenList* c = s.children_of(p);
    if (!c) return;
    std::optional<NodePosition> prev;
    c->for_each([&](const ChildEntry& e) {
      // The set is shared by all groups, so this catches a node listed under two parents as well
      // as one listed twice under the same parent.
      check(listed.insert(e.id).second, "a tree node is listed once");
      check(s.is_parent(e.id, p), "a tree node is listed under its own parent");
      // The order is strict: two siblings with equal positions fail too.
      check(!prev || *prev < e.pos, "tree siblings are in position order");
      prev = e.pos;
    });
  };
  check_group(TreeParentId::root());
  check_group(TreeParentId::deleted());
  for (TreeID t : s.nodes()) check_group(TreeParentId::node_of(t));
  check(listed.size() == s.node_count(), "every tree node is listed under its parent");
  std::vector<TreeNodeRecord> live = s.alive_node_records(), deleted = s.deleted_node_records();
  // The count above does not catch cycles. Two nodes that are each other's parent are both listed,
  // yet neither is reached from Root or Deleted, so this sum comes out two short.
  check(live.size() + deleted.size() == s.node_count(), "every tree node is reached from Root or Deleted");
  for (const TreeNodeRecord& r : live) check(s.is_node_deleted(r.id) == false, "a live tree node is not deleted");
  for (const TreeNodeRecord& r : deleted)
    check(s.is_node_deleted(r.id) == true, "a tree node below Deleted is deleted");
}

namespace {

const ContainerID& tree_id() {
  static const ContainerID id = ContainerID::new_root(InternalString("t"), ContainerType::Tree);
  return id;
}

}  // namespace

void check_doc_tree(KelpDocImpl& doc) {
  ContainerIdx idx = doc.arena().register_container(tree_id());
  doc.with_state([&](DocState& s) {
    Result<const ContainerState*> st = s.store().get_container(idx);
    // A state that is absent or does not load is no finding. One that loads under the tree's id
    // but is not a tree is.
    if (!st.ok() || *st == nullptr) return;
    auto tree = (*st)->as_tree();
    check(tree.ok(), "the tree root holds a tree state");
    check_tree(**tree);
  });
}

// Writes one line per node with its parent, position, placing op and index, which shows
// differences that the tree's value may not. Live rows come first and "--" closes each group, so a
// node that changes group changes the text; an empty tree gives two "--" lines.
std::string tree_rows(const TreeState& s) {
  std::string out;
  for (const auto& rows : {s.alive_node_records(), s.deleted_node_records()}) {
    for (const TreeNodeRecord& r : rows) {
      out += r.id.to_string() + " " + r.parent.debug_string() + " " + r.position.to_string() + " " +
             r.placed_by.debug_string() + " " + std::to_string(r.index) + "\n";
    }
    out += "--\n";
  }
  return out;
}

std::optional<std::string> tree_value(KelpDocImpl& doc) {
  Result<KelpValue> v = doc.get_tree("t").get_deep_value();
  if (!v.ok()) return std::nullopt;
  return canonical(*v);
}

// Writes as a peer already in the history, so the new ops have to continue that peer's counters.
// With an empty history, or when the first peer has the largest PeerID, the document keeps the
// peer it has.
void edit_tree_as_known_peer(KelpDocImpl& doc) {
  VersionVector vv = doc.oplog_vv();
  if (!vv.empty()) {
    PeerID first = vv.begin()->first;
    if (first != std::numeric_limits<PeerID>::max()) (void)doc.set_peer_id(first);
  }
  TreeHandler t = doc.get_tree("t");
  // The nodes are listed before the new one is created, so first, last and the middle node below
  // are older nodes. The records are not refreshed by the edits that follow.
  Result<std::vector<TreeNodeRecord>> live = t.get_nodes_under(TreeParentId::root());
  Result<TreeID> made = t.create(TreeParentId::root());
  if (live.ok() && !live->empty()) {
    const TreeNodeRecord& first = live->front();
    const TreeNodeRecord& last = live->back();
    if (made.ok()) (void)t.move_to(*made, TreeParentId::node_of(last.id), 0);
    (void)t.move_to_end(first.id, TreeParentId::root());
    // With more than two nodes, the middle index is neither the first nor the last: 3 nodes give
    // index 1 and 4 give index 2. The deletion thus does not name a node used by the other edits,
    // though it may take one along as a descendant.
    if (live->size() > 2) (void)t.delete_((*live)[live->size() / 2].id);
    Result<MapHandler> meta = t.get_meta(last.id);
    if (meta.ok()) (void)meta->insert("title", KelpValue::from_text("edited"));
  }
  doc.commit();
}

void tree_reloads(KelpDocImpl& doc, bool state_from_history) {
  std::optional<std::string> value = tree_value(doc);
  if (!value) return;
  // Prints both values before stopping, as the message alone would not show where they differ. A
  // tree that no longer reads counts as a difference.
  auto report = [&](const std::optional<std::string>& again, const char* what) {
    if (again == value) return;
    std::fprintf(stderr, "before: %s\nafter:  %s\n", value->c_str(), again ? again->c_str() : "(does not read)");
    broken(what);
  };
  auto snapshot = doc.export_(ExportMode::snapshot());
  if (snapshot.ok()) {
    auto loaded = KelpDocImpl::from_snapshot(*snapshot);
    check(loaded.ok(), "an exported snapshot loads again");
    check_doc_tree(*loaded);
    report(tree_value(*loaded), "a reloaded snapshot keeps the tree");
  }
  // A shallow document has dropped its early history, so replaying its updates into an empty
  // document cannot rebuild the tree. Callers pass false when the state need not follow from the
  // history.
  if (!state_from_history || doc.is_shallow()) return;
  auto updates = doc.export_(ExportMode::updates(VersionVector()));
  if (!updates.ok()) return;
  KelpDocImpl fresh = KelpDocImpl::new_public();
  auto imported = fresh.import(*updates);
  // History on a container kind this build keeps no state for is refused
  // from any peer.
  if (!imported.ok() && imported.error().kind() == KelpError::Kind::NotImplemented) return;
  check(imported.ok(), "an exported update imports into an empty document");
  check_doc_tree(fresh);
  report(tree_value(fresh), "the tree's whole history builds the same tree");
}

TreeHistory two_peer_tree_history() {
  KelpDocImpl a = KelpDocImpl::new_public();
  check(a.set_peer_id(1).ok(), "peer 1");
  TreeHandler ta = a.get_tree("t");
  auto n0 = ta.create(TreeParentId::root());
  auto n1 = ta.create(TreeParentId::root());
  check(n0.ok() && n1.ok(), "root nodes");
  auto n2 = ta.create(TreeParentId::node_of(*n0));
  // Index 0 puts n3 ahead of n2 under n0, so the order of the siblings differs from the order of
  // their creation.
  auto n3 = ta.create_at(TreeParentId::node_of(*n0), 0);
  check(n2.ok() && n3.ok(), "nested nodes");
  auto meta = ta.get_meta(*n2);
  check(meta.ok() && meta->insert("title", KelpValue::from_text("leaf")).ok(), "a meta map");
  a.commit();
  KelpDocImpl b = KelpDocImpl::new_public();
  check(b.set_peer_id(2).ok(), "peer 2");
  auto from_a = a.export_(ExportMode::updates(VersionVector()));
  check(from_a.ok() && b.import(*from_a).ok(), "peer 2 takes peer 1's tree");
  TreeHandler tb = b.get_tree("t");
  // Tree ids hold across documents, so ids made by peer 1 are used with peer 2's handler. The path
  // is now Root, n0, n2, n1, and n4 goes below n1.
  check(tb.move_to(*n1, TreeParentId::node_of(*n2), 0).ok(), "a move under a nested node");
  auto n4 = tb.create(TreeParentId::node_of(*n1));
  check(n4.ok() && tb.delete_(*n3).ok(), "a create and a delete");
  b.commit();
  // Concurrently, peer 1 moves n0 under n1: with peer 2's move a cycle.
  check(ta.move_to(*n0, TreeParentId::node_of(*n1), 0).ok(), "a move that meets a cycle");
  a.commit();
  // Leaves out what peer 2 already has, so this carries peer 1's late move. Peer 1 had not seen
  // peer 2's move, which is why its own was accepted locally.
  auto from_a2 = a.export_(ExportMode::updates(b.oplog_vv()));
  check(from_a2.ok() && b.import(*from_a2).ok(), "peer 2 takes the cycle");
  TreeHistory h;
  // Exported after the import above, so the snapshot's history holds both conflicting moves.
  auto snapshot = b.export_(ExportMode::snapshot());
  check(snapshot.ok(), "the snapshot exports");
  h.snapshot = std::move(snapshot).value();
  KelpDocImpl c = KelpDocImpl::new_public();
  check(c.set_peer_id(3).ok() && c.import(h.snapshot).ok(), "peer 3 loads the snapshot");
  TreeHandler tc = c.get_tree("t");
  auto n5 = tc.create_at(TreeParentId::root(), 0);
  check(n5.ok() && tc.move_to(*n2, TreeParentId::node_of(*n5), 0).ok(), "peer 3 moves a subtree");
  // n4 was created under n1, so it ends up below Deleted along with it.
  check(tc.delete_(*n1).ok(), "peer 3 deletes a node");
  auto meta5 = tc.get_meta(*n5);
  check(meta5.ok() && meta5->insert("n", KelpValue::from_i64(5)).ok(), "a meta map of peer 3");
  c.commit();
  // Peer 2's document has not changed since the snapshot, so its version marks exactly what the
  // snapshot holds. The update carries peer 3's ops alone and needs the snapshot loaded first.
  auto update = c.export_(ExportMode::updates(b.oplog_vv()));
  check(update.ok(), "peer 3's update exports");
  h.update = std::move(update).value();
  return h;
}

}  // namespace kelp::fuzz
