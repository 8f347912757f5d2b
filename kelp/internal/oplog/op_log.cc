/*
 * Keeps the op log's history: it checks and adds changes, answers lookups by id or Lamport time,
 * and replays ops between versions. The change store holds the changes and the causal graph holds
 * their dependencies, heads and version vector; both must learn of a change. An incoming change
 * can be trimmed and checked against the graph as it stands, then `insert_remote_change` passes it
 * to the journal, the graph, the listener and the arena before giving it to the store. Replay
 * walks graph nodes in causal order and fetches the matching stored changes as it goes.
 */
#include "kelp/internal/oplog/op_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/internal/dag/common_ancestor.h"
#include "kelp/internal/op/raw_op.h"
#include "kelp/internal/op/tree_op.h"

namespace kelp {

// Rounds half up: 1499 gives 1 and 1500 gives 2. Zero and negative input give 0, and values too
// near the maximum to add 500 are divided without rounding.
int64_t round_ms_to_seconds(int64_t ms) {
  if (ms <= 0) return 0;
  if (ms > INT64_MAX - 500) return INT64_MAX / 1000;
  return (ms + 500) / 1000;
}

int64_t get_sys_timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 must not stop the program: it reads as 0.
  return round_ms_to_seconds(ms);
}

// Members are initialised in declaration order, whatever the order here. The store must come
// before `arena` and `config`, whose initialisers move the parameters it reads, and before `dag`,
// which is given the store.
OpLog::OpLog(SharedArena arena_in, OpLogSettings config_in)
    : change_store(std::make_shared<ChangeStore>(arena_in, config_in.merge_interval_in_s)),
      arena(std::move(arena_in)),
      config(std::move(config_in)),
      dag(change_store) {}

// ---- Timestamps and the counter check ----

int64_t OpLog::max_timestamp_of_frontiers(const Frontiers& frontiers) const {
  // The graph may remember the answer for these heads; otherwise it is worked out below and handed
  // back to be remembered.
  if (std::optional<int64_t> known = dag.latest_max_timestamp(frontiers)) return *known;
  int64_t out = 0;
  size_t holders = 0;
  for (ID id : frontiers) {
    // The latest changes: decoded when the history was loaded or made here.
    auto c = expect_parsed(change_store->get_change(id));
    if (!c) fatal("called `Option::unwrap()` on a `None` value");
    int64_t t = c->change().timestamp;
    // A new maximum restarts the count, and the next test then counts its first holder. Timestamps
    // 5, 7, 7 end with 7 and two holders; no heads give 0.
    if (t > out) {
      out = t;
      holders = 0;
    }
    if (t == out) ++holders;
  }
  dag.note_latest_max_timestamp(frontiers, out, holders);
  return out;
}

// Unlike `max_timestamp_of_frontiers`, this skips heads the store does not have and remembers
// nothing.
int64_t OpLog::max_known_timestamp_of_frontiers(const Frontiers& frontiers) const {
  int64_t out = 0;
  for (ID id : frontiers) {
    if (auto c = expect_parsed(change_store->get_change(id))) out = std::max(out, c->change().timestamp);
  }
  return out;
}

int64_t OpLog::timestamp_now() const {
  if (!config.record_timestamp->load()) return 0;
  return get_sys_timestamp();
}

// With detached editing on, a peer's new op must directly follow the last of its own ops that the
// deps include. If the deps reach counter 2 and the new op is at 5, ops 3 and 4 would be
// concurrent with it under the same peer, which is an error.
Result<void> OpLog::check_counter_against_deps(PeerID peer, Counter counter, const Frontiers& deps) const {
  if (counter == 0 || !config.editable_detached_mode->load()) return Result<void>();
  Counter last = -1;
  for (ID id : deps) {
    auto v = dag.get_vv(id);
    if (!v) fatal("called `Option::unwrap()` on a `None` value");
    auto e = v->get(peer);
    last = std::max(last, e ? *e - 1 : -1);
  }
  if (counter == last + 1) return Result<void>();
  return KelpError::ConcurrentOpsWithSamePeerID(peer, last, counter);
}

// ---- Adding changes ----

