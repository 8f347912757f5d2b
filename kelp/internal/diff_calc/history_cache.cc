// GCC 12 at -O3 takes the moved-from variant inside stable_sort's rotate of
// map entries (MapHistory::ordered) for uninitialized; it is constructed. The
// report arises in the library's headers, so it is silenced for the file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "kelp/internal/diff_calc/history_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/op/op.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

// The op (peer, counter) from the store; a missing one is an invariant break.
// Error: its stored block does not decode.
Result<OpInBlock> stored_op(const ChangeStore& store, PeerID peer, Counter counter) {
  // The lookup takes any counter inside a change, not just its first, so callers can pass the
  // counter of the exact op they recorded.
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> change, store.get_change(ID{peer, counter}));
  if (!change) fatal("called `Option::unwrap()` on a `None` value");
  // The op found may span several counters and start before the one asked for. A caller that needs
  // one atom of it must offset by the difference, as list_element_value_at does.
  auto op = op_at_counter(*change, counter);
  if (!op) fatal("called `Option::unwrap()` on a `None` value");
  return std::move(*op);
}

// A version holds a peer's counters below its end: with an end of 5, counters 0 to 4 are in it and
// 5 is not.
bool in_version(const VersionVector& v, PeerID peer, Counter counter) { return counter < v.end_of(peer); }

}  // namespace

// Appending is cheap and never sorts. The flag only records whether the entries are still strictly
// ascending, so that ordered() can skip its work when ops arrive in order.
void MapHistory::add(MapHistoryEntry e) {
  // The test is strict, so an entry equal to the last one also clears the flag; ordered() then
  // runs and merges the two.
  if (sorted && !entries.empty() && !(entries.back() < e)) sorted = false;
  entries.push_back(std::move(e));
}

// Sorts on first use after an out-of-order add. The reference and its iterators hold only until
// the next add, which may reallocate the vector or leave it unsorted.
const std::vector<MapHistoryEntry>& MapHistory::ordered() {
  if (!sorted) {
    std::stable_sort(entries.begin(), entries.end());
    // Equal entries (an op and the shallow root's record of it) keep the
    // first added.
    auto same = [](const MapHistoryEntry& a, const MapHistoryEntry& b) { return !(a < b) && !(b < a); };
    entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
    sorted = true;
  }
  return entries;
}

// Builds only what is absent: a checkout part filled for some keys counts as incomplete and is
// built in full, while trees that exist are left alone. On success both parts are present; on
// error only parts that existed before the call remain.
Result<CheckoutHistory*> HistoryCache::ensure_built() {
  bool need_checkout = !checkout_ || !checkout_->complete;
  bool need_trees = !trees_;
  bool made_checkout = !checkout_;
  // The parts must exist before build runs, because insert_op and the shallow root pass write into
  // them and skip or stop on an absent one.
  if (made_checkout) checkout_.emplace();
  if (need_trees) trees_.emplace();
  // Over a part built for some keys the whole build adds entries it holds
  // already; equal entries are one (MapHistory::ordered).
  if (need_checkout || need_trees) {
    Result<void> built = build(need_checkout, need_trees);
    if (!built.ok()) {
      // A part made here and left half built would pass for a whole one
      // (and miss the shallow root's entries): it goes again.
      if (made_checkout) checkout_.reset();
      if (need_trees) trees_.reset();
      return std::move(built).error();
    }
  }
  checkout_->complete = true;
  // With the whole history in, ensure_map_keys returns on the complete flag before it looks at the
  // per-key marks, so they are no longer needed.
  checkout_->covered.clear();
  return &*checkout_;
}

// Starts a part that holds only the shallow root's entries, not marked complete. The op entries of
// maps are added later, key by key, by ensure_map_keys.
void HistoryCache::create_checkout() {
  checkout_.emplace();
  if (shallow_root_state_) build_from_shallow_root(true, false);
}

