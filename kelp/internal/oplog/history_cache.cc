/*
 * Indexes the op history so that map values, movable list elements and tree ops can be looked up
 * for an older version. Map, move and set entries live in one index and tree ops in another; each
 * is created on demand by a pass over the stored changes, and single new changes go through the
 * same insertion path. Entries made from map and set ops hold only the op's counter, so a query
 * fetches the value from the change store. Queries walk the candidates backwards and stop at the
 * first one inside the version. List queries fall back to the element's insertion in the op log.
 */
#include "kelp/internal/oplog/history_cache.h"

#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

// The op (peer, counter) from the store; a missing one is an invariant break.
OpInBlock stored_op(const ChangeStore& store, PeerID peer, Counter counter) {
  auto change = store.get_change(ID{peer, counter});
  if (!change) fatal("called `Option::unwrap()` on a `None` value");
  auto op = op_at_counter(*change, counter);
  if (!op) fatal("called `Option::unwrap()` on a `None` value");
  return std::move(*op);
}

// A version holds exclusive ends: with an end of 5 for the peer, counters 0 to 4 are in and 5 is
// not.
bool in_version(const VersionVector& v, PeerID peer, Counter counter) { return counter < v.end_of(peer); }

}  // namespace

CheckoutHistory& HistoryCache::ensure_built() {
  // Both flags are read before either index is created, so the pass fills only the new ones. If
  // the tree history was built earlier, this adds the checkout index without inserting the tree
  // ops again.
  bool need_checkout = !checkout_;
  bool need_trees = !trees_;
  if (need_checkout) checkout_.emplace();
  if (need_trees) trees_.emplace();
  if (need_checkout || need_trees) build(need_checkout, need_trees);
  return *checkout_;
}

void HistoryCache::ensure_tree_history() {
  if (trees_) return;
  trees_.emplace();
  build(false, true);
}

// The flags choose what is filled and the optionals say what exists; an index must be created
// before this call or its ops are skipped.
void HistoryCache::build(bool for_checkout, bool for_trees) {
  if (!(for_checkout || for_trees) || !(checkout_ || trees_)) return;
  change_store_->visit_all_changes([&](const Change& c) { insert_by_new_change(c, for_checkout, for_trees); });
  // Shallow entries have no op in the visited changes, so a fresh checkout index gets them from
  // the saved list.
  if (for_checkout && checkout_) {
    for (const ShallowMapEntry& e : shallow_map_entries_) insert_shallow_map_entry(e);
  }
}

void HistoryCache::insert_by_new_change(const Change& change, bool for_checkout, bool for_trees) {
  if (!checkout_ && !trees_) return;
  for (const Op& op : change.ops) {
    // Lamport times and counters advance together inside a change: with lamport 100 at counter 20,
    // the op at counter 23 gets 103.
    Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
    insert_op(op, change.id.peer, lamport, for_checkout, for_trees);
  }
}

void HistoryCache::insert_op(const Op& op, PeerID peer, Lamport lamport, bool for_checkout, bool for_trees) {
  ContainerType kind = op.container.get_type();
  switch (kind.kind) {
    case ContainerType::Map: {
      if (!for_checkout || !checkout_) return;
      const MapOpContent* set = op.content.as_map();
      if (!set) fatal("internal error: entered unreachable code");
      // The key string is replaced by its registered index, which keeps entries small and lets
      // `map_value_at` step from key to key by number.
      uint32_t k = static_cast<uint32_t>(checkout_->map_keys.register_value(set->key));
      checkout_->map_entries.insert(MapHistoryEntry{op.container, k, lamport, peer, HistoryOpSource{op.counter}});
      return;
    }
    case ContainerType::MovableList: {
      if (!for_checkout || !checkout_) return;
      const StoredListOp* list = op.content.as_list();
      if (!list) fatal("internal error: entered unreachable code");
      // Only moves and sets are indexed. Inserts and deletes pass through without an entry, since
      // an element's first value and position are found from its own id.
      if (auto* mv = list->get<StoredListOp::Move>()) {
        checkout_->list_moves.insert(MoveHistoryEntry{mv->elem_id, IdFull{peer, lamport, op.counter}});
      } else if (auto* st = list->get<StoredListOp::Set>()) {
        checkout_->list_sets.insert(SetHistoryEntry{st->elem_id, peer, lamport, HistoryOpSource{op.counter}});
      }
      return;
    }
    case ContainerType::Tree: {
      // Tree ops are keyed by lamport and then peer, and inserting the same key again replaces the
      // entry instead of duplicating it.
      if (!for_trees || !trees_) return;
      const TreeOpContent* t = op.content.as_tree();
      if (!t) fatal("called `Option::unwrap()` on a `None` value");
      (*trees_)[op.container].ops.insert_or_assign(TreeOpHistory::Key{lamport, peer},
                                                   std::make_pair(t->op, op.counter));
      return;
    }
    default:
      return;
  }
}