bool OpLog::trim_known_prefix(Change& change) const {
  auto end = dag.vv().get(change.id.peer);
  if (!end || change.id.counter >= *end) return true;
  if (change.ctr_end() <= *end) return false;
  change = change.slice(static_cast<uint64_t>(*end - change.id.counter), change.atom_len());
  return true;
}

Result<void> OpLog::check_change_lamport(const Change& change) const {
  // A change on the latest version follows its next Lamport time, which
  // the causal graph often knows: every known op, the peer's own previous
  // one too, lies below it.
  if (std::optional<Lamport> latest = dag.known_latest_next_lamport(); latest && change.deps == dag.frontiers()) {
    if (change.lamport != *latest)
      return KelpError::DecodeError("Change lamport does not follow from its dependencies");
    return Result<void>();
  }
  auto next = dag.next_lamport_of_frontiers(change.deps);
  if (!next) return KelpError::DecodeError("Change depends on ops that are not known");
  // The peer's own previous op comes before the change whatever its deps
  // say (the graph requires it, holds_all_deps).
  Lamport want = *next;
  // A change that depends on its predecessor alone has looked it up already.
  const ID predecessor{change.id.peer, change.id.counter - 1};
  // For example, if the deps give 7 as the next Lamport time but the peer's previous op has 9, the
  // change must carry 10.
  if (change.id.counter > 0 && change.deps.as_single() != predecessor) {
    if (auto own = dag.get_lamport(predecessor)) want = std::max(want, *own + 1);
  }
  if (change.lamport != want) return KelpError::DecodeError("Change lamport does not follow from its dependencies");
  return Result<void>();
}

// Rejects a tree op that names a node its author could not have seen. Create's target is exempt
// because the op makes it, Delete's parent is not looked at, and the deleted root needs no
// creating op.
Result<void> OpLog::check_tree_causality(const Change& change) const {
  std::optional<VersionVector> past;  // of the change's deps, made at its first tree op
  for (const Op& op : change.ops) {
    const TreeOpContent* t = op.content.as_tree();
    if (t == nullptr) continue;
    auto seen = [&](TreeID node) {
      // The peer's own earlier ops always come before; so does the op itself
      // (a creation among the deleted nodes travels as a Delete of the node
      // it makes).
      if (node.peer == change.id.peer && node.counter <= op.counter) return true;
      // The version is computed only when a node of another peer, or a later one of this peer, is
      // named. If the deps cannot be resolved it is empty, and such a node is refused.
      if (!past) past = dag.frontiers_to_vv(change.deps).value_or(VersionVector());
      return past->includes_id(node.id());
    };
    const TreeOp& o = *t->op;
    if (o.kind != TreeOp::Create && !seen(o.target)) return KelpError::DecodeDataCorruptionError();
    if (o.kind != TreeOp::Delete && o.parent && *o.parent != kDeletedTreeRoot && !seen(*o.parent)) {
      return KelpError::DecodeDataCorruptionError();
    }
  }
  return Result<void>();
}

// Must run before the graph takes the change: whether the peer was known and whether the deps are
// the latest heads can only be read from the old state.
[[gnu::noinline]] void OpLog::journal_remote_change(const Change& change) {
  JournalChange& j = journal->changes.emplace_back();
  j.id = change.id;
  j.lamport = change.lamport;
  j.peer_was_known = dag.vv().get(change.id.peer).has_value();
  // One more peer may make the table grow: the copy is taken a little
  // before it can.
  if (!j.peer_was_known && !journal->copy_before_rehash && dag.vv().may_rehash_on_new_peer()) {
    journal->copy_before_rehash = dag.vv();
    // The entry for this change is already appended, so it is left out of the count. If it is the
    // third, the count is 2 and `before` undoes two changes from the copy.
    journal->copied_after = journal->changes.size() - 1;
  }
  j.extends_latest = change.deps == dag.frontiers();
  j.op_count = change.ops.size();
  // The op is copied because the change itself is later moved into the store.
  if (j.op_count == 1) j.only_op = change.ops.front();
  j.maps_only = std::all_of(change.ops.begin(), change.ops.end(), [](const Op& op) {
    ContainerType::Kind kind = op.container.get_type().kind;
    return kind == ContainerType::Unknown || (kind == ContainerType::Map && op.content.as_map());
  });
}

