/*
 * Creates, moves, deletes and queries the nodes of a tree whose siblings are ordered by fractional
 * index keys. On an attached handle an edit becomes a TreeOp with event items: a callback given to
 * apply_local_op checks the edit against the state, chooses the key and fills in both. If the key
 * cannot be settled there, the callback returns false and the ops are recorded afterwards through
 * record. A detached handle edits its metas, parents and child lists in place under the record's
 * mutex, and import_from_detached later replays them as creations with new ids.
 */
#include "kelp/internal/handler/tree_handler.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/common/error.h"
#include "kelp/internal/handler/detached_state.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/state/container_state.h"

namespace kelp {

namespace {

KelpError tree_error(KelpTreeError e) { return KelpError::TreeError(e); }

// Runs `f(const TreeState*)` under the state lock (nullptr: an empty tree).
// A decoded state is found at once (a read between edits, as every edit
// leaves it decoded).
template <typename F>
auto read_tree(const BasicHandler& b, F&& f) {
  return b.with_state([&](DocState& s) {
    if (const ContainerState* st = s.store().decoded_state(b.container_idx)) {
      // A handle of this class names a tree container, so a state of another type is a broken
      // invariant and ends the program instead of returning an error.
      Result<const TreeState*, std::string> tree = st->as_tree();
      if (!tree.ok()) fatal("called `Option::unwrap()` on a `None` value");
      return std::forward<F>(f)(*tree);
    }
    return std::forward<F>(f)(b.state_in<TreeState, &ContainerState::as_tree>(s));
  });
}

// Runs `f(TreeState&)` on the tree's state for change under the state lock
// (or on the state `held` has, when the caller holds it).
// Error: a stored record that does not decode.
template <typename F>
auto change_tree(const BasicHandler& b, F&& f, const HeldLocks& held = {})
    -> Result<std::invoke_result_t<F, TreeState&, DocState&>> {
  using R = Result<std::invoke_result_t<F, TreeState&, DocState&>>;
  return b.with_state(held, [&](DocState& s) -> R {
    // Makes an empty state when the container has none, so even a question asked through
    // change_tree can leave a state behind. read_tree passes nullptr in that case.
    Result<ContainerState*> st = s.store().get_or_create_mut(b.container_idx);
    if (!st.ok()) return std::move(st).error();
    Result<TreeState*, std::string> tree = (*st)->as_tree();
    if (!tree.ok()) fatal("called `Option::unwrap()` on a `None` value");
    // A callback returning void has no value to wrap in the Result, so it needs its own branch
    // with an empty success.
    if constexpr (std::is_void_v<std::invoke_result_t<F, TreeState&, DocState&>>) {
      f(**tree, s);
      return {};
    } else {
      return f(**tree, s);
    }
  });
}

// A parent as the local tree keeps it: none for the root level.
std::optional<TreeID> local_parent(const TreeParentId& p) { return p.as_tree_id(); }

TreeParentId from_local(const std::optional<TreeID>& p) { return TreeParentId::from_tree_id(p); }

bool is_deleted_parent(const TreeState* t, const TreeParentId& p) {
  if (p.kind == TreeParentId::Deleted) return true;
  if (!p.is_node() || !t) return false;
  // A node the state does not know answers false here, not true. Callers that must tell an unknown
  // parent from a live one also ask contains().
  std::optional<bool> d = t->is_node_deleted(p.node);
  return d && *d;
}

// The event items a peer importing `op` (placed at `idlp`) would see, read
// from the state before it, appended to `out`. `old_index`: the target's
// index before a move inside one parent took its entry out. `landing`: the
// index the node takes when the caller knows it (a key generated between
// two neighbours), which spares the search by position.
void items_before(const TreeState* t, const TreeOp& op, IdLp idlp, std::optional<uint64_t> old_index,
                  std::optional<uint64_t> landing, EventHint::Tree::Items& out) {
  // A delete op carries no parent, so it is treated as a move under the deleted root. That makes
  // now_live false below and leads to a Delete item if the node was visible.
  const TreeParentId parent =
      op.kind == TreeOp::Delete ? TreeParentId::deleted() : TreeParentId::from_tree_id(op.parent);
  const TreeNodeEntry* e = t ? t->entry(op.target) : nullptr;
  const bool some_deleted = t && t->has_deleted();
  // The node's ancestry is looked at only when the state has deleted nodes at all. Dereferencing
  // the answer relies on the target having an entry, which e has just shown.
  const bool was_live = e && !(some_deleted && *t->is_node_deleted(op.target));
  const TreeParentId old_parent = e ? e->parent : TreeParentId::unexist();
  std::optional<uint64_t> from = old_index;
  // The caller's old_index goes first because the target may already be out of its sibling list,
  // where this lookup could no longer find it.
  if (!from && was_live) from = t->get_index_by_tree_id(op.target);
  // The node will be visible under the root, or under a parent node that is known and not deleted.
  // Without a state only the root qualifies.
  const bool now_live = parent.kind == TreeParentId::Root || (parent.is_node() && t && t->contains(parent.node) &&
                                                              !(some_deleted && is_deleted_parent(t, parent)));
  if (now_live) {
    uint64_t index = 0;
    if (landing) {
      index = *landing;
    } else if (t) {
      NodePosition np{op.position, idlp};
      index = t->index_for_position(parent, np).value_or(0);
      // Still listed there (a move inside one parent that keeps its entry):
      // it leaves its old place first.
      const ChildrenList* c = e && e->parent == parent ? t->children_of(parent) : nullptr;
      // With siblings a, b, c and a moving between b and c, the search counts a and b and gives 2.
      // Since a itself leaves, the index the event needs is 1. Nothing is subtracted when the
      // entry was already taken out or when it sorts after the new place.
      if (c) {
        NodePosition listed = TreeState::listed_position(*e);
        if (c->index_of(listed, op.target) && listed < np) --index;
      }
    }
    if (was_live) {
      out.push_back(
          TreeDiffItem{op.target, TreeDiffItem::Move{parent, index, op.position, old_parent, from.value_or(0)}});
    } else {
      out.push_back(TreeDiffItem{op.target, TreeDiffItem::Create{parent, index, op.position}});
      // A known node that was not visible is coming back from deletion. Its descendants become
      // visible with it, so they are announced as creations after it. A node that is hidden both
      // before and after the op yields no item.
      if (t && e) {
        std::vector<TreeDiffItem> subtree;
        t->subtree_creates(op.target, subtree);
        for (TreeDiffItem& item : subtree) out.push_back(std::move(item));
      }
    }
  } else if (was_live) {
    out.push_back(TreeDiffItem{op.target, TreeDiffItem::Delete{old_parent, from.value_or(0)}});
  }
}

// The tree's state for an edit, under the state lock: the decode error of
// its stored record first; nullptr, with none made, when it has no state.
Result<TreeState*> tree_for_edit(DocState& s, ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerState * st, s.store().get_container_mut(idx));
  // No state is not an error here: the null pointer lets the caller refuse the edit without
  // leaving an empty state behind.
  if (st == nullptr) return static_cast<TreeState*>(nullptr);
  Result<TreeState*, std::string> tree = st->as_tree();
  if (!tree.ok()) fatal("called `Option::unwrap()` on a `None` value");
  return *tree;
}

// The same, made empty when there is none.
Result<TreeState*> tree_for_create(DocState& s, ContainerIdx idx) {
  KELP_ASSIGN_OR_RETURN(ContainerState * st, s.store().get_or_create_mut(idx));
  Result<TreeState*, std::string> tree = st->as_tree();
  if (!tree.ok()) fatal("called `Option::unwrap()` on a `None` value");
  return *tree;
}

// What the transaction refuses an edit of a deleted container with, asked
// before the edit changes the state.
Result<void> refuse_deleted(DocState& s, const BasicHandler& b) {
  if (s.is_deleted(b.container_idx)) return KelpError::ContainerDeleted(b.id);
  return {};
}

// The plain local create or move, checked and keyed in one pass
// (TreeState::quick_place); none for a deleted container, which the
// general road refuses after drawing its key.
std::optional<TreeState::QuickPlace> quick_place(DocState& s, const BasicHandler& b, TreeState& t, TreeID target,
                                                 const TreeParentId& parent, uint64_t index, bool create) {
  // The deletion test comes before the tree is asked, so a deleted container leaves here with
  // nothing changed.
  if (s.is_deleted(b.container_idx)) return std::nullopt;
  return t.quick_place(target, parent, index, create);
}

// The id the transaction's next op takes.
IdFull next_id(const Transaction& txn) { return IdFull{txn.peer(), txn.next_lamport(), txn.next_counter()}; }

// An op to record whose position the state fills in, with its event hint.
struct PendingOp {
  // Moving content onward moves the shared pointer, not the TreeOp, so this pointer still reaches
  // the op from inside the callback and can fill in its position, as long as the new holder of
  // content keeps it.
  TreeOp* op;  // the content's, which owns it
  RawOpContent content;
  EventHint hint;