// Makes the history of the wanted keys complete while reading as few blocks as it can. It works in
// three steps: collect the keys not yet covered, read the blocks whose names could concern them,
// then mark as wholly covered each map for which no block was passed over.
Result<void> HistoryCache::ensure_map_keys(const std::vector<MapKeysWanted>& wanted) {
  if (!checkout_) create_checkout();
  CheckoutHistory& h = *checkout_;
  if (h.complete) return {};
  // A map no skipped block names has every op in: it is covered whole,
  // under this key index no key takes.
  constexpr uint32_t kEveryKey = std::numeric_limits<uint32_t>::max();
  // What is missing: per map, the names a block's tables must list for it
  // to be read, and whether a block naming the map was left unread.
  struct Missing {
    std::unordered_set<InternalString> names;
    bool skipped = false;
  };
  std::unordered_map<ContainerIdx, Missing, ContainerIdxHash> missing;
  // Points into the values of `missing`. An unordered_map keeps its elements in place when it
  // rehashes, so the pointers survive later insertions.
  std::unordered_map<ContainerID, Missing*, ContainerIDHash> by_id;
  std::vector<uint64_t> newly_covered;
  for (const MapKeysWanted& w : wanted) {
    if (h.covered.count(CheckoutHistory::covered_key(w.idx, kEveryKey))) continue;
    Missing* m = nullptr;
    for (const InternalString* key : w.keys) {
      uint32_t k = static_cast<uint32_t>(h.map_keys.register_value(*key));
      // The key is marked covered before anything is read, which also drops a key listed twice in
      // `wanted`. The marks made here are noted in newly_covered so that a failed read can take
      // them back.
      if (!h.covered.insert(CheckoutHistory::covered_key(w.idx, k)).second) continue;
      newly_covered.push_back(CheckoutHistory::covered_key(w.idx, k));
      if (!m) {
        m = &missing[w.idx];
        by_id.emplace(w.id, m);
      }
      m->names.insert(*key);
    }
  }
  // Every wanted key was covered already, so no block is visited.
  if (missing.empty()) return {};
  std::vector<Missing*> named;
  // Decides from a block's name tables alone whether to read it. It asks for a block that lists
  // both a missing map and one of that map's wanted names, even if no op pairs the two: a block
  // naming maps A and B and key "x" is read for A's "x" although only B may have set it. That
  // costs a read but loses nothing.
  auto block_wanted = [&](const BlockNames& names) {
    named.clear();
    for (const ContainerID& id : names.containers) {
      auto m = by_id.find(id);
      if (m == by_id.end()) continue;
      for (const InternalString& key : names.keys) {
        if (m->second->names.count(key)) return true;
      }
      named.push_back(m->second);
    }
    // The maps are marked only once the whole block is refused. Marking them inside the loop would
    // be wrong, since a later container could still cause the block to be read, and then nothing
    // was skipped for the earlier ones.
    for (Missing* m : named) m->skipped = true;
    return false;
  };
  // Every op of a read block on a missing map goes in, whatever its key:
  // a map no block was skipped for is then complete.
  Result<void> read = change_store_->visit_changes_naming(block_wanted, [&](const Change& c) {
    for (const Op& op : c.ops) {
      // A block holds ops of other containers too. Maps not asked for are left out, since nothing
      // here records how much of their history is present.
      if (!missing.count(op.container)) continue;
      const MapOpContent* set = op.content.as_map();
      if (!set) fatal("internal error: entered unreachable code");
      uint32_t k = static_cast<uint32_t>(h.map_keys.register_value(set->key));
      // Lamport times advance with counters inside a change: in a change that starts at counter 10
      // with Lamport 40, the op at counter 13 has Lamport 43.
      Lamport lamport = c.lamport + static_cast<Lamport>(op.counter - c.id.counter);
      h.maps[op.container].add(MapHistoryEntry{k, lamport, c.id.peer, HistoryOpSource{op.counter}});
    }
  });
  if (!read.ok()) {
    // The entries read stay (each is one of the history's); the keys are
    // not complete, so they are not marked so.
    for (uint64_t key : newly_covered) h.covered.erase(key);
    return read;
  }
  for (const auto& [idx, m] : missing) {
    // From now on any key of this map, even one not asked for yet, is answered without visiting
    // the blocks again.
    if (!m.skipped) h.covered.insert(CheckoutHistory::covered_key(idx, kEveryKey));
  }
  return {};
}

