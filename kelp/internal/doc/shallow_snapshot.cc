#include "kelp/internal/doc/shallow_snapshot.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/fast_snapshot.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

const Bytes& frontiers_key() {
  static const Bytes* k = new Bytes(Bytes::from_str("fr"));
  return *k;
}

// Moves the state to `target` while the export holds the slot. The versions
// asked here lie in the op log; a move fails only on a stored record that
// does not decode, and then leaves the document where it was.
Result<void, KelpEncodeError> move_to(KelpDocImpl& doc, const Frontiers& target) {
  KELP_TRY_MAP(doc._checkout_without_emitting(target, false), KelpEncodeError::CorruptedData);
  return {};
}

// Where the document stood before an encoder moved it: the version its
// state showed and its detached mark. restore() puts both back and drops
// the events of the moves; should the move back fail, the document stays
// detached where the state stands.
struct ShownVersion {
  Frontiers frontiers;
  bool detached = false;

  static ShownVersion of(KelpDocImpl& doc) { return ShownVersion{doc.state_frontiers(), doc.is_detached()}; }
  Result<void, KelpEncodeError> restore(KelpDocImpl& doc) const {
    Result<void, KelpEncodeError> back;
    if (!(doc.state_frontiers() == frontiers)) back = move_to(doc, frontiers);
    if (back.ok() && !detached) doc.set_detached(false);
    (void)doc.take_state_events();
    return back;
  }
  // restore() after a failure: the failure is what the encoder reports.
  KelpEncodeError restore_after(KelpDocImpl& doc, KelpEncodeError e) const {
    (void)restore(doc);
    return e;
  }
};

// The containers alive in the state, each sure to have a record or a
// state. Error: a record it reads does not decode.
Result<ContainerIdSet, KelpEncodeError> alive_containers(DocState& state) {
  KELP_ASSIGN_OR_RETURN_MAP(ContainerIdSet alive, state.ensure_all_alive_containers(), KelpEncodeError::CorruptedData);
  return alive;
}

// A load reads the root part of a shallow snapshot whole (the history after
// the root reads it where it cannot fail): every state it is to hold must
// decode, or the export writes what no load takes. Error: the first record
// that does not decode.
Result<void, KelpEncodeError> root_states_decode(DocState& state, const ContainerIdSet& alive) {
  for (const ContainerID& id : alive) {
    if (!kind_has_state(id.container_type())) continue;
    std::optional<ContainerIdx> idx = state.arena().id_to_idx(id);
    if (!idx) continue;
    KELP_TRY_MAP(state.store().get_container(*idx), KelpEncodeError::CorruptedData);
  }
  return {};
}

bool holds_unknown(const ContainerIdSet& ids) {
  for (const ContainerID& id : ids) {
    if (id.container_type().kind == ContainerType::Unknown) return true;
  }
  return false;
}

// The state's table after writing back every decoded state, cut to the
// containers `kept`, with "fr" set to `start` when given.
Bytes export_kept(KvWrapper table, const ContainerIdSet& kept, const std::optional<Frontiers>& start) {
  table.retain_if([&](ByteView key) {
    auto id = ContainerID::from_bytes(key);
    return id.ok() && kept.count(*id) != 0;
  });
  if (start) table.set(frontiers_key(), Bytes(start->encode()));
  return table.export_all();
}

// The number of op ids between the start version and the latest one.
int64_t ops_after(const VersionVector& start, const VersionVector& latest) {
  int64_t n = 0;
  for (const auto& [peer, end] : latest) n += std::max<int64_t>(0, int64_t{end} - start.end_of(peer));
  return n;
}

}  // namespace

Result<void, KelpEncodeError> check_frontiers_exportable(KelpDocImpl& doc, const Frontiers& frontiers) {
  OpLogGuard og = doc.inner()->oplog.lock();
  const OpLog& oplog = **og;
  bool known = true;
  for (ID id : frontiers) known = known && oplog.dag.vv().includes_id(id);
  if (!known || oplog.dag.is_on_trimmed_history(frontiers)) {
    return KelpEncodeError::FrontiersNotFound(frontiers.debug_string());
  }
  return {};
}