  explicit PendingOp(TreeOp o) : PendingOp(std::make_shared<TreeOp>(std::move(o))) {}
  PendingOp(TreeOp::Kind kind, TreeID target, const TreeParentId& parent) : PendingOp(TreeOp{}) {
    op->kind = kind;
    op->target = target;
    op->parent = parent.as_tree_id();
  }
  EventHint::Tree::Items& items() { return std::get<EventHint::Tree>(hint.v).items; }

 private:
  // Members are initialized in declaration order, so op must stay declared before content: o.get()
  // has to be read before o is moved from.
  explicit PendingOp(std::shared_ptr<TreeOp> o)
      : op(o.get()), content(TreeOpContent{std::move(o)}), hint{EventHint::Tree{}} {}
};

TreeOp placing_op(TreeOp::Kind kind, TreeID target, const TreeParentId& parent, const FractionalIndex& position) {
  TreeOp op;
  op.kind = kind;
  op.target = target;
  op.parent = parent.as_tree_id();
  op.position = position;
  return op;
}

}  // namespace

// ---- Edits ----

Result<TreeID> TreeHandler::create(const TreeParentId& parent) const {
  if (parent.kind == TreeParentId::Deleted || parent.kind == TreeParentId::Unexist) {
    return tree_error(KelpTreeError::InvalidParent());
  }
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) {
      // The current child count is the index one past the last child, so the node is appended. A
      // parent with no recorded children counts as 0.
      return create_with_txn(txn, parent, children_num(parent).value_or(0), PositionPolicy::DefaultPosition);
    });
  }
  return create_at(parent, children_num(parent).value_or(0));
}

Result<TreeID> TreeHandler::create_at(const TreeParentId& parent, uint64_t index) const {
  if (parent.kind == TreeParentId::Unexist) return tree_error(KelpTreeError::InvalidParent());
  if (const BasicHandler* b = basic()) {
    // The creation decodes the container under the hold that records it:
    // the slot, the op log and the state taken in one acquisition.
    return b->with_txn_held([&](Transaction& txn, OpLog& oplog, DocState& state) {
      return create_with_txn(txn, parent, index, PositionPolicy::RequireEnabled, HeldLocks{&oplog, &state});
    });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  DetachedTree& t = st.value;
  std::optional<TreeID> p = local_parent(parent);
  // The parent and index are checked before the counter is advanced, so a refused creation uses up
  // no id and leaves the maps as they were.
  if (parent.is_node() && !t.node_metas.count(parent.node)) {
    return tree_error(KelpTreeError::TreeNodeParentNotFound(parent.node));
  }
  auto list = t.child_lists.find(p);
  uint64_t len = list == t.child_lists.end() ? 0 : list->second.size();
  if (index > len) return tree_error(KelpTreeError::IndexOutOfBound(len, index));
  // A local id combines the fixed peer kMaxPeer with a running counter. It holds inside this
  // detached tree only: importing gives the node a new id from the transaction.
  TreeID id{kMaxPeer, t.counter++};
  t.node_metas.emplace(id, MapHandler::new_detached());
  t.node_parents.emplace(id, p);
  // Creates the parent's list on its first child. An index equal to the length appends; the check
  // above has ruled out anything larger.
  std::vector<TreeID>& kids = t.child_lists[p];
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(index), id);
  return id;
}