// Needs the tree history built, else it is fatal. Null means that no tree op was recorded for the
// container; otherwise the pointer refers into the index itself.
TreeOpHistory* HistoryCache::tree_history(ContainerIdx container) {
  if (!trees_) fatal("called `Option::unwrap()` on a `None` value");
  auto it = trees_->find(container);
  return it == trees_->end() ? nullptr : &it->second;
}

// Keeps a map value that comes from the shallow root rather than from an op. It is saved even when
// the index exists, so that a later build can insert it again; the value sits behind a shared
// pointer, which both places refer to.
void HistoryCache::add_shallow_root_map_entry(ContainerIdx container, InternalString key,
                                              std::optional<KelpValue> value, Lamport lamport, PeerID peer) {
  ShallowMapEntry e{container, std::move(key), std::make_shared<const std::optional<KelpValue>>(std::move(value)),
                    lamport, peer};
  // This must come before the push, which moves the entry away.
  if (checkout_) insert_shallow_map_entry(e);
  shallow_map_entries_.push_back(std::move(e));
}

void HistoryCache::insert_shallow_map_entry(const ShallowMapEntry& e) {
  uint32_t k = static_cast<uint32_t>(checkout_->map_keys.register_value(e.key));
  checkout_->map_entries.insert(
      MapHistoryEntry{e.container, k, e.lamport, e.peer, HistoryStored<std::optional<KelpValue>>{e.value}});
}

// Finds the winning entry of each key, going from the highest key index down. It relies on entries
// sorted by container, key, lamport and peer. Without a built checkout index the result is empty,
// so callers build it first.
std::unordered_map<InternalString, MapValue> HistoryCache::map_value_at(ContainerIdx container,
                                                                        const VersionVector& version) {
  std::unordered_map<InternalString, MapValue> out;
  if (!checkout_) return out;
  const auto& entries = checkout_->map_entries;
  uint32_t u = UINT32_MAX;
  MapHistoryEntry lo{container, 0, 0, 0, HistoryOpSource{}};
  for (;;) {
    MapHistoryEntry hi{container, u, 0, 0, HistoryOpSource{}};
    auto begin = entries.lower_bound(lo);
    // The bound has lamport and peer 0, so it lies before every entry of key `u`. Once key 7 is
    // answered, the next search starts among keys below 7 and skips its older writes.
    auto it = entries.lower_bound(hi);
    const MapHistoryEntry* found = nullptr;
    // Say key 7 has writes at counters 4 and 9 from one peer whose end is 6: 9 is passed over and
    // 4 wins. A key with no write in the version is walked through into the next lower key.
    while (it != begin) {
      --it;
      const MapHistoryEntry& e = *it;
      bool belongs = std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, HistoryOpSource>) {
              return in_version(version, e.peer, s.counter);
            } else {
              // A shallow root value has no counter to compare and counts as present in any
              // version asked for.
              return true;
            }
          },
          e.source);
      if (belongs) {
        found = &e;
        break;
      }
    }
    if (!found) return out;
    const InternalString* key = checkout_->map_keys.get(found->key);
    if (!key) fatal("called `Option::unwrap()` on a `None` value");
    MapValue mv;
    mv.lamp = found->lamport;
    mv.peer = found->peer;
    if (auto* s = std::get_if<HistoryStored<std::optional<KelpValue>>>(&found->source)) {
      mv.value = *s->value;
    } else {
      Counter c = std::get<HistoryOpSource>(found->source).counter;
      OpInBlock op = stored_op(*change_store_, found->peer, c);
      const MapOpContent* set = op.op().content.as_map();
      if (!set) fatal("internal error: entered unreachable code");
      mv.value = set->value;
    }
    out.insert_or_assign(*key, std::move(mv));
    u = found->key;
  }
}

