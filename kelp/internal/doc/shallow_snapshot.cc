#include "kelp/internal/doc/shallow_snapshot.h"

#include <algorithm>
#include <optional>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

const Bytes& frontiers_key() {
  static const Bytes* k = new Bytes(Bytes::from_str("fr"));
  return *k;
}

KelpEncodeError corrupted(const KelpError& e) { return KelpEncodeError::CorruptedData(e.to_string()); }

// Moves the state to `target` while the export holds the slot. The versions
// asked here lie in the op log; a move fails only on a stored record that
// does not decode, and then leaves the document where it was.
Result<void, KelpEncodeError> move_to(KelpDocImpl& doc, const Frontiers& target) {
  Result<void> r = doc._checkout_without_emitting(target, false);
  if (!r.ok()) return corrupted(r.error());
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
  auto alive = state.ensure_all_alive_containers();
  if (!alive.ok()) return corrupted(alive.error());
  return std::move(alive).value();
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

Frontiers calc_shallow_start(const OpLog& oplog, const Frontiers& frontiers) {
  if (oplog.dag.frontiers().empty()) return Frontiers();
  // The common ancestor of an exportable version and the latest one is that
  // version in its smallest form. The graph walk that finds common
  // ancestors may stop below it (it answers a common ancestor, not always
  // the latest), which would cut a state-only snapshot at the wrong
  // version: the version is shrunk instead.
  auto shrunk = kelp::shrink_frontiers(frontiers, oplog.dag);
  Frontiers start = shrunk.ok() ? std::move(shrunk).value() : frontiers;
  // Of several concurrent ids one alone is an ancestor of the latest
  // version, and its own common ancestor with it: the first id stays.
  if (start.size() > 1) start = Frontiers(start.to_vec().front());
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
    auto history = oplog.change_store->export_from(start_vv, start, oplog.dag.vv(), latest);
    if (!history.ok()) return corrupted(history.error());
    parts.oplog_bytes = std::move(history).value();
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
        written = corrupted(loaded.error());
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
  if (auto back = shown.restore(doc); !back.ok()) return std::move(back).error();
  return std::make_pair(std::move(parts), std::move(start));
}

Result<void, KelpEncodeError> write_shallow_snapshot_body(KelpDocImpl& doc, const Frontiers& frontiers,
                                                          std::vector<uint8_t>& out) {
  auto encoded = encode_shallow_snapshot(doc, frontiers);
  if (!encoded.ok()) return std::move(encoded).error();
  write_snapshot_parts(encoded->first, out);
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
    start = calc_shallow_start(oplog, frontiers);
    std::optional<VersionVector> vv = oplog.dag.frontiers_to_vv(start);
    if (!vv) return KelpEncodeError::FrontiersNotFound(start.debug_string());
    VersionVector without = *vv, with = *vv;
    for (ID id : start) {
      without.insert(id.peer, id.counter);
      with.insert(id.peer, id.counter + 1);
    }
    auto history = oplog.change_store->export_from(without, start, with, start);
    if (!history.ok()) return corrupted(history.error());
    parts.oplog_bytes = std::move(history).value();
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
      (*sg)->store().inner().flush_to_kv();
      parts.shallow_root_state_bytes = export_kept((*sg)->store().inner().kv_clone(), *alive, start);
    }
  }
  if (!alive.ok()) return shown.restore_after(doc, std::move(alive).error());
  if (auto back = shown.restore(doc); !back.ok()) return std::move(back).error();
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
    auto history = oplog.change_store->fork_range(VersionVector(), version, vv);
    if (!history.ok()) return corrupted(history.error());
    parts.oplog_bytes = std::move(history).value();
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
      written = corrupted(loaded.error());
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
  if (auto back = shown.restore(doc); !back.ok()) return std::move(back).error();
  write_snapshot_parts(parts, out);
  return {};
}

}  // namespace kelp