[[gnu::noinline]] void OpLog::link_child_containers(const Change& change, bool from_local) {
  std::vector<ContainerID> children;
  for (const Op& op : change.ops) {
    if (!op_may_name_children(op, from_local)) continue;
    // The visitor may run with the value arena locked, so children are only collected here and are
    // registered after it returns.
    visit_op_child_containers(arena, op, [&](const ContainerID& c) { children.push_back(c); });
    for (const ContainerID& c : children) arena.set_parent(arena.register_container(c), op.container);
    children.clear();
  }
}

int64_t OpLog::insert_remote_change(Change&& change, ID last) {
  const bool journaled = journal != nullptr;
  // The order matters. The journal needs the graph's state before the change, the recorded end
  // needs the state after it, and the store comes last because it consumes the change.
  if (journaled) journal_remote_change(change);
  dag.handle_new_change(change, false, last);
  if (journaled) journal->changes.back().end = dag.vv().end_of(change.id.peer);
  if (change_listener) change_listener->on_new_change(change);
  // Child containers the ops create get their parent link now, so depths
  // are known before any state or diff asks.
  link_child_containers(change, false);
  return change_store->insert_change(std::move(change), true, false);
}

// Cuts a span wherever a graph node begins and pairs each piece with its dependencies. With nodes
// 0 to 5 and 5 to 9 (ends exclusive), span 2 to 7 gives 2 to 5 depending on op 1, and 5 to 7 with
// the second node's own deps. An op missing from the graph is fatal.
std::vector<std::pair<IdSpan, Frontiers>> OpLog::split_span_by_deps(const IdSpan& span) const {
  std::vector<std::pair<IdSpan, Frontiers>> out;
  Counter start = static_cast<Counter>(span.counter.min());
  Counter end = static_cast<Counter>(span.counter.norm_end());
  Counter counter = start;
  while (counter < end) {
    auto node = dag.get_node(ID{span.peer, counter});
    if (!node) fatal("called `Option::unwrap()` on a `None` value");
    Frontiers deps;
    if (counter == (*node)->cnt) {
      deps = (*node)->deps;
    } else {
      if (counter == 0) fatal("internal error: entered unreachable code");
      // Inside a node each op depends on the one before it, which the graph does not store
      // separately.
      deps = Frontiers(ID{span.peer, counter - 1});
    }
    Counter part_end = std::min((*node)->ctr_end(), end);
    out.emplace_back(IdSpan(span.peer, counter, part_end), std::move(deps));
    counter = part_end;
  }
  return out;
}

// An exact match is returned as a pointer to the pending change, valid only while that change
// stays in place; a partial overlap is returned as a slice of its own. Neither is set when nothing
// overlaps.
OpLog::CommittingPart OpLog::committing_change_in_span(const IdSpan& span) const {
  CommittingPart out;
  if (!committing_change_) return out;
  const Change& c = *committing_change_;
  uint64_t len = c.atom_len();
  if (span.peer == c.id.peer && span.counter.start == c.id.counter &&
      static_cast<int64_t>(span.counter.end) == static_cast<int64_t>(c.id.counter) + static_cast<int64_t>(len)) {
    out.whole = &c;
    return out;
  }
  if (span.peer != c.id.peer || len == 0) return out;
  auto ov = span.overlap_offsets(c.id_span());
  if (ov && ov->first < ov->second) out.part = c.slice(ov->first, ov->second);
  return out;
}

// ---- Lookups ----

Result<std::optional<ID>> OpLog::idlp_to_id(IdLp id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->change_at_or_before_lamport(id.peer, id.lamport));
  if (!c) return std::optional<ID>();
  const Change& ch = c->change();
  // The change found may end before the wanted time, as a peer's Lamport times can have gaps. For
  // a change at lamport 50 and counter 7 with 4 atoms, lamport 52 maps to counter 9 and 54 gives
  // none.
  if (id.lamport >= ch.lamport && static_cast<uint64_t>(id.lamport - ch.lamport) < ch.atom_len()) {
    return std::optional<ID>(ID{ch.id.peer, ch.id.counter + static_cast<Counter>(id.lamport - ch.lamport)});
  }
  return std::optional<ID>();
}

