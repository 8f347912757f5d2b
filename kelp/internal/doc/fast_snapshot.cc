#include "kelp/internal/doc/fast_snapshot.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/doc/shallow_snapshot.h"
#include "kelp/internal/doc/snapshot_state.h"
#include "kelp/internal/oplog/op_log.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

// A state image that names its version must stand at the history's
// latest one: the loader serves it there.
Result<void> check_state_version(const std::optional<Frontiers>& state_version, const OpLog& oplog) {
  if (state_version && !(*state_version == oplog.dag.frontiers())) {
    return KelpError::DecodeError("The state is not at its history's version");
  }
  return {};
}

// Every node of a tree record, deleted ones too, was made by an op the
// history holds: its meta map is a child container like any other.
Result<void> check_tree_made_by_history(ContainerWrapper& wrapper, ContainerIdx idx, const VersionVector& history) {
  Result<const ContainerState*> state = wrapper.get_state(idx);
  if (!state.ok()) return {};  // left to the reads, as below
  for (TreeID node : (*(*state)->as_tree())->nodes()) {
    if (!history.includes_id(node.id())) {
      return KelpError::DecodeError("The state names " + TreeState::meta_of(node).to_string() +
                                    ", which its history never made");
    }
  }
  return {};
}

// Every normal container of the loaded records was made by an op the
// history holds (an op of the trimmed part, for a shallow one, counts: the
// version vector covers it); with `values_too`, every child container a
// value of the records names as well: one it never made would be served
// here while a peer that rebuilds from the history has it otherwise.
Result<void> check_made_by_history(InnerStore& store, const SharedArena& arena, const VersionVector& history,
                                   bool values_too) {
  struct Children : ContainerValueVisitor {
    const VersionVector& history;
    std::optional<ContainerID> stray;
    explicit Children(const VersionVector& h) : history(h) {}
    bool begin(const ContainerID&) override { return true; }
    void entry(std::string_view, const ValueView& v) override {
      if (v.is_container() && v.container->is_normal() && !history.includes_id(v.container->id())) {
        stray = *v.container;
      }
    }
    void end() override {}
  } children(history);
  for (auto& [idx, wrapper] : store.states()) {
    std::optional<ContainerID> id = arena.idx_to_id(idx);
    if (!id) fatal("container store: " + idx.to_string() + " is not registered");
    if (id->is_normal() && !history.includes_id(id->id())) {
      return KelpError::DecodeError("The state holds " + id->to_string() + ", which its history never made");
    }
    if (!values_too) continue;
    if (wrapper.kind().kind == ContainerType::Tree) {
      KELP_TRY(check_tree_made_by_history(wrapper, idx, history));
      continue;
    }
    // A record that does not decode serves nothing (every read of it is
    // an error), so it is left to the reads rather than refused here.
    if (!wrapper.visit_value(children).ok()) {
      children.stray.reset();
      continue;
    }
    if (children.stray) {
      return KelpError::DecodeError("The state names " + children.stray->to_string() +
                                    ", which its history never made");
    }
  }
  return {};
}

// A root of a shallow snapshot's latest state that holds content must
// come from the root state or be written by an op of the kept history:
// one from neither (a record moved under the id of another root) would be
// served here, and carried into the root state of every re-export, while
// a peer that rebuilds from the history lacks it. Reads every kept block.
Result<void> check_latest_roots(InnerStore& latest, InnerStore& root, const OpLog& oplog, const SharedArena& arena) {
  std::unordered_set<ContainerIdx, ContainerIdxHash> written;
  KELP_TRY(oplog.change_store->visit_all_changes([&](const Change& c) {
    for (const Op& op : c.ops) written.insert(op.container);
  }));
  for (auto& [idx, wrapper] : latest.states()) {
    if (written.count(idx) || root.states().count(idx) || wrapper.is_state_empty()) continue;
    std::optional<ContainerID> id = arena.idx_to_id(idx);
    if (!id) fatal("container store: " + idx.to_string() + " is not registered");
    if (!id->is_root()) continue;
    return KelpError::DecodeError("The latest state holds " + id->to_string() +
                                  ", which neither its root state nor its history has");
  }
  return {};
}

}  // namespace

Result<void, KelpEncodeError> check_history_decodes(KelpDocImpl& doc) {
  OpLogGuard og = doc.inner()->oplog.lock();
  KELP_TRY_MAP((*og)->change_store->visit_all_changes([](const Change&) {}), KelpEncodeError::CorruptedData);
  return {};
}