// Ends in one of three ways. The quick road or a key with a known index is recorded inside the
// callback; a single key without an index is recorded by create_with_position after it; re-spaced
// siblings take one create and then a move for each of the others.
Result<TreeID> TreeHandler::create_with_txn(Transaction& txn, const TreeParentId& parent, uint64_t index,
                                            PositionPolicy policy, const HeldLocks& held) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  // The node's id is the id of the op that creates it, so that op must be the next one the
  // transaction records. Recording anything else in between would break the match.
  TreeID target{txn.peer(), txn.next_counter()};
  // The position and, when it lands at a known index, the event items come
  // from the hold of the locks that records the op.
  PendingOp p(TreeOp::Create, target, parent);
  PositionGenResult gen;
  bool quick = false;
  // Returning true lets the op be recorded with the position and items filled in here. Returning
  // false records nothing, and the code after apply_local_op finishes the work from gen.
  auto place = [&](DocState& ds) -> Result<bool> {
    KELP_ASSIGN_OR_RETURN(TreeState * t, tree_for_create(ds, b->container_idx));
    if (std::optional<TreeState::QuickPlace> q = quick_place(ds, *b, *t, target, parent, index, true)) {
      t->place_quick(*q, target, parent, next_id(txn));
      // The op gets a copy of the key first, because the event item on the next line moves it out
      // of q.
      p.op->position = q->position;
      p.items().emplace_back(target, TreeDiffItem::Create{parent, q->landing, std::move(q->position)});
      quick = true;
      return true;
    }
    gen = t->position_for_index(target, parent, index, policy);
    if (std::holds_alternative<PositionGenResult::Refused>(gen.v)) {
      return tree_error(KelpTreeError::FractionalIndexNotEnabled());
    }
    auto* one = std::get_if<PositionGenResult::Single>(&gen.v);
    if (!one || !one->index) return false;
    // The key may be moved out since a result that has an index is not used again: after the
    // callback only one->index is read before returning.
    p.op->position = std::move(one->position);
    KELP_TRY(refuse_deleted(ds, *b));
    // The items describe the change as seen from the state before it, so they must be worked out
    // before place_local_ahead alters the tree. The deletion check stands earlier still, so that a
    // refusal finds the state unchanged.
    items_before(t, *p.op, IdLp{txn.peer(), txn.next_lamport()}, std::nullopt, one->index, p.items());
    KELP_TRY(t->place_local_ahead(*p.op, next_id(txn), *one->index, std::nullopt));
    return true;
  };
  KELP_TRY(b->apply_local_op(txn, held, std::move(p.content), std::move(p.hint), LocalOpCheck(place)));
  if (quick) return target;
  if (auto* one = std::get_if<PositionGenResult::Single>(&gen.v)) {
    if (one->index) return target;
    return create_with_position(txn, target, parent, one->position, held);
  }
  // The first entry is the new node and the rest are siblings that get new keys. The creation is
  // recorded first because its id was taken from the transaction's next counter; the moves use the
  // ids after it.
  auto& re = std::get<PositionGenResult::Respaced>(gen.v).positions;
  KELP_TRY(create_with_position(txn, re[0].first, parent, re[0].second, held));
  for (size_t k = 1; k < re.size(); ++k) {
    KELP_TRY(move_with_position(txn, re[k].first, parent, re[k].second, {}, held));
  }
  return target;
}

Result<TreeID> TreeHandler::create_with_position(Transaction& txn, TreeID target, const TreeParentId& parent,
                                                 const FractionalIndex& position, const HeldLocks& held) const {
  KELP_TRY(record(txn, placing_op(TreeOp::Create, target, parent, position), std::nullopt, held));
  return target;
}

Result<void> TreeHandler::move_with_position(Transaction& txn, TreeID target, const TreeParentId& parent,
                                             const FractionalIndex& position, std::optional<uint64_t> old_index,
                                             const HeldLocks& held) const {
  return record(txn, placing_op(TreeOp::Move, target, parent, position), old_index, held);
}

Result<void> TreeHandler::record(Transaction& txn, TreeOp op, std::optional<uint64_t> old_index,
                                 const HeldLocks& held) const {
  // Needs an attached handle: basic() is dereferenced without a test, and the callers in this file
  // check it before they get here.
  const BasicHandler& b = *basic();
  PendingOp p(std::move(op));
  auto fill = [&](DocState& ds) -> Result<bool> {
    // The key is already decided, so the callback checks nothing and only works out the event
    // items. No landing index is known, which makes items_before search for it by key. Unlike the
    // callbacks that choose a key, it does not place the node in the state itself.
    items_before(b.state_in<TreeState, &ContainerState::as_tree>(ds), *p.op, IdLp{txn.peer(), txn.next_lamport()},
                 old_index, std::nullopt, p.items());
    return true;
  };
  return b.apply_local_op(txn, held, std::move(p.content), std::move(p.hint), LocalOpCheck(fill));
}