Result<std::optional<Lamport>> OpLog::get_lamport_of_id(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  if (!c) return std::optional<Lamport>();
  return std::optional<Lamport>(c->change().lamport + static_cast<Lamport>(id.counter - c->change().id.counter));
}

Result<std::optional<Frontiers>> OpLog::get_deps_of(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  if (!c) return std::optional<Frontiers>();
  if (id.counter == c->change().id.counter) return std::optional<Frontiers>(c->change().deps);
  // Only a change's first op carries stored deps; a later one depends on its predecessor.
  return std::optional<Frontiers>(Frontiers(ID{id.peer, saturating_add(id.counter, -1)}));
}

// Gives the Lamport time at which the last op of the change holding `id` starts, not that of the
// op's last atom: lamport 30 at counter 5 with a last op at counter 8 gives 33. An unknown id
// gives the maximum.
Result<Lamport> OpLog::change_lamport_last(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  if (!c) return kMaxLamport;
  const Change& ch = c->change();
  Counter last_op = ch.ops.empty() ? ch.id.counter : ch.ops.back().counter;
  return ch.lamport + static_cast<Lamport>(last_op - ch.id.counter);
}

// This is the Lamport time of the first op in the change holding `id`, whereas `get_lamport_of_id`
// adds the offset of `id` itself. An unknown id gives 0.
Result<Lamport> OpLog::get_lamport_at(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  return c ? c->change().lamport : Lamport{0};
}

Result<std::optional<OpInBlock>> OpLog::get_op_at(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  if (!c) return std::optional<OpInBlock>();
  return op_at_counter(*c, id.counter);
}

// Returns the whole change around `id` with arena ranges replaced by real values and text, so that
// it can be read without the arena.
Result<std::optional<ValueChange>> OpLog::get_change_by_value_at(ID id) const {
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, change_store->get_change(id));
  if (!c) return std::optional<ValueChange>();
  const Change& ch = c->change();
  ValueChange out;
  out.id = ch.id;
  out.lamport = ch.lamport;
  out.deps = ch.deps;
  out.timestamp = ch.timestamp;
  out.commit_msg = ch.commit_msg;
  for (const Op& op : ch.ops) {
    auto cid = arena.idx_to_id(op.container);
    if (!cid) fatal("called `Option::unwrap()` on a `None` value");
    ContainerType kind = op.container.get_type();
    auto convert = [&]() -> ValueOpContent {
      if (const MapOpContent* m = op.content.as_map()) return ValueMapSet{m->key, m->value};
      if (const TreeOpContent* t = op.content.as_tree()) return *t;
      if (const UnknownOpContent* u = op.content.as_unknown()) return ValueUnknownOp{u->prop, u->value};
      // Map, tree and unknown contents have returned by now, so what is left is a list op and the
      // pointer is not checked.
      const StoredListOp& l = *op.content.as_list();
      if (auto* ins = l.get<StoredListOp::Insert>()) {
        // The same stored insert serves lists and text; the container's type decides whether its
        // range is in the value arena or counts Unicode characters in the text arena.
        if (kind.kind == ContainerType::List || kind.kind == ContainerType::MovableList) {
          return ListOp(ListOp::Insert{ListSlice::owned(arena.get_values(ins->slice.start, ins->slice.end)), ins->pos});
        }
        if (kind.kind == ContainerType::Text) {
          BytesSlice text = arena.slice_str_by_unicode(ins->slice.start, ins->slice.end);
          std::string s = text.to_string();
          uint32_t n = utf8_char_count(s);
          return ListOp(ListOp::Insert{ListSlice::raw_str(std::move(s), n), ins->pos});
        }
        fatal("internal error: entered unreachable code");
      }
      if (auto* ins = l.get<StoredListOp::InsertText>()) {
        if (kind.kind != ContainerType::Text) fatal("internal error: entered unreachable code");
        return ListOp(ListOp::Insert{ListSlice::raw_str(ins->slice.to_string(), ins->unicode_len), ins->pos});
      }
      if (auto* d = l.get<StoredListOp::Delete>()) return ListOp(*d);
      if (auto* m = l.get<StoredListOp::Move>()) return ListOp(*m);
      if (auto* s = l.get<StoredListOp::Set>()) return ListOp(*s);
      if (auto* s = l.get<StoredListOp::StyleStart>()) return ListOp(*s);
      return ListOp(ListOp::StyleEnd{});
    };
    out.ops.push_back(ValueOp{std::move(*cid), convert(), op.counter});
  }
  return std::optional<ValueChange>(std::move(out));
}