Result<SnapshotParts, KelpEncodeError> encode_fast_snapshot(KelpDocImpl& doc) {
  if (!doc.take_state_events().empty()) fatal("assertion failed: doc.drop_pending_events().is_empty()");
  DocInner& d = *doc.inner();
  Frontiers shown = doc.state_frontiers();
  bool detached = doc.is_detached();
  SnapshotParts parts;
  Frontiers latest;
  std::optional<Frontiers> shallow_start;
  {
    OpLogGuard og = d.oplog.lock();
    StateGuard sg = d.state.lock();
    if ((*sg)->store().shallow_root_store()) {
      shallow_start = (*og)->dag.shallow_since_frontiers();
    } else {
      if ((*sg)->is_in_txn()) fatal("assertion failed: !state.is_in_txn()");
      if (!(*og)->dag.shallow_since_vv().empty()) fatal("an op log with a shallow start under a full state");
      parts.oplog_bytes = (*og)->encode_change_store();
      latest = (*og)->dag.frontiers();
    }
  }
  // A history that starts at a shallow root is written from that root on.
  if (shallow_start) {
    KELP_ASSIGN_OR_RETURN(auto shallow, encode_shallow_snapshot(doc, *shallow_start));
    return std::move(shallow.first);
  }
  // A checkout takes the op-log and state locks itself: each is released
  // once above, and taken again afterwards.
  if (detached && !(shown == latest)) {
    KELP_TRY(check_history_decodes(doc));
    // A move that fails (a record it reads does not decode) leaves the
    // document where it was.
    KELP_TRY_MAP(doc._checkout_without_emitting(latest, false), KelpEncodeError::CorruptedData);
  }
  Result<void> state;
  {
    OpLogGuard og = d.oplog.lock();
    StateGuard sg = d.state.lock();
    auto alive = (*sg)->ensure_all_alive_containers();
    if (alive.ok()) {
      parts.state_bytes = (*sg)->store().inner().encode();
    } else {
      state = alive.error();
    }
  }
  Result<void> back;
  // The document showed this version a moment ago; the move back touches
  // the containers the move there decoded.
  if (detached) back = doc._checkout_without_emitting(shown, false);
  (void)doc.take_state_events();  // the moves are never emitted
  KELP_TRY_MAP(std::move(state), KelpEncodeError::CorruptedData);
  KELP_TRY_MAP(std::move(back), KelpEncodeError::CorruptedData);
  return parts;
}

Result<ImportStatus> decode_fast_snapshot(KelpDocImpl& doc, EncodeMode mode, std::span<const uint8_t> body,
                                          std::string_view origin) {
  if (mode == EncodeMode::DeprecatedSnapshot) return KelpError::ImportUnsupportedEncodingMode();
  if (mode != EncodeMode::FastSnapshot) fatal("internal error: entered unreachable code");
  return decode_fast_snapshot(doc, mode, Bytes::copy_from(body), origin);
}

Result<ImportStatus> decode_fast_snapshot(KelpDocImpl& doc, EncodeMode mode, Bytes shared, std::string_view origin) {
  if (mode == EncodeMode::DeprecatedSnapshot) return KelpError::ImportUnsupportedEncodingMode();
  if (mode != EncodeMode::FastSnapshot) fatal("internal error: entered unreachable code");
  KELP_ASSIGN_OR_RETURN(SnapshotParts parts, read_snapshot_parts(shared));
  KELP_TRY(load_fast_snapshot(doc, parts, origin));
  ImportStatus out;
  for (const auto& [peer, end] : doc.oplog_vv()) out.success.emplace(peer, CounterRange{0, end});
  return out;
}