Result<void> TreeHandler::move_to(TreeID target, const TreeParentId& parent, uint64_t index) const {
  if (parent.kind == TreeParentId::Unexist) return tree_error(KelpTreeError::InvalidParent());
  if (const BasicHandler* b = basic()) {
    // The move decodes the container under the hold that records it: the
    // slot, the op log and the state taken in one acquisition.
    return b->with_txn_held([&](Transaction& txn, OpLog& oplog, DocState& state) {
      return move_with_txn(txn, target, parent, index, PositionPolicy::RequireEnabled, HeldLocks{&oplog, &state});
    });
  }
  return detached_move(target, parent, index);
}

Result<void> TreeHandler::move_to_end(TreeID target, const TreeParentId& parent) const {
  if (parent.kind == TreeParentId::Unexist) return tree_error(KelpTreeError::InvalidParent());
  uint64_t index = children_num(parent).value_or(0);
  // A node already under this parent leaves its place first, so the last index is one lower.
  // Moving a to the end of a, b, c counts 3 and asks for 2, the end of the remaining b, c.
  if (is_parent(target, parent) && index > 0) --index;
  if (const BasicHandler* b = basic()) {
    return b->with_txn(
        [&](Transaction& txn) { return move_with_txn(txn, target, parent, index, PositionPolicy::DefaultPosition); });
  }
  return detached_move(target, parent, index);
}

Result<void> TreeHandler::move_before(TreeID target, TreeID other) const { return move_beside(target, other, false); }

Result<void> TreeHandler::move_after(TreeID target, TreeID other) const { return move_beside(target, other, true); }

Result<void> TreeHandler::move_beside(TreeID target, TreeID other, bool after) const {
  std::optional<TreeParentId> p = get_node_parent(other);
  if (!p) return tree_error(KelpTreeError::TreeNodeNotExist(other));
  std::optional<uint64_t> i = get_index_by_tree_id(other);
  if (!i) return tree_error(KelpTreeError::TreeNodeDeletedOrNotExist(other));
  std::optional<uint64_t> t = is_parent(target, *p) ? get_index_by_tree_id(target) : std::nullopt;
  uint64_t index = after ? *i + 1 : *i;
  // The index counts siblings without the target. Among a, b, c, d, moving a after c gives 2 (b,
  // c, a, d) and moving d after a gives 1. Moving a before c gives 1 (b, a, c, d) and moving d
  // before b gives 1. A node placed beside itself gets its own index, which changes nothing.
  if (t) index = after ? (*t > *i ? *i + 1 : *i) : (*i > 0 && *t < *i ? *i - 1 : *i);
  return move_to(target, *p, index);
}

// Checks, key and event items are handled in the callback as in create_with_txn, with one
// addition: a target already under the parent is taken out of the list while its key is chosen.
// From then on a failure must put that entry back, by refuse inside the callback or by restore
// after it.
Result<void> TreeHandler::move_with_txn(Transaction& txn, TreeID target, const TreeParentId& parent, uint64_t index,
                                        PositionPolicy policy, const HeldLocks& held) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  // The hold of the locks that records the op checks the move, takes the
  // position and works out the event items; a state is made only for a
  // move that passes the checks. A move whose key needs more than one op
  // (a default key, re-spaced siblings) records them after that hold.
  PendingOp p(TreeOp::Move, target, parent);
  bool noop = false;
  bool removed = false;  // listed under `parent` now: its entry taken out to place it among the others
  std::optional<uint64_t> old_index;
  PositionGenResult gen;
  bool quick = false;
  auto place = [&](DocState& ds) -> Result<bool> {
    KELP_ASSIGN_OR_RETURN(TreeState * t, tree_for_edit(ds, b->container_idx));
    if (std::optional<TreeState::QuickPlace> q =
            t ? quick_place(ds, *b, *t, target, parent, index, false) : std::nullopt) {
      t->place_quick(*q, target, parent, next_id(txn));
      p.op->position = q->position;
      p.items().emplace_back(
          target, TreeDiffItem::Move{parent, q->landing, std::move(q->position), q->old_parent, q->old_index});
      quick = true;
      return true;
    }
    const TreeState::MoveStart at = t ? t->move_start(target, parent) : TreeState::MoveStart{};
    if (at.under_parent && at.index) {
      // The node is already where it is asked to be: success is reported and no op is recorded.
      if (index == *at.index) {
        noop = true;
        return false;
      }
      // The target's own entry does not count as a place. With three children including it, the
      // valid indices are 0 to 2, and 3 is refused.
      if (at.len == 0 || at.len - 1 < index) return tree_error(KelpTreeError::IndexOutOfBound(at.len - 1, index));
      removed = true;
    } else if (at.len < index) {
      return tree_error(KelpTreeError::IndexOutOfBound(at.len, index));
    }
    old_index = at.index;
    // The code below dereferences t, relying on a null tree having been turned away by this point:
    // the default MoveStart carries no index.
    if (!old_index) return tree_error(KelpTreeError::TreeNodeDeletedOrNotExist(target));
    // The position is chosen among the other siblings.
    if (removed) t->remove_child_entry(parent, target);
    gen = t->position_for_index(target, parent, index, policy);
    // A refusal from here on puts the entry back first.
    auto refuse = [&](KelpError e) -> Result<bool> {
      // Clears removed as well, so the flag matches the list again once the entry is back.
      if (removed) t->restore_child_entry(target);
      removed = false;
      return e;
    };
    if (std::holds_alternative<PositionGenResult::Refused>(gen.v)) {
      return refuse(tree_error(KelpTreeError::FractionalIndexNotEnabled()));
    }
    auto* one = std::get_if<PositionGenResult::Single>(&gen.v);
    // Leaves with the target still out of its sibling list when removed is set. The ops recorded
    // after the hold must either place it again or end in restore().
    if (!one || !one->index) return false;
    p.op->position = std::move(one->position);
    // Each refusal comes before the move is placed: once it is, the op is
    // recorded.
    if (Result<void> r = refuse_deleted(ds, *b); !r.ok()) return refuse(std::move(r).error());
    items_before(t, *p.op, IdLp{txn.peer(), txn.next_lamport()}, old_index, one->index, p.items());
    // An old index is handed over only while the entry is still listed. If it was removed above
    // there is nothing at that index to take out, and passing it would point at a neighbour.
    Result<void> r = t->place_local_ahead(*p.op, next_id(txn), *one->index, removed ? std::nullopt : old_index);
    if (!r.ok()) return refuse(std::move(r).error());
    return true;
  };
  // The ops recorded after the hold, when one is refused, put the entry
  // back.
  auto restore = [&] {
    // The outcome is dropped on purpose, since the caller returns the error that led here. Passing
    // held on makes change_tree work on the state the caller already holds instead of taking the
    // lock again.
    if (removed)
      (void)change_tree(
          *b, [&](TreeState& t, DocState&) { t.restore_child_entry(target); }, held);
  };
  Result<void> placed = b->apply_local_op(txn, held, std::move(p.content), std::move(p.hint), LocalOpCheck(place));
  if (!placed.ok() || noop || quick) return placed;
  if (auto* one = std::get_if<PositionGenResult::Single>(&gen.v)) {
    if (one->index) return {};
    // old_index has to be passed along because the target may be missing from its list by now, and
    // the Move item still needs the place it came from.
    Result<void> r = move_with_position(txn, target, parent, one->position, old_index, held);
    if (!r.ok()) restore();
    return r;
  }
  auto& re = std::get<PositionGenResult::Respaced>(gen.v).positions;
  for (size_t k = 0; k < re.size(); ++k) {
    Result<void> r = move_with_position(txn, re[k].first, parent, re[k].second,
                                        k == 0 ? old_index : std::optional<uint64_t>(), held);
    // Once the first op is recorded the target has its new place, so its old entry is put back
    // only when that first op fails. Moves recorded before a later failure stay in the
    // transaction.
    if (!r.ok()) {
      if (k == 0) restore();
      return r;
    }
  }
  return {};
}