// Walks every stored change into the parts asked for, then adds the shallow root's state. The
// parts must have been created by the caller; with none present there is nothing to fill and it
// returns at once.
Result<void> HistoryCache::build(bool for_checkout, bool for_trees) {
  if (!(for_checkout || for_trees) || !(checkout_ || trees_)) return {};
  // Ops of a change already read for some keys come again: equal entries
  // are one (MapHistory::ordered).
  KELP_TRY(
      change_store_->visit_all_changes([&](const Change& c) { insert_by_new_change(c, for_checkout, for_trees); }));
  if (shallow_root_state_) build_from_shallow_root(for_checkout, for_trees);
  return {};
}

// Builds the trees without touching the checkout part. tree_history stops fatally when the trees
// are absent, so this or ensure_built has to succeed first.
Result<void> HistoryCache::ensure_tree_history() {
  if (trees_) return {};
  trees_.emplace();
  Result<void> built = build(false, true);
  if (!built.ok()) trees_.reset();
  return built;
}

void HistoryCache::build_from_shallow_root(bool for_checkout, bool for_trees) {
  // Held for the whole pass, because loading the store and decoding its states both change it, and
  // shallow_root_state_of reads the same store under this mutex.
  std::lock_guard<WordMutex> lock(shallow_root_state_->mu);
  if (!shallow_root_state_->store) return;
  InnerStore& store = shallow_root_state_->store->store;
  // The loop below visits what states() holds, so everything is loaded first. A store that does
  // not load is a fatal stop here, unlike an unreadable change block, which build returns as an
  // error.
  if (!store.all_loaded() && !store.load_all().ok()) fatal("called `Result::unwrap()` on an `Err` value");
  for (auto& [idx, wrapper] : store.states()) {
    switch (wrapper.kind().kind) {
      case ContainerType::Map: {
        if (!for_checkout) break;
        if (!checkout_) fatal("called `Option::unwrap()` on a `None` value");
        auto state = wrapper.get_state_mut(idx);
        if (!state.ok()) fatal("called `Result::unwrap()` on an `Err` value");
        auto map = (*state)->as_map();
        if (!map.ok()) fatal("internal error: entered unreachable code");
        for (const auto& [key, mv] : (*map)->entries()) {
          uint32_t k = static_cast<uint32_t>(checkout_->map_keys.register_value(key));
          // The entry carries the value itself in place of an op's counter. Without a counter it
          // cannot be tested against a version, and newest_map_entry_in therefore accepts it for
          // every version it is asked about.
          checkout_->maps[idx].add(MapHistoryEntry{
              k, mv.lamp, mv.peer,
              HistoryStored<std::optional<KelpValue>>{std::make_shared<const std::optional<KelpValue>>(mv.value)}});
        }
        break;
      }
      case ContainerType::Tree: {
        if (!for_trees) break;
        if (!trees_) fatal("called `Option::unwrap()` on a `None` value");
        auto state = wrapper.get_state_mut(idx);
        if (!state.ok()) fatal("called `Result::unwrap()` on an `Err` value");
        auto tree = (*state)->as_tree();
        if (!tree.ok()) fatal("internal error: entered unreachable code");
        seed_tree(idx, **tree);
        break;
      }
      case ContainerType::MovableList: {
        if (!for_checkout) break;
        if (!checkout_) fatal("called `Option::unwrap()` on a `None` value");
        auto state = wrapper.get_state_mut(idx);
        if (!state.ok()) fatal("called `Result::unwrap()` on an `Err` value");
        auto list = (*state)->as_movable_list();
        if (!list.ok()) fatal("internal error: entered unreachable code");
        add_shallow_elements(**list);
        break;
      }
      default: break;
    }
  }
}