// Takes the last set of the element that the version includes, else the value it was inserted
// with. The result is none when the insertion itself is outside the version. Sets are seen only if
// the checkout index is built.
std::optional<HistoryCache::ElementValue> HistoryCache::list_element_value_at(IdLp element,
                                                                              const VersionVector& version,
                                                                              const OpLog& oplog) {
  if (checkout_) {
    const auto& sets = checkout_->list_sets;
    auto begin = sets.lower_bound(SetHistoryEntry{element, 0, 0, HistoryOpSource{}});
    auto it = sets.upper_bound(SetHistoryEntry{element, kMaxPeer, kMaxLamport, HistoryOpSource{}});
    while (it != begin) {
      --it;
      const SetHistoryEntry& e = *it;
      if (auto* s = std::get_if<HistoryStored<KelpValue>>(&e.source)) {
        return ElementValue{*s->value, e.op_peer, e.op_lamport};
      }
      Counter c = std::get<HistoryOpSource>(e.source).counter;
      if (!in_version(version, e.op_peer, c)) continue;
      OpInBlock op = stored_op(*change_store_, e.op_peer, c);
      const StoredListOp* list = op.op().content.as_list();
      const StoredListOp::Set* set = list ? list->get<StoredListOp::Set>() : nullptr;
      if (!set) fatal("internal error: entered unreachable code");
      return ElementValue{set->value, e.op_peer, op.lamport()};
    }
  }
  auto id = oplog.idlp_to_id(element);
  if (!id) fatal("called `Option::unwrap()` on a `None` value");
  if (!in_version(version, id->peer, id->counter)) return std::nullopt;
  OpInBlock op = stored_op(*change_store_, id->peer, id->counter);
  const StoredListOp* list = op.op().content.as_list();
  const StoredListOp::Insert* ins = list ? list->get<StoredListOp::Insert>() : nullptr;
  if (!ins) fatal("internal error: entered unreachable code");
  // One insert op can hold many values, so the element's offset in the op selects its slot: for an
  // op at counter 10 with its slice starting at 40, counter 12 reads slot 42.
  auto v = oplog.arena.get_value(ins->slice.start + static_cast<uint32_t>(id->counter - op.op().counter));
  if (!v) fatal("called `Option::unwrap()` on a `None` value");
  return ElementValue{std::move(*v), id->peer, element.lamport};
}

// The position is named by the op that put the element there: the last move inside the version, or
// the insertion when there is none.
std::optional<IdFull> HistoryCache::list_element_position_at(IdLp element, const VersionVector& version,
                                                             const OpLog& oplog) {
  if (checkout_) {
    const auto& moves = checkout_->list_moves;
    auto begin = moves.lower_bound(MoveHistoryEntry{element, IdFull{0, 0, 0}});
    auto it = moves.upper_bound(MoveHistoryEntry{element, IdFull{kMaxPeer, kMaxLamport, 0}});
    while (it != begin) {
      --it;
      const MoveHistoryEntry& e = *it;
      if (!in_version(version, e.op.peer, e.op.counter)) continue;
      // The entry's own lamport serves when the op log cannot supply one for the move.
      Lamport lamport = oplog.get_lamport_of_id(e.op.id()).value_or(e.op.lamport);
      return IdFull{e.op.peer, lamport, e.op.counter};
    }
  }
  auto id = oplog.idlp_to_id(element);
  if (!id) fatal("called `Option::unwrap()` on a `None` value");
  if (!in_version(version, id->peer, id->counter)) return std::nullopt;
  return IdFull{id->peer, element.lamport, id->counter};
}

}  // namespace kelp