Result<void> TreeHandler::delete_(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    return b->with_txn([&](Transaction& txn) { return delete_with_txn(txn, target); });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  DetachedTree& t = st.value;
  t.node_metas.erase(target);
  auto parent = t.node_parents.find(target);
  if (parent == t.node_parents.end()) return tree_error(KelpTreeError::TreeNodeNotExist(target));
  // Copied out because the entry it comes from is erased on the next line, and the value is still
  // needed to find the sibling list.
  std::optional<TreeID> p = parent->second;
  t.node_parents.erase(parent);
  if (auto list = t.child_lists.find(p); list != t.child_lists.end()) std::erase(list->second, target);
  t.child_lists.erase(std::optional<TreeID>(target));
  return {};
}

Result<void> TreeHandler::delete_with_txn(Transaction& txn, TreeID target) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("inner_state");
  // Read before the op is recorded and passed on as the old index of the Delete item. A node
  // without an index, already deleted or unknown, is refused, so deleting twice is an error.
  std::optional<uint64_t> index = get_index_by_tree_id(target);
  if (!index) return tree_error(KelpTreeError::TreeNodeDeletedOrNotExist(target));
  TreeOp op;
  op.kind = TreeOp::Delete;
  op.target = target;
  return record(txn, std::move(op), index);
}

Result<void> TreeHandler::clear_with_txn(Transaction& txn) const {
  // The ids are collected before the first deletion, so the walk does not depend on a tree that
  // changes under it. The first deletion that fails ends the loop, and those before it stay in the
  // transaction.
  KELP_ASSIGN_OR_RETURN(std::vector<TreeNodeRecord> all, get_nodes_under(TreeParentId::root()));
  for (const TreeNodeRecord& r : all) KELP_TRY(delete_with_txn(txn, r.id));
  return {};
}

Result<bool> TreeHandler::ensure_moved_to_position(const TreeParentId& parent, const FractionalIndex& position,
                                                   TreeID target) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("ensure_moved_to_position");
  struct Check {
    bool same = false;
    bool deleted_parent = false;
    bool unknown_parent = false;
  };
  // All three answers come from one read, so they describe the same state. The move runs in a
  // later transaction and is not covered by that lock.
  Check c = read_tree(*b, [&](const TreeState* t) {
    Check out;
    if (!t) {
      out.unknown_parent = parent.is_node();
      return out;
    }
    if (t->is_parent(target, parent)) {
      std::optional<FractionalIndex> cur = t->get_position(target);
      // A node without a stored key is compared as if it had the default key.
      out.same = (cur ? *cur : FractionalIndex::default_()) == position;
    }
    out.deleted_parent = is_deleted_parent(t, parent);
    out.unknown_parent = parent.is_node() && !t->contains(parent.node);
    return out;
  });
  // The order of the tests decides the answer: a node already in place gives false even under a
  // deleted parent, an unknown parent is an error, and a deleted one gives false. True means that
  // a move was recorded.
  if (c.same) return false;
  if (c.unknown_parent) return tree_error(KelpTreeError::TreeNodeNotExist(parent.node));
  if (c.deleted_parent) return false;
  KELP_TRY(b->with_txn([&](Transaction& txn) { return move_with_position(txn, target, parent, position, {}); }));
  return true;
}