OpLog::Stats OpLog::debug_stats() const {
  Stats s;
  expect_parsed(change_store->visit_all_changes([&](const Change& c) {
    ++s.changes;
    s.ops += c.ops.runs().size();
    s.atom_ops += static_cast<size_t>(c.atom_len());
  }));
  s.dag_nodes = dag.node_count();
  std::printf("total changes: %zu\ntotal ops: %zu\ntotal atom ops: %zu\ntotal dag node: %zu\n", s.changes, s.ops,
              s.atom_ops, s.dag_nodes);
  return s;
}

// The graph is set up from what the import reports, so the store goes first; if the import fails,
// the graph is not touched.
Result<void> OpLog::decode_change_store(Bytes image) {
  // A history whose Lamport times do not follow from its dependencies is
  // refused like an update holding such a change.
  KELP_ASSIGN_OR_RETURN(StoreImportInfo info, change_store->import_all(std::move(image), true));
  return dag.init_from_shallow_root(info);
}

Bytes OpLog::encode_change_store() { return change_store->encode_all(dag.vv(), dag.frontiers()); }

// The copy begins where the kept history begins. None means that the graph cannot resolve the
// given heads.
std::optional<Bytes> OpLog::fork_changes_up_to(const Frontiers& frontiers) const {
  auto vv = dag.frontiers_to_vv(frontiers);
  if (!vv) return std::nullopt;
  return expect_parsed(change_store->fork_range(dag.shallow_since_vv().to_vv(), frontiers, *vv));
}

// ---- Replay from the common ancestor ----

ChangesFromAncestor OpLog::iter_from_common_ancestor(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                                     const VersionVector& to_vv, const Frontiers& to_frontiers) const {
  // The replay covers both sides: the ops only `from` has as well as those only `to` has.
  VersionVector merged = from_vv;
  merged.merge(to_vv);
  bool to_greater = to_vv.partial_compare(from_vv) == std::partial_ordering::greater;
  Frontiers common;
  DiffMode mode;
  // With no target heads the meeting point is the empty version, so no search of the graph is
  // needed.
  if (to_frontiers.empty()) {
    mode = to_greater ? DiffMode::Import : DiffMode::Checkout;
  } else {
    // Also where one version holds the other, and in a trimmed history: the
    // ops between them may have a branch that forked below the smaller one,
    // which a list's tracker must replay from where the two meet.
    std::tie(common, mode) = find_common_ancestor(dag, from_frontiers, to_frontiers);
    if (mode == DiffMode::Checkout && to_greater) mode = DiffMode::Import;
  }
  // The caller's versions need no walk; only a meeting point elsewhere
  // computes its version from the graph.
  std::optional<VersionVector> common_vv;
  if (common == from_frontiers) {
    common_vv = from_vv;
  } else if (common == to_frontiers) {
    common_vv = to_vv;
  } else {
    common_vv = dag.frontiers_to_vv(common);
  }
  if (!common_vv) fatal("called `Option::unwrap()` on a `None` value");
  CounterSpanMap target;
  for (const auto& [peer, end] : merged) {
    Counter s = common_vv->end_of(peer);
    // A peer at 3 in the common version and 8 in the merged one contributes counters 3 to 7; peers
    // with nothing newer are left out.
    if (end > s) target.emplace(peer, CounterRange{s, end});
  }
  CausalOrderIter iter(dag, common, target);
  // The iterator takes over the common version, while the result also returns it to the caller.
  VersionVector copy = *common_vv;
  return ChangesFromAncestor{std::move(copy), mode,
                             ChangesFromAncestorIter(*this, std::move(*common_vv), std::move(merged), std::move(iter))};
}