namespace {

// The greatest op of the history up to `heads` that every other op of it
// precedes or follows, among the ops inside `within`: the one start from
// which that history is kept whole, since every kept op then comes after
// it, as the list calculator needs when it replays them onto the root's
// state. Walks the graph from `heads` down, greatest Lamport time first;
// the op is found when a single op is left to walk. Empty frontiers when
// no such op is inside `within` (the history is kept from its beginning);
// none when the walk reaches a trimmed history, or a node it cannot place.
std::optional<Frontiers> latest_cut_point(const AppDag& dag, const Frontiers& heads, const VersionVector& within) {
  struct Pending {
    ID id;
    AppDagNode node;
  };
  std::vector<Pending> pending;
  // Per peer, the lowest counter walked: ids at or above it are behind.
  std::unordered_map<PeerID, Counter> walked_from;
  const ImVersionVector& trimmed = dag.shallow_since_vv();
  auto add = [&](ID id) {
    auto w = walked_from.find(id.peer);
    if (w != walked_from.end() && id.counter >= w->second) return true;
    for (const Pending& p : pending) {
      if (p.id == id) return true;
    }
    if (id.counter < trimmed.end_of(id.peer)) return false;
    std::optional<AppDagNode> node = dag.get_node(id);
    if (!node) return false;
    pending.push_back(Pending{id, std::move(*node)});
    return true;
  };
  auto lamport = [](const Pending& p) { return p.node->lamport + static_cast<Lamport>(p.id.counter - p.node->cnt); };
  for (ID id : heads) {
    if (!add(id)) return std::nullopt;
  }
  while (!pending.empty()) {
    if (pending.size() == 1) {
      // Every op walked follows this one; the ops before it in its node
      // too, down to the first that `within` holds.
      const Pending& only = pending.front();
      Counter last = std::min<Counter>(only.id.counter, within.end_of(only.id.peer) - 1);
      if (last >= only.node->cnt) return Frontiers(ID{only.id.peer, last});
    }
    size_t top = 0;
    for (size_t i = 1; i < pending.size(); ++i) {
      Lamport a = lamport(pending[i]), b = lamport(pending[top]);
      if (a > b || (a == b && pending[i].id.peer > pending[top].id.peer)) top = i;
    }
    Pending p = std::move(pending[top]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(top));
    // Another id waiting in the same node is the next stop down it.
    int64_t below = int64_t{p.node->cnt} - 1;
    for (const Pending& q : pending) {
      if (q.id.peer == p.id.peer && q.id.counter < p.id.counter) below = std::max<int64_t>(below, q.id.counter);
    }
    // Never raised, so that the walk ends on any graph.
    auto [w, fresh] = walked_from.try_emplace(p.id.peer, static_cast<Counter>(below + 1));
    if (!fresh) w->second = std::min(w->second, static_cast<Counter>(below + 1));
    if (below >= p.node->cnt) continue;
    // The beginning of the history, reached beside other ops or below the
    // version: no op is passed by all.
    if (p.node->deps.empty()) return Frontiers();
    for (ID dep : p.node->deps) {
      if (!add(dep)) return std::nullopt;
    }
  }
  return Frontiers();
}

}  // namespace

Frontiers calc_shallow_start(const OpLog& oplog, const Frontiers& frontiers) {
  return calc_shallow_start(oplog, frontiers, oplog.dag.frontiers());
}