Result<bool> TreeHandler::ensure_created_at_position(const TreeParentId& parent, const FractionalIndex& position,
                                                     TreeID target) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("ensure_created_at_position");
  // (parent, position, node) still to place; the children of a node made
  // here follow it, so a subtree of any depth is placed without recursion.
  struct Todo {
    TreeParentId parent;
    FractionalIndex position;
    TreeID target;
  };
  std::vector<Todo> todo{{parent, position, target}};
  // The result speaks for the node the caller asked about, which is the first one taken from the
  // list. What happens to its descendants does not change it.
  bool first = true;
  bool recorded = false;
  while (!todo.empty()) {
    Todo d = std::move(todo.back());
    todo.pop_back();
    std::optional<TreeParentId> p = get_node_parent(d.target);
    bool create = !p || p->kind == TreeParentId::Deleted || p->kind == TreeParentId::Unexist;
    // A node already under the wanted parent is left alone, even if its key differs from the one
    // asked for.
    if (p && *p == d.parent) {
      create = false;
    } else if (p && p->kind == TreeParentId::Root) {
      KELP_ASSIGN_OR_RETURN(bool moved, ensure_moved_to_position(d.parent, d.position, d.target));
      if (first) recorded = moved;
    } else if (p && p->is_node()) {
      // A node parent does not prove that the target is visible, since it may hang below something
      // deleted. In that case it is created again; otherwise a move is enough.
      KELP_ASSIGN_OR_RETURN(bool deleted, is_node_deleted(p->node));
      if (deleted) {
        create = true;
      } else {
        KELP_ASSIGN_OR_RETURN(bool moved, ensure_moved_to_position(d.parent, d.position, d.target));
        if (first) recorded = moved;
      }
    }
    first = false;
    if (!create) continue;
    if (d.parent.kind == TreeParentId::Unexist) return tree_error(KelpTreeError::InvalidParent());
    // Nothing can be made visible under a deleted parent, so the entry is dropped without an
    // error. The same holds below for a parent node that is deleted, while an unknown parent node
    // is an error.
    if (d.parent.kind == TreeParentId::Deleted) continue;
    if (d.parent.is_node()) {
      if (!contains(d.parent.node)) return tree_error(KelpTreeError::TreeNodeNotExist(d.parent.node));
      KELP_ASSIGN_OR_RETURN(bool deleted, is_node_deleted(d.parent.node));
      if (deleted) continue;
    }
    KELP_TRY(b->with_txn([&](Transaction& txn) -> Result<void> {
      KELP_TRY(create_with_position(txn, d.target, d.parent, d.position));
      return {};
    }));
    if (d.target == target) recorded = true;
    // Children that still hang under the node come back false at once.
    std::vector<TreeID> kids = children(TreeParentId::node_of(d.target)).value_or(std::vector<TreeID>{});
    // The list is used as a stack, so children are pushed last to first and come off in sibling
    // order: for a, b the pushes are b, a, and a is handled first.
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
      std::optional<FractionalIndex> pos = get_position_by_tree_id(*k);
      todo.push_back(Todo{TreeParentId::node_of(d.target), pos ? *pos : FractionalIndex::default_(), *k});
    }
  }
  return recorded;
}

Result<void> TreeHandler::detached_move(TreeID target, const TreeParentId& parent, uint64_t index) const {
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  DetachedTree& t = st.value;
  auto entry = t.node_parents.find(target);
  if (entry == t.node_parents.end()) return tree_error(KelpTreeError::TreeNodeNotExist(target));
  if (parent.is_node()) {
    if (!t.node_metas.count(parent.node)) return tree_error(KelpTreeError::TreeNodeParentNotFound(parent.node));
    // The new parent may not be the node itself or lie below it.
    std::optional<TreeID> cur = parent.node;
    // Climbs from the new parent towards the root. With a above b above c, moving a under c visits
    // c, b, a and is refused; moving a node under itself is caught at the first step. The step
    // limit ends the climb even if the parent links formed a loop.
    for (size_t steps = 0; cur && *cur != kDeletedTreeRoot && steps <= t.node_parents.size(); ++steps) {
      if (*cur == target) return tree_error(KelpTreeError::CyclicMoveError());
      auto up = t.node_parents.find(*cur);
      if (up == t.node_parents.end()) break;
      cur = up->second;
    }
  }
  std::optional<TreeID> p = local_parent(parent);
  std::vector<TreeID>* list = nullptr;
  if (auto l = t.child_lists.find(p); l != t.child_lists.end()) list = &l->second;
  uint64_t len = list ? list->size() : 0;
  // The target will be taken out before it is inserted, so it does not count. Moving a within a,
  // b, c allows index 2 at most, and that gives b, c, a.
  if (list && entry->second == p) len -= static_cast<uint64_t>(std::count(list->begin(), list->end(), target));
  if (index > len) return tree_error(KelpTreeError::IndexOutOfBound(len, index));
  // Must come before the parent link is changed, because the old list is found through it, and
  // before the insertion, because the index counts siblings without the target.
  if (auto old = t.child_lists.find(entry->second); old != t.child_lists.end()) std::erase(old->second, target);
  entry->second = p;
  std::vector<TreeID>& kids = t.child_lists[p];
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(index), target);
  return {};
}

// ---- Queries ----

std::optional<TreeParentId> TreeHandler::get_node_parent(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    // An attached tree without a state knows no nodes, so the answer is none, the same as for an
    // unknown target.
    return read_tree(*b, [&](const TreeState* t) { return t ? t->parent(target) : std::nullopt; });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.node_parents.find(target);
  if (it == st.value.node_parents.end()) return std::nullopt;
  return from_local(it->second);
}

std::optional<std::vector<TreeID>> TreeHandler::children(const TreeParentId& parent) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t ? t->children(parent) : std::nullopt; });
  }
  if (parent.kind == TreeParentId::Unexist) return std::nullopt;
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.child_lists.find(local_parent(parent));
  // None means that no list was ever made for this parent or that it was erased with its node. A
  // parent whose last child moved away keeps an empty list and returns that, so callers should
  // treat both as childless.
  if (it == st.value.child_lists.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> TreeHandler::children_num(const TreeParentId& parent) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t ? t->children_num(parent) : std::nullopt; });
  }
  std::optional<std::vector<TreeID>> kids = children(parent);
  if (!kids) return std::nullopt;
  return kids->size();
}

std::optional<TreeID> TreeHandler::child_at(const TreeParentId& parent, uint64_t index) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t ? t->get_id_by_index(parent, index) : std::nullopt; });
  }
  std::optional<std::vector<TreeID>> kids = children(parent);
  if (!kids || index >= kids->size()) return std::nullopt;
  return (*kids)[index];
}