void HistoryCache::seed_tree(ContainerIdx idx, const TreeState& tree) {
  // Each node stands placed by its last move, as a creation there.
  TreeOpHistory& h = (*trees_)[idx];
  std::vector<MoveLamportAndID> moves;
  moves.reserve(tree.node_count());
  for (TreeID node : tree.nodes()) {
    const TreeNodeEntry* e = tree.entry(node);
    auto op = std::make_shared<TreeOp>();
    op->kind = TreeOp::Create;
    op->target = node;
    op->parent = e->parent.as_tree_id();
    op->position = e->position ? *e->position : FractionalIndex::default_();
    // Keyed by Lamport time and peer like the ops insert_op records, so a move that was also read
    // from a change is replaced by this entry and does not appear twice.
    h.ops.insert_or_assign(TreeOpHistory::Key{e->placed_by.lamport, e->placed_by.peer},
                           std::make_pair(std::shared_ptr<const TreeOp>(op), e->placed_by.counter));
    moves.push_back(MoveLamportAndID{e->placed_by, std::move(op), true});
  }
  // The moves are gathered first and the mutex taken only to hand them over; it guards
  // tree_for_diff, not the op map filled above.
  std::lock_guard<WordMutex> lock(h.tree_for_diff_mu);
  h.tree_for_diff.seed_moves(std::move(moves));
}

void HistoryCache::add_shallow_elements(const MovableListState& list) {
  // The op recorded for a value kept there is the element's slot: both
  // entries belong to every version that holds the slot.
  list.for_each_item([&](const ListItem& item) {
    // A slot that no element points to has no value or position to record.
    if (!item.pointed_by) return;
    const Element* e = list.element(*item.pointed_by);
    if (e == nullptr) fatal("no entry found for key");
    checkout_->list_sets.insert(SetHistoryEntry{list.idx(), *item.pointed_by, item.id.peer, item.id.lamport,
                                                HistoryStored<KelpValue>{std::make_shared<const KelpValue>(e->value)}});
    checkout_->list_moves.insert(MoveHistoryEntry{list.idx(), *item.pointed_by, item.id});
  });
}

// Serves both the full build and single changes that arrive later through on_new_change, so both
// give an op the same entry.
void HistoryCache::insert_by_new_change(const Change& change, bool for_checkout, bool for_trees) {
  if (!checkout_ && !trees_) return;
  for (const Op& op : change.ops) {
    Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    insert_op(op, change.id.peer, lamport, for_checkout, for_trees);
  }
}

// Files one op under its container's kind. The flags say which parts the caller is filling, and a
// part that was never created is passed over, so an op can arrive before any history has been
// built.
void HistoryCache::insert_op(const Op& op, PeerID peer, Lamport lamport, bool for_checkout, bool for_trees) {
  ContainerType kind = op.container.get_type();
  switch (kind.kind) {
    case ContainerType::Map: {
      if (!for_checkout || !checkout_) return;
      const MapOpContent* set = op.content.as_map();
      if (!set) fatal("internal error: entered unreachable code");
      uint32_t k = static_cast<uint32_t>(checkout_->map_keys.register_value(set->key));
      checkout_->maps[op.container].add(MapHistoryEntry{k, lamport, peer, HistoryOpSource{op.counter}});
      return;
    }
    case ContainerType::MovableList: {
      if (!for_checkout || !checkout_) return;
      const StoredListOp* list = op.content.as_list();
      if (!list) fatal("internal error: entered unreachable code");
      // Only moves and sets are recorded. Other list ops, inserts among them, leave no entry; the
      // element lookups find an element's first value and place through its own id when no
      // recorded op applies.
      if (auto* mv = list->get<StoredListOp::Move>()) {
        checkout_->list_moves.insert(MoveHistoryEntry{op.container, mv->elem_id, IdFull{peer, lamport, op.counter}});
      } else if (auto* st = list->get<StoredListOp::Set>()) {
        checkout_->list_sets.insert(
            SetHistoryEntry{op.container, st->elem_id, peer, lamport, HistoryOpSource{op.counter}});
      }
      return;
    }
    case ContainerType::Tree: {
      if (!for_trees || !trees_) return;
      const TreeOpContent* t = op.content.as_tree();
      if (!t) fatal("called `Option::unwrap()` on a `None` value");
      (*trees_)[op.container].ops.insert_or_assign(TreeOpHistory::Key{lamport, peer},
                                                   std::make_pair(t->op, op.counter));
      return;
    }
    default: return;
  }
}

// Null means the container has no recorded tree ops, which is different from trees not being
// built: that is a fatal stop. The pointer refers into the cache and is lost if the trees are
// dropped.
TreeOpHistory* HistoryCache::tree_history(ContainerIdx container) {
  if (!trees_) fatal("called `Option::unwrap()` on a `None` value");
  auto it = trees_->find(container);
  return it == trees_->end() ? nullptr : &it->second;
}