// The iterator keeps pointers to both version vectors, so the caller must keep them alive and in
// place while it is used.
ChangesFromAncestorIter OpLog::iter_after(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                          const VersionVector& to_vv, const CounterSpanMap& spans) const {
  return ChangesFromAncestorIter::borrowing(*this, from_vv, to_vv, CausalOrderIter(dag, from_frontiers, spans));
}

ChangesFromAncestorIter::ChangesFromAncestorIter(const OpLog& oplog, VersionVector common_vv, VersionVector merged,
                                                 CausalOrderIter iter)
    : ChangesFromAncestorIter(oplog, nullptr, nullptr, std::move(iter)) {
  // The versions are held on the heap so that the pointers to them stay valid when the iterator is
  // moved. The delegated constructor can run with null pointers because it only fetches the first
  // node.
  owned_common_ = std::make_unique<VersionVector>(std::move(common_vv));
  owned_merged_ = std::make_unique<VersionVector>(std::move(merged));
  common_vv_ = owned_common_.get();
  merged_ = owned_merged_.get();
}

ChangesFromAncestorIter ChangesFromAncestorIter::borrowing(const OpLog& oplog, const VersionVector& common_vv,
                                                           const VersionVector& merged, CausalOrderIter iter) {
  return ChangesFromAncestorIter(oplog, &common_vv, &merged, std::move(iter));
}

ChangesFromAncestorIter::ChangesFromAncestorIter(const OpLog& oplog, const VersionVector* common_vv,
                                                 const VersionVector* merged, CausalOrderIter iter)
    : oplog_(&oplog), common_vv_(common_vv), merged_(merged), iter_(std::move(iter)) {
  current_ = iter_.next();
}

// Yields one stored change per call. A graph node may span several: for a node 0 to 10, a common
// end of 2, a merged end of 9 and stored changes 0 to 6 and 6 to 12, the first call starts at 2
// and leaves `position_` at 6, and the second starts at 6 and moves on to the next node.
Result<std::optional<ReplayItem>> ChangesFromAncestorIter::next() {
  if (!current_) return std::optional<ReplayItem>();
  AppDagNode node = current_->node;
  PeerID p = node->peer;
  Counter start = std::max({node->cnt, position_, common_vv_->end_of(p)});
  Counter end = std::min(merged_->end_of(p), node->ctr_end());
  KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, oplog_->change_store->get_change(ID{p, start}));
  if (!c) fatal("called `Option::unwrap()` on a `None` value");
  Counter c_end = c->change().ctr_end();
  if (c_end < end) {
    position_ = c_end;
  } else {
    current_ = iter_.next();
    // The next node may belong to another peer, so the old position must not raise its start.
    position_ = 0;
  }
  // `current_` may already be the next node, so the step's own node and change start are kept for
  // `step_vv`.
  step_change_start_ = c->change().id.counter;
  step_node_ = std::move(node);
  vv_ready_ = false;
  return std::optional<ReplayItem>(ReplayItem{std::move(*c), start, end, this});
}

// Computed on first request and kept until the next step, so replays that never ask do not pay for
// it. It takes the graph's version for the node and raises the peer's end to the change's first
// counter: for a change at 6 in a node starting at 0, that end becomes at least 6.
const VersionVector& ChangesFromAncestorIter::step_vv() const {
  if (vv_ready_) return vv_;
  if (!step_node_) fatal("called `Option::unwrap()` on a `None` value");
  vv_.clear();
  vv_.merge_im(oplog_->dag.ensure_vv_for(*step_node_));
  vv_.insert_max((*step_node_)->peer, step_change_start_);
  vv_ready_ = true;
  return vv_;
}

// The version belongs to the iterator's latest step, so read it before calling `next` again and
// while the iterator is still in place.
const VersionVector& ReplayItem::vv() const { return iter->step_vv(); }

}  // namespace kelp