std::optional<uint64_t> TreeHandler::get_index_by_tree_id(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t ? t->get_index_by_tree_id(target) : std::nullopt; });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto parent = st.value.node_parents.find(target);
  if (parent == st.value.node_parents.end()) return std::nullopt;
  // The index is not stored: the parent link leads to the sibling list, which is then searched
  // from the front, so the cost grows with the number of siblings.
  auto list = st.value.child_lists.find(parent->second);
  if (list == st.value.child_lists.end()) return std::nullopt;
  auto at = std::find(list->second.begin(), list->second.end(), target);
  if (at == list->second.end()) return std::nullopt;
  return static_cast<uint64_t>(at - list->second.begin());
}

std::optional<FractionalIndex> TreeHandler::get_position_by_tree_id(TreeID target) const {
  const BasicHandler* b = basic();
  // A detached tree orders siblings by their place in a list and has no keys to report.
  if (b == nullptr) return std::nullopt;
  return read_tree(*b, [&](const TreeState* t) { return t ? t->get_position(target) : std::nullopt; });
}

std::optional<ID> TreeHandler::get_last_move_id(TreeID target) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return std::nullopt;
  return read_tree(*b, [&](const TreeState* t) { return t ? t->get_last_move_id(target) : std::nullopt; });
}

bool TreeHandler::contains(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t && t->contains(target); });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.value.node_metas.count(target) != 0;
}

Result<bool> TreeHandler::is_node_deleted(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    std::optional<bool> d =
        read_tree(*b, [&](const TreeState* t) { return t ? t->is_node_deleted(target) : std::nullopt; });
    if (!d) return tree_error(KelpTreeError::TreeNodeNotExist(target));
    return *d;
  }
  // There is no deletion mark in a detached tree. delete_ drops the node's own entry, so asking
  // about it afterwards is an error and not true.
  if (!contains(target)) return tree_error(KelpTreeError::TreeNodeNotExist(target));
  return false;
}

bool TreeHandler::is_parent(TreeID target, const TreeParentId& parent) const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t && t->is_parent(target, parent); });
  }
  if (parent.kind == TreeParentId::Unexist) return false;
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.node_parents.find(target);
  // Both sides are optional ids, and the root level is the empty one, so a top-level node matches
  // the root parent through the same comparison.
  return it != st.value.node_parents.end() && it->second == local_parent(parent);
}

std::vector<TreeID> TreeHandler::nodes() const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return t ? t->nodes() : std::vector<TreeID>{}; });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<TreeID> out;
  out.reserve(st.value.node_metas.size());
  for (const auto& [id, meta] : st.value.node_metas) out.push_back(id);
  return out;
}

std::vector<TreeID> TreeHandler::roots() const {
  return children(TreeParentId::root()).value_or(std::vector<TreeID>{});
}

bool TreeHandler::is_empty() const {
  if (const BasicHandler* b = basic()) {
    return read_tree(*b, [&](const TreeState* t) { return !t || t->is_empty(); });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.value.node_metas.empty();
}

Result<MapHandler> TreeHandler::get_meta(TreeID target) const {
  if (const BasicHandler* b = basic()) {
    if (!contains(target)) return tree_error(KelpTreeError::TreeNodeNotExist(target));
    // The meta map's container id is derived from the node's id, so a new handle can be built
    // without reading anything beyond the existence check.
    return MapHandler::new_attached(TreeState::meta_of(target), b->doc);
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.value.node_metas.find(target);
  if (it == st.value.node_metas.end()) return tree_error(KelpTreeError::TreeNodeNotExist(target));
  return it->second;
}

Result<TreeID> TreeHandler::next_tree_id() const {
  if (const BasicHandler* b = basic()) {
    // Only looks at the next id and reserves nothing. Any op recorded in between takes that id, so
    // the answer holds just until the next one. The detached branch reads its counter the same way
    // without advancing it.
    return b->with_txn([](Transaction& txn) -> Result<TreeID> { return TreeID{txn.peer(), txn.next_counter()}; });
  }
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return TreeID{kMaxPeer, st.value.counter};
}

Result<IdLp> TreeHandler::next_op_idlp() const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("next_op_idlp");
  return b->with_txn([](Transaction& txn) -> Result<IdLp> { return IdLp{txn.peer(), txn.next_lamport()}; });
}

Result<std::vector<TreeNodeRecord>> TreeHandler::get_nodes_under(const TreeParentId& parent) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("get_nodes_under");
  return read_tree(
      *b, [&](const TreeState* t) { return t ? t->nodes_under_breadth_first(parent) : std::vector<TreeNodeRecord>{}; });
}

Result<std::vector<NestedNodeRecord>> TreeHandler::get_nodes_under_nested(const TreeParentId& parent) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("get_nodes_under_nested");
  return read_tree(
      *b, [&](const TreeState* t) { return t ? t->collect_subtree_nodes(parent) : std::vector<NestedNodeRecord>{}; });
}

Result<std::optional<uint64_t>> TreeHandler::index_for_position(const TreeParentId& parent,
                                                                const NodePosition& position) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("index_for_position");
  return read_tree(*b, [&](const TreeState* t) { return t ? t->index_for_position(parent, position) : std::nullopt; });
}

Result<void> TreeHandler::remove_child_entry(const TreeParentId& parent, TreeID target) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("remove_child_entry");
  // Changes the state's sibling list alone: no op is recorded and no event item is made.
  return change_tree(*b, [&](TreeState& t, DocState&) { t.remove_child_entry(parent, target); });
}

Result<bool> TreeHandler::is_fractional_index_enabled() const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("is_fractional_index_enabled");
  // Goes through change_tree although it only asks, so a stored record that does not decode is
  // reported as an error, and a container without a state gets an empty one whose setting is
  // returned.
  return change_tree(*b, [](TreeState& t, DocState&) { return t.is_fractional_index_enabled(); });
}