// Expects the range to hold a single key in ascending order, and walks it backwards so that the
// first entry inside the version is the newest. Say peer A wrote counter 2 at Lamport 3 and peer B
// counter 5 at Lamport 7: for a version ending at A 4 and B 5, B's entry is passed over and A's is
// returned.
const MapHistoryEntry* HistoryCache::newest_map_entry_in(std::vector<MapHistoryEntry>::const_iterator lo,
                                                         std::vector<MapHistoryEntry>::const_iterator hi,
                                                         const VersionVector& version) const {
  while (hi != lo) {
    --hi;
    const MapHistoryEntry& e = *hi;
    if (const auto* op = std::get_if<HistoryOpSource>(&e.source)) {
      if (!in_version(version, e.peer, op->counter)) continue;
    }
    return &e;
  }
  return nullptr;
}

// An entry taken from the shallow root is answered from memory; one that came from an op is read
// back from the change store, which is where an error can arise. An empty optional is a successful
// answer: the entry is there but holds no value.
Result<std::optional<KelpValue>> HistoryCache::map_entry_value(const MapHistoryEntry& e) const {
  if (const auto* s = std::get_if<HistoryStored<std::optional<KelpValue>>>(&e.source)) return *s->value;
  KELP_ASSIGN_OR_RETURN(OpInBlock op, stored_op(*change_store_, e.peer, std::get<HistoryOpSource>(e.source).counter));
  const MapOpContent* set = op.op().content.as_map();
  if (!set) fatal("internal error: entered unreachable code");
  return set->value;
}

Result<std::unordered_map<InternalString, MapValue>> HistoryCache::map_value_at(ContainerIdx container,
                                                                                const VersionVector& version) {
  std::unordered_map<InternalString, MapValue> out;
  // With no checkout part the answer is an empty map, not an error, so the history must be built
  // before this is called.
  if (!checkout_) return out;
  auto map = checkout_->maps.find(container);
  if (map == checkout_->maps.end()) return out;
  const std::vector<MapHistoryEntry>& entries = map->second.ordered();
  auto end = entries.end();
  // Handles one key per round, from the highest down. With entries of keys 2, 2, 5, 5, 5 the first
  // round searches the three of key 5, then sets `end` to their start, and the second round
  // searches the two of key 2.
  while (end != entries.begin()) {
    // The newest entry of the highest key below `end` inside the version;
    // keys with nothing inside it are passed over on the way.
    uint32_t key = std::prev(end)->key;
    // Lamport 0 and peer 0 sort no later than any real entry of the key, so this finds where the
    // key's run begins.
    auto lo = std::lower_bound(entries.begin(), end, MapHistoryEntry{key, 0, 0, HistoryOpSource{}});
    if (const MapHistoryEntry* found = newest_map_entry_in(lo, end, version)) {
      const InternalString* name = checkout_->map_keys.get(found->key);
      if (!name) fatal("called `Option::unwrap()` on a `None` value");
      KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> value, map_entry_value(*found));
      out.insert_or_assign(*name, MapValue{std::move(value), found->lamport, found->peer});
    }
    end = lo;
  }
  return out;
}

Result<std::optional<MapValue>> HistoryCache::map_key_value_at(ContainerIdx container, const InternalString& key,
                                                               const VersionVector& version) {
  using Out = std::optional<MapValue>;
  if (!checkout_) return Out();
  // Looks the key up without registering it: a key the index has never seen has no entries, and a
  // read should not grow the index.
  auto k = checkout_->map_keys.find(key);
  if (!k) return Out();
  auto map = checkout_->maps.find(container);
  if (map == checkout_->maps.end()) return Out();
  uint32_t ki = static_cast<uint32_t>(*k);
  const std::vector<MapHistoryEntry>& entries = map->second.ordered();
  auto lo = std::lower_bound(entries.begin(), entries.end(), MapHistoryEntry{ki, 0, 0, HistoryOpSource{}});
  auto hi = std::upper_bound(lo, entries.end(), MapHistoryEntry{ki, kMaxLamport, kMaxPeer, HistoryOpSource{}});
  const MapHistoryEntry* found = newest_map_entry_in(lo, hi, version);
  if (!found) return Out();
  KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> value, map_entry_value(*found));
  return Out(MapValue{std::move(value), found->lamport, found->peer});
}