Frontiers calc_shallow_start(const OpLog& oplog, const Frontiers& frontiers, const Frontiers& kept_end) {
  if (oplog.dag.frontiers().empty()) return Frontiers();
  // The common ancestor of an exportable version and the latest one is that
  // version in its smallest form. The graph walk that finds common
  // ancestors may stop below it (it answers a common ancestor, not always
  // the latest), which would cut a state-only snapshot at the wrong
  // version: the version is shrunk instead.
  auto shrunk = kelp::shrink_frontiers(frontiers, oplog.dag);
  Frontiers start = shrunk.ok() ? std::move(shrunk).value() : frontiers;
  if (start.empty()) return start;
  // The kept history must all come after its start: an op concurrent with
  // it was made on a version the root's state cannot show, and a list op
  // of it would land elsewhere. The start is the latest op at or below
  // the version that the whole kept history, up to `kept_end`, passes
  // through; several concurrent heads have it below them.
  std::optional<VersionVector> within = oplog.dag.frontiers_to_vv(start);
  Frontiers heads = kept_end;
  heads.merge_max(start);
  std::optional<Frontiers> cut = within ? latest_cut_point(oplog.dag, heads, *within) : std::nullopt;
  if (cut) {
    start = std::move(*cut);
  } else if (start.size() > 1) {
    // A trimmed history the walk cannot go into: of several concurrent ids
    // the first stays, as it always did there.
    start = Frontiers(start.to_vec().front());
  }
  std::optional<ID> id = start.as_single();
  if (!id) return start;
  // A block that does not decode leaves the start as it is: the export
  // that copies the history from there reports it.
  auto change = oplog.change_store->get_change(*id);
  std::optional<OpInBlock> op;
  if (change.ok() && *change) op = op_at_counter(**change, id->counter);
  const StoredListOp* list = op ? op->op().content.as_list() : nullptr;
  if (list && list->get<StoredListOp::StyleStart>() && id->counter < kMaxCounter) {
    ID next{id->peer, id->counter + 1};
    // A style start that ends its peer's history has no end op here yet;
    // moving past it would name an op the op log does not hold.
    if (oplog.dag.vv().includes_id(next)) return Frontiers(next);
  }
  return start;
}

Result<std::pair<SnapshotParts, Frontiers>, KelpEncodeError> encode_shallow_snapshot(KelpDocImpl& doc,
                                                                                     const Frontiers& frontiers) {
  DocInner& d = *doc.inner();
  Frontiers start, latest;
  VersionVector start_vv;
  SnapshotParts parts;
  int64_t ops_count = 0;
  ShownVersion shown;
  {
    OpLogGuard og = d.oplog.lock();
    const OpLog& oplog = **og;
    start = calc_shallow_start(oplog, frontiers);
    std::optional<VersionVector> vv = oplog.dag.frontiers_to_vv(start);
    if (!vv) return KelpEncodeError::FrontiersNotFound(start.debug_string());
    start_vv = std::move(*vv);
    // The start ops themselves belong to the kept history.
    for (ID id : start) start_vv.insert(id.peer, id.counter);
    latest = oplog.dag.frontiers();
    shown = ShownVersion::of(doc);
    KELP_ASSIGN_OR_RETURN_MAP(parts.oplog_bytes,
                              oplog.change_store->export_from(start_vv, start, oplog.dag.vv(), latest),
                              KelpEncodeError::CorruptedData);
    ops_count = ops_after(start_vv, oplog.dag.vv());
  }

  if (!(start == shown.frontiers && latest == shown.frontiers)) KELP_TRY(check_history_decodes(doc));
  if (auto moved = move_to(doc, start); !moved.ok()) return shown.restore_after(doc, std::move(moved).error());
  std::optional<KvWrapper> root_table;
  Result<ContainerIdSet, KelpEncodeError> alive = ContainerIdSet();
  {
    StateGuard sg = d.state.lock();
    alive = alive_containers(**sg);
    if (alive.ok() && holds_unknown(*alive)) alive = KelpEncodeError::UnknownContainer();
    if (alive.ok()) {
      if (auto decodes = root_states_decode(**sg, *alive); !decodes.ok()) alive = std::move(decodes).error();
    }
    if (alive.ok()) {
      (*sg)->store().inner().flush_to_kv();
      root_table.emplace((*sg)->store().inner().kv_clone());
    }
  }
  if (!alive.ok()) return shown.restore_after(doc, std::move(alive).error());

  if (auto moved = move_to(doc, latest); !moved.ok()) return shown.restore_after(doc, std::move(moved).error());
  if (ops_count > kShallowStatePartMinOps) {
    Result<void, KelpEncodeError> written;
    {
      StateGuard sg = d.state.lock();
      DocState& state = **sg;
      InnerStore& store = state.store().inner();
      auto at_latest = alive_containers(state);
      Result<void> loaded = at_latest.ok() ? store.load_all() : Result<void>();
      if (!at_latest.ok()) {
        written = std::move(at_latest).error();
      } else if (!loaded.ok()) {
        written = KelpEncodeError::CorruptedData(loaded.error());
      } else {
        store.flush_to_kv();
        for (const auto& [idx, wrapper] : store.states()) {
          std::optional<ContainerID> id = d.arena.idx_to_id(idx);
          if (!id) fatal("called `Option::unwrap()` on a `None` value");
          // A container made by the start op itself is left to the root
          // part. So is one made in the trimmed history: the root part
          // holds it if it was alive at the start, and no later op can
          // need it otherwise.
          if (!id->is_root() && (start.contains(id->id()) || id->counter() < start_vv.end_of(id->peer()))) continue;
          alive->insert(std::move(*id));
        }
        KvWrapper table = store.kv_clone();
        table.remove_same(*root_table);
        parts.state_bytes = export_kept(std::move(table), *alive, std::nullopt);
      }
    }
    if (!written.ok()) return shown.restore_after(doc, std::move(written).error());
  }
  parts.shallow_root_state_bytes = export_kept(std::move(*root_table), *alive, start);
  KELP_TRY(shown.restore(doc));
  return std::make_pair(std::move(parts), std::move(start));
}