Result<void> TreeHandler::enable_fractional_index(uint8_t jitter) const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("enable_fractional_index");
  // A generator made now is seeded with the document's current peer.
  return change_tree(*b, [&](TreeState& t, DocState& s) {
    // Comes before enabling, so that a generator made by the next call sees the current peer.
    t.set_peer(s.peer_id());
    t.enable_fractional_index(jitter);
  });
}

Result<void> TreeHandler::disable_fractional_index() const {
  const BasicHandler* b = basic();
  if (b == nullptr) return KelpError::MisuseDetachedContainer("disable_fractional_index");
  return change_tree(*b, [](TreeState& t, DocState&) { t.disable_fractional_index(); });
}

// ---- Values of a detached tree ----

namespace {

// The local tree breadth first, from the root level: maps of "id",
// "parent", "meta" and "index". `meta` gives a node's meta entry.
template <typename Meta>
Result<KelpValue> local_tree_value(const DetachedTree& t, Meta&& meta) {
  struct Entry {
    uint64_t index;
    TreeID id;
    std::optional<TreeID> parent;
  };
  std::deque<Entry> queue;
  auto push_children = [&](const std::optional<TreeID>& p) {
    auto list = t.child_lists.find(p);
    if (list == t.child_lists.end()) return;
    // The index is the place among siblings, not in the output. With a, b at the root and c under
    // a, the result lists a, b, c with indices 0, 1, 0, so a parent is listed before its children.
    for (uint64_t i = 0; i < list->second.size(); ++i) queue.push_back(Entry{i, list->second[i], p});
  };
  push_children(std::nullopt);
  std::vector<KelpValue> out;
  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    auto m = t.node_metas.find(e.id);
    // An id in a child list must also have a meta entry. create_at adds both together, so a miss
    // means the maps have gone out of step.
    if (m == t.node_metas.end()) fatal("called `Option::unwrap()` on a `None` value: a detached node without meta");
    KelpValueMap node;
    node.emplace("id", KelpValue::from_string(e.id.to_string()));
    node.emplace("parent", e.parent ? KelpValue::from_string(e.parent->to_string()) : KelpValue::null());
    KELP_ASSIGN_OR_RETURN(KelpValue mv, meta(m->second));
    node.emplace("meta", std::move(mv));
    node.emplace("index", KelpValue::from_i64(static_cast<int64_t>(e.index)));
    out.push_back(KelpValue::from_map(std::move(node)));
    push_children(e.id);
  }
  return KelpValue::from_list(std::move(out));
}

}  // namespace

KelpValue TreeHandler::local_value() const {
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  Result<KelpValue> v = local_tree_value(
      st.value, [](const MapHandler&) -> Result<KelpValue> { return KelpValue::from_text("UnResolved"); });
  // Taking the value without a test relies on the callback above: it never returns an error, and
  // that is the one way local_tree_value can fail.
  return std::move(v).value();
}

Result<KelpValue> TreeHandler::local_deep_value() const {
  DetachedTreeState& st = **detached_state();
  std::lock_guard<std::mutex> lock(st.mu);
  // The callback runs while this tree's mutex is held, and a std::mutex cannot be taken twice by
  // one thread. Reading a meta map must therefore not call back into this handle.
  return local_tree_value(st.value, [](const MapHandler& m) { return m.get_deep_value(); });
}

// ---- Attachment ----

Result<TreeHandler> TreeHandler::import_from_detached(Transaction& txn, const BasicHandler& parent,
                                                      const ContainerID& new_id) const {
  TreeHandler target = attach_target(parent, new_id);
  const std::shared_ptr<DetachedTreeState>* rec = detached_state();
  // With no detached record there is nothing to copy, and the new container is returned as it is.
  if (rec == nullptr) return target;
  DetachedTreeState& st = **rec;
  // Held for the whole copy so the source cannot change midway. The creations below go to target,
  // an attached handle, which does not take this mutex.
  std::lock_guard<std::mutex> lock(st.mu);
  const DetachedTree& t = st.value;
  struct Entry {
    uint64_t index;
    TreeID source;
    TreeParentId parent;
  };
  std::deque<Entry> queue;
  auto push_children = [&](const std::optional<TreeID>& source, const TreeParentId& under) {
    auto list = t.child_lists.find(source);
    if (list == t.child_lists.end()) return;
    for (uint64_t i = 0; i < list->second.size(); ++i) queue.push_back(Entry{i, list->second[i], under});
  };
  push_children(std::nullopt, TreeParentId::root());
  // Breadth first, siblings in order: each creation appends to its parent,
  // which exists already.
  while (!queue.empty()) {
    // The entry pairs the old id, used to look up meta and children here, with the parent as it is
    // named in the new tree. The queue starts with the top-level nodes under the new root.
    Entry e = queue.front();
    queue.pop_front();
    // Siblings are queued together and in order, so e.index equals the number already created
    // under that parent and is within range. The returned id replaces the local one for everything
    // placed below this node.
    KELP_ASSIGN_OR_RETURN(TreeID made, target.create_with_txn(txn, e.parent, e.index, PositionPolicy::Generate));
    auto meta = t.node_metas.find(e.source);
    if (meta == t.node_metas.end()) fatal("called `Option::unwrap()` on a `None` value: a detached node without meta");
    // The node has to exist before its meta is copied, since the meta container's id comes from
    // the id just made.
    KELP_TRY(meta->second.attach(txn, *target.basic(), TreeState::meta_of(made)));
    push_children(e.source, TreeParentId::node_of(made));
  }
  // Set after the whole tree has been copied. If a creation or a meta copy fails, the function
  // returns earlier and the detached record does not point to the half-filled container.
  st.attached = *target.basic();
  return target;
}

}  // namespace kelp