// Tries the element's recorded sets from the newest back, and takes the first inside the version.
// If none applies, the element still has the value it was inserted with, which is reached by
// turning its id into the insert op and reading the arena. Nothing comes back when the insert
// itself lies outside the version.
Result<std::optional<HistoryCache::ElementValue>> HistoryCache::list_element_value_at(ContainerIdx container,
                                                                                      IdLp element,
                                                                                      const VersionVector& version,
                                                                                      const OpLog& oplog) {
  using Out = std::optional<ElementValue>;
  if (checkout_) {
    const auto& sets = checkout_->list_sets;
    auto begin = sets.lower_bound(SetHistoryEntry{container, element, 0, 0, HistoryOpSource{}});
    auto it = sets.upper_bound(SetHistoryEntry{container, element, kMaxPeer, kMaxLamport, HistoryOpSource{}});
    while (it != begin) {
      --it;
      const SetHistoryEntry& e = *it;
      // A value kept by the shallow root ends the search without a version test, as its source has
      // no counter to test.
      if (auto* s = std::get_if<HistoryStored<KelpValue>>(&e.source)) {
        return Out(ElementValue{*s->value, e.op_peer, e.op_lamport});
      }
      Counter c = std::get<HistoryOpSource>(e.source).counter;
      if (!in_version(version, e.op_peer, c)) continue;
      KELP_ASSIGN_OR_RETURN(OpInBlock op, stored_op(*change_store_, e.op_peer, c));
      const StoredListOp* list = op.op().content.as_list();
      const StoredListOp::Set* set = list ? list->get<StoredListOp::Set>() : nullptr;
      if (!set) fatal("internal error: entered unreachable code");
      return Out(ElementValue{set->value, e.op_peer, op.lamport()});
    }
  }
  KELP_ASSIGN_OR_RETURN(std::optional<ID> id, oplog.idlp_to_id(element));
  if (!id || !in_version(version, id->peer, id->counter)) return Out();
  KELP_ASSIGN_OR_RETURN(OpInBlock op, stored_op(*change_store_, id->peer, id->counter));
  const StoredListOp* list = op.op().content.as_list();
  const StoredListOp::Insert* ins = list ? list->get<StoredListOp::Insert>() : nullptr;
  if (!ins || op.op().container != container || ins->slice.is_placeholder()) return Out();
  // One insert op may hold many elements in consecutive arena slots. If the op starts at counter
  // 10 with its slice at 200, the element with counter 12 has its value in slot 202.
  auto v = oplog.arena.get_value(ins->slice.start + static_cast<uint32_t>(id->counter - op.op().counter));
  if (!v) return Out();
  return Out(ElementValue{std::move(*v), id->peer, element.lamport});
}

// Finds the op that last placed the element within the version: its newest recorded move there, or
// else the insert that created it. The caller gets that op's full id, not an index in the list.
Result<std::optional<IdFull>> HistoryCache::list_element_position_at(ContainerIdx container, IdLp element,
                                                                     const VersionVector& version, const OpLog& oplog) {
  using Out = std::optional<IdFull>;
  if (checkout_) {
    const auto& moves = checkout_->list_moves;
    auto begin = moves.lower_bound(MoveHistoryEntry{container, element, IdFull{0, 0, 0}});
    auto it = moves.upper_bound(MoveHistoryEntry{container, element, IdFull{kMaxPeer, kMaxLamport, 0}});
    while (it != begin) {
      --it;
      const MoveHistoryEntry& e = *it;
      if (!in_version(version, e.op.peer, e.op.counter)) continue;
      KELP_ASSIGN_OR_RETURN(std::optional<Lamport> stored, oplog.get_lamport_of_id(e.op.id()));
      return Out(IdFull{e.op.peer, stored.value_or(e.op.lamport), e.op.counter});
    }
  }
  KELP_ASSIGN_OR_RETURN(std::optional<ID> id, oplog.idlp_to_id(element));
  if (!id || !in_version(version, id->peer, id->counter)) return Out();
  KELP_ASSIGN_OR_RETURN(OpInBlock op, stored_op(*change_store_, id->peer, id->counter));
  if (op.op().container != container) return Out();
  return Out(IdFull{id->peer, element.lamport, id->counter});
}