Result<void, KelpEncodeError> write_shallow_snapshot_body(KelpDocImpl& doc, const Frontiers& frontiers,
                                                          std::vector<uint8_t>& out) {
  KELP_ASSIGN_OR_RETURN(auto encoded, encode_shallow_snapshot(doc, frontiers));
  write_snapshot_parts(encoded.first, out);
  return {};
}

Result<void, KelpEncodeError> encode_state_only_snapshot(KelpDocImpl& doc, const Frontiers& frontiers,
                                                         std::vector<uint8_t>& out) {
  DocInner& d = *doc.inner();
  Frontiers start;
  SnapshotParts parts;
  ShownVersion shown;
  {
    OpLogGuard og = d.oplog.lock();
    const OpLog& oplog = **og;
    start = calc_shallow_start(oplog, frontiers, frontiers);
    std::optional<VersionVector> vv = oplog.dag.frontiers_to_vv(start);
    if (!vv) return KelpEncodeError::FrontiersNotFound(start.debug_string());
    VersionVector without = *vv, with = *vv;
    for (ID id : start) {
      without.insert(id.peer, id.counter);
      with.insert(id.peer, id.counter + 1);
    }
    // The history from the start up to the version: the start ops alone
    // when the version is the start (or lies before a start a text style
    // moved on), else what the version's concurrent heads add to it.
    Frontiers end = start;
    auto shrunk = kelp::shrink_frontiers(frontiers, oplog.dag);
    std::optional<VersionVector> end_vv = shrunk.ok() ? oplog.dag.frontiers_to_vv(*shrunk) : std::nullopt;
    if (end_vv && (start.empty() || end_vv->includes_id(*start.as_single()))) {
      end = std::move(shrunk).value();
      with = std::move(*end_vv);
    }
    KELP_ASSIGN_OR_RETURN_MAP(parts.oplog_bytes, oplog.change_store->export_from(without, start, with, end),
                              KelpEncodeError::CorruptedData);
    shown = ShownVersion::of(doc);
  }
  if (!(start == shown.frontiers)) KELP_TRY(check_history_decodes(doc));
  if (auto moved = move_to(doc, start); !moved.ok()) return shown.restore_after(doc, std::move(moved).error());
  Result<ContainerIdSet, KelpEncodeError> alive = ContainerIdSet();
  {
    StateGuard sg = d.state.lock();
    // No kind is refused here: an unknown container's record is kept as it
    // was stored.
    alive = alive_containers(**sg);
    if (alive.ok()) {
      if (auto decodes = root_states_decode(**sg, *alive); !decodes.ok()) alive = std::move(decodes).error();
    }
    if (alive.ok()) {
      (*sg)->store().inner().flush_to_kv();
      parts.shallow_root_state_bytes = export_kept((*sg)->store().inner().kv_clone(), *alive, start);
    }
  }
  if (!alive.ok()) return shown.restore_after(doc, std::move(alive).error());
  KELP_TRY(shown.restore(doc));
  write_snapshot_parts(parts, out);
  return {};
}