Result<void> load_fast_snapshot(KelpDocImpl& doc, const SnapshotParts& parts, std::string_view origin) {
  DocInner& d = *doc.inner();
  bool rebuild = false;
  {
    std::optional<OpLogGuard> og = d.oplog.lock_unless_poisoned();
    if (!og) return KelpError::DecodeError("decode_snapshot: failed to lock oplog");
    if ((**og)->dag.vv().size() != 0 || (**og)->change_count() != 0 || !d.arena.is_empty()) {
      fatal("InternalError importing snapshot to an non-empty doc");
    }
    std::optional<StateGuard> sg = d.state.lock_unless_poisoned();
    if (!sg) return KelpError::DecodeError("decode_snapshot: failed to lock app state");
    KELP_TRY((**sg)->can_import_snapshot());
    if (!(**sg)->frontiers().empty()) fatal("assertion failed: state.frontiers.is_empty()");
    if (!(**og)->dag.frontiers().empty()) fatal("assertion failed: oplog.frontiers().is_empty()");

    // Read into fresh parts, so that a body that fails halfway leaves the
    // document as it was; they replace the empty ones only at the end.
    auto oplog = std::make_unique<OpLog>(d.arena, d.config.oplog_settings());
    KELP_TRY(oplog->decode_change_store(parts.oplog_bytes));
    auto state = std::make_unique<DocState>(d.arena, d.config.state_config(), d.peer);
    // A subscriber of the empty document hears of the loaded content.
    if ((**sg)->is_recording()) state->start_recording();
    Frontiers version;
    std::shared_ptr<ShallowRootStore> shallow_root;  // none for a full history
    if (parts.shallow_root_state_bytes.empty()) {
      if (!oplog->dag.shallow_since_vv().empty()) {
        return KelpError::DecodeError("A snapshot of a trimmed history carries no shallow-root state");
      }
      if (parts.state_bytes) {
        KELP_ASSIGN_OR_RETURN(std::optional<Frontiers> fr, state->store().inner().decode(*parts.state_bytes));
        // A state that disagrees with its history would be served here while
        // every peer this document syncs with gets the history. What shows
        // without decoding records is checked: the version the image names,
        // and the kind of every root's record (a normal container's is
        // checked when its record is first read).
        KELP_TRY(check_state_version(fr, *oplog));
        KELP_TRY(state->store().inner().check_root_records());
        version = oplog->dag.frontiers();
      } else {
        // No encoder writes a full history without its state: the state
        // starts empty at the empty version and is rebuilt from it.
        rebuild = true;
      }
    } else {
      auto root = std::make_shared<ShallowRootStore>(
          ShallowRootStore{InnerStore(d.arena, d.config.state_config()), Frontiers()});
      KELP_ASSIGN_OR_RETURN(std::optional<Frontiers> fr, root->store.decode(parts.shallow_root_state_bytes));
      if (!fr) return KelpError::DecodeError("A shallow-root state without its frontiers");
      // The root's state must stand where the kept history starts.
      if (!(*fr == oplog->dag.shallow_since_frontiers())) {
        return KelpError::DecodeError("The shallow-root state is not at the history's start");
      }
      // The history of a checkout and the diffs after the root read the
      // root's states where they cannot fail: a record of any kind with a
      // state that does not decode is refused here.
      KELP_TRY(root->store.load_all());
      KELP_TRY(check_made_by_history(root->store, d.arena, oplog->dag.vv(), false));
      for (auto& [idx, wrapper] : root->store.states()) {
        if (kind_has_state(wrapper.kind())) KELP_TRY(wrapper.decode_state(idx));
      }
      root->frontiers = std::move(*fr);
      state->store().set_shallow_root_store(root);
      shallow_root = root;
      Bytes latest = parts.state_bytes ? *parts.state_bytes : Bytes();
      KELP_ASSIGN_OR_RETURN(std::optional<Frontiers> latest_version,
                            state->store().decode_images(parts.shallow_root_state_bytes, latest));
      if (parts.state_bytes) {
        // "fr" is the root's unless the latest state names a version.
        if (latest_version && *latest_version == root->frontiers) latest_version.reset();
        // Every record has its wrapper here, its kind checked against its id.
        KELP_TRY(check_state_version(latest_version, *oplog));
        KELP_TRY(check_made_by_history(state->store().inner(), d.arena, oplog->dag.vv(), true));
        KELP_TRY(check_latest_roots(state->store().inner(), root->store, *oplog, d.arena));
      }
      rebuild = !parts.state_bytes;
      version = rebuild ? root->frontiers : oplog->dag.frontiers();
    }
    // The rebuild reads every block: one that does not parse is refused
    // here, before anything is built.
    if (rebuild) KELP_TRY(oplog->change_store->visit_all_changes([](const Change&) {}));
    KELP_TRY(import_snapshot_state(*state, version, *oplog, {}, false, InternalString(origin), shallow_root));
    **og = std::move(oplog);
    d.history.reset(***og);
    if (shallow_root) d.history.set_shallow_root_store(std::move(shallow_root));
    **sg = std::move(state);
  }
  // A snapshot without its latest state has it rebuilt from the history;
  // one whose state cannot be rebuilt whole is refused.
  if (rebuild) {
    doc.set_detached(true);
    KELP_TRY(doc.checkout_to_latest_without_commit());
  }
  return Result<void>();
}

}  // namespace kelp