// The state belongs to the shared store, so the lock is handed to the caller, who must keep it for
// as long as the returned pointer is used. The lock may also be held when the result is null.
const ContainerState* HistoryCache::shallow_root_state_of(ContainerIdx container, std::unique_lock<WordMutex>& lock) {
  if (!shallow_root_state_) return nullptr;
  lock = std::unique_lock<WordMutex>(shallow_root_state_->mu);
  if (!shallow_root_state_->store) return nullptr;
  auto w = shallow_root_state_->store->store.get_mut(container);
  if (!w.ok()) fatal("called `Result::unwrap()` on an `Err` value");
  if (!*w) return nullptr;
  auto state = (*w)->get_state(container);
  if (!state.ok()) fatal("called `Result::unwrap()` on an `Err` value");
  return *state;
}

std::vector<ShallowListRecord> HistoryCache::shallow_list_elements(ContainerIdx container, const IdSpan& span) {
  std::vector<ShallowListRecord> out;
  std::unique_lock<WordMutex> lock;
  const ContainerState* state = shallow_root_state_of(container, lock);
  if (!state) return out;
  const CounterRange& r = span.counter;
  int64_t lo = r.min(), hi = r.norm_end();
  // The upper end is exclusive: for a span of counters 3 to 7 with `hi` 7, the item at 3 is in and
  // the one at 7 is not.
  auto in_span = [&](const IdFull& id) { return id.peer == span.peer && id.counter >= lo && id.counter < hi; };
  if (auto list = state->as_list(); list.ok()) {
    (*list)->for_each([&](const ListElem& e) {
      if (in_span(e.id)) out.push_back(ShallowListRecord{e.value, std::nullopt, e.id});
    });
  } else if (auto ml = state->as_movable_list(); ml.ok()) {
    (*ml)->for_each_item([&](const ListItem& item) {
      if (!item.pointed_by || !in_span(item.id)) return;
      const Element* e = (*ml)->element(*item.pointed_by);
      if (e == nullptr) fatal("no entry found for key");
      out.push_back(ShallowListRecord{e->value, item.pointed_by, item.id});
    });
  } else {
    fatal("internal error: entered unreachable code");
  }
  // The state is walked in list order, which need not follow the order in which the items were
  // written, so the records are sorted into counter order for the caller.
  std::sort(out.begin(), out.end(),
            [](const ShallowListRecord& a, const ShallowListRecord& b) { return a.id.counter < b.id.counter; });
  return out;
}

// Unlike shallow_list_elements this includes slots no element points to, keeps list order, and
// answers a container of another kind with an empty result.
std::vector<ID> HistoryCache::shallow_movable_list_slots(ContainerIdx container) {
  std::vector<ID> out;
  std::unique_lock<WordMutex> lock;
  const ContainerState* state = shallow_root_state_of(container, lock);
  if (!state) return out;
  auto ml = state->as_movable_list();
  if (!ml.ok()) return out;
  (*ml)->for_each_item([&](const ListItem& item) { out.push_back(item.id.id()); });
  return out;
}

// Keeps the part of a chunk that lies in the span. A chunk of 5 characters at counter 10, cut by a
// span of 12 up to but not including 20, gives from 12 and to 15: characters 2 to 4, with the
// Lamport time raised by 2 to match.
void ShallowTextPieces::add_chunk(ID id, std::string_view text, uint32_t unicode_len, Lamport lamport) {
  if (id.peer != span_.peer) return;
  const int64_t first = id.counter, lo = span_.counter.min(), hi = span_.counter.norm_end();
  const int64_t from = std::max(first, lo), to = std::min(first + int64_t{unicode_len}, hi);
  if (from >= to) return;
  // Character offsets into the chunk, turned into byte offsets (op.h brings
  // the UTF-8 helpers).
  const uint64_t cf = static_cast<uint64_t>(from - first), ct = static_cast<uint64_t>(to - first);
  const size_t bf = utf8_char_offset(text, cf), bt = utf8_char_offset(text, ct);
  out_.push_back(ShallowTextPiece{ShallowTextPiece::Chunk, ID{id.peer, static_cast<Counter>(from)},
                                  std::string(text.substr(bf, bt - bf)), static_cast<uint32_t>(ct - cf), std::nullopt,
                                  lamport + static_cast<Lamport>(cf)});
}