Result<void, KelpEncodeError> encode_snapshot_at(KelpDocImpl& doc, const Frontiers& version,
                                                 std::vector<uint8_t>& out) {
  DocInner& d = *doc.inner();
  SnapshotParts parts;
  ShownVersion shown;
  VersionVector vv;
  {
    OpLogGuard og = d.oplog.lock();
    const OpLog& oplog = **og;
    std::string not_found = "frontiers: " + version.debug_string() + " when export in SnapshotAt mode";
    // A shallow history holds no full snapshot of an earlier version.
    if (!oplog.dag.shallow_since_vv().empty()) return KelpEncodeError::FrontiersNotFound(not_found);
    std::optional<VersionVector> at = oplog.dag.frontiers_to_vv(version);
    if (!at) return KelpEncodeError::FrontiersNotFound(not_found);
    vv = std::move(*at);
    KELP_ASSIGN_OR_RETURN_MAP(parts.oplog_bytes, oplog.change_store->fork_range(VersionVector(), version, vv),
                              KelpEncodeError::CorruptedData);
    shown = ShownVersion::of(doc);
  }
  if (!(version == shown.frontiers)) KELP_TRY(check_history_decodes(doc));
  if (auto moved = move_to(doc, version); !moved.ok()) return shown.restore_after(doc, std::move(moved).error());
  Result<void, KelpEncodeError> written;
  {
    StateGuard sg = d.state.lock();
    if ((*sg)->is_in_txn()) fatal("assertion failed: !state.is_in_txn()");
    auto kept = alive_containers(**sg);
    InnerStore& store = (*sg)->store().inner();
    Result<void> loaded = kept.ok() && !holds_unknown(*kept) ? store.load_all() : Result<void>();
    if (!kept.ok()) {
      written = std::move(kept).error();
    } else if (holds_unknown(*kept)) {
      written = KelpEncodeError::UnknownContainer();
    } else if (!loaded.ok()) {
      written = KelpEncodeError::CorruptedData(loaded.error());
    } else {
      // Besides the alive ones, every container the history up to the
      // version made, deleted or not, as a full snapshot of it would hold:
      // a document loaded from it then equals one built from that history.
      for (const auto& [idx, wrapper] : store.states()) {
        std::optional<ContainerID> id = d.arena.idx_to_id(idx);
        if (!id) fatal("called `Option::unwrap()` on a `None` value");
        if (id->is_root() || vv.includes_id(id->id())) kept->insert(std::move(*id));
      }
      store.flush_to_kv();
      parts.state_bytes = export_kept(store.kv_clone(), *kept, std::nullopt);
    }
  }
  if (!written.ok()) return shown.restore_after(doc, std::move(written).error());
  KELP_TRY(shown.restore(doc));
  write_snapshot_parts(parts, out);
  return {};
}

}  // namespace kelp