void ShallowTextPieces::add_anchor(ID id, std::optional<StyleAnchor> anchor) {
  if (id.peer == span_.peer && span_.counter.contains(id.counter)) {
    out_.push_back(ShallowTextPiece{ShallowTextPiece::Anchor, id, std::string(), 0, std::move(anchor)});
  }
}

void ShallowTextPieces::add_text(const RichtextContainerState& text) {
  text.for_each_elem([&](const RichtextElem& e) {
    if (const TextChunk* t = e.text()) {
      add_chunk(t->id().id(), t->as_str(), t->unicode_len(), t->id().lamport);
    } else if (const StyleAnchor* a = e.anchor()) {
      // A mark is two ops: its Start anchor has the StyleStart op's id, its
      // End anchor the StyleEnd op's, one after it.
      ID id = a->style->id();
      if (a->anchor_type == AnchorType::End) id.counter = static_cast<Counter>(int64_t{id.counter} + 1);
      add_anchor(id, *a);
    }
  });
}

// Pieces are collected in document order and returned in counter order. The vector is moved out,
// so this is the last call on the object.
std::vector<ShallowTextPiece> ShallowTextPieces::take() {
  std::stable_sort(out_.begin(), out_.end(),
                   [](const ShallowTextPiece& a, const ShallowTextPiece& b) { return a.id.counter < b.id.counter; });
  return std::move(out_);
}

std::vector<ShallowTextPiece> HistoryCache::shallow_text_chunks(ContainerIdx container, const IdSpan& span) {
  std::unique_lock<WordMutex> lock;
  const ContainerState* state = shallow_root_state_of(container, lock);
  if (!state) return {};
  auto text = state->as_richtext();
  // A container without a shallow root state gives no pieces, but one whose state is not text
  // means the caller asked for the wrong kind.
  if (!text.ok()) fatal("called `Option::unwrap()` on a `None` value");
  ShallowTextPieces pieces(span);
  pieces.add_text(**text);
  return pieces.take();
}

SharedHistoryCache::~SharedHistoryCache() {
  // The op log holds a plain pointer to this object, so it is cleared here, and only if it still
  // points here: another cache may have registered since. The op log has to be alive at this
  // point.
  if (oplog_ && oplog_->change_listener == this) oplog_->change_listener = nullptr;
}

// Replaces the cache with an empty one over this op log's store. The new cache is in place before
// the listener is set, because on_new_change uses it without a check.
void SharedHistoryCache::reset(OpLog& oplog) {
  std::lock_guard<WordMutex> lock(mu_);
  oplog_ = &oplog;
  cache_ = std::make_unique<HistoryCache>(oplog.change_store);
  oplog.change_listener = this;
}

bool SharedHistoryCache::has_history_cache() {
  std::lock_guard<WordMutex> lock(mu_);
  return cache_ && cache_->has_checkout();
}

void SharedHistoryCache::free_history_cache() {
  std::lock_guard<WordMutex> lock(mu_);
  if (cache_) cache_->free_checkout();
}

void SharedHistoryCache::set_shallow_root_store(std::shared_ptr<ShallowRootStore> store) {
  auto root = std::make_shared<ShallowRootState>();
  root->store = std::move(store);
  // The root is prepared before the mutex is taken, and only the hand-over happens under it. reset
  // must have been called already, since the cache is used without a check.
  std::lock_guard<WordMutex> lock(mu_);
  cache_->set_shallow_root_state(std::move(root));
}

void SharedHistoryCache::on_new_change(const Change& change) {
  std::lock_guard<WordMutex> lock(mu_);
  // Both flags are set, and insert_op passes over any part not yet created. Map ops go in whether
  // or not their key is covered, so keys already marked covered stay complete for the changes
  // received here.
  cache_->insert_by_new_change(change, true, true);
}

}  // namespace kelp
