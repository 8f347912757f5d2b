// DocState: applying batches of diffs and recording them as events.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

using IdxSet = std::unordered_set<ContainerIdx, ContainerIdxHash>;

// The map writes of `diff` when they may go straight into a stored record:
// an import's (last writer wins, nothing removed).
const MapDelta* writes_for_record(const StateDiff& diff, DiffMode mode) {
  if (mode == DiffMode::Checkout || mode == DiffMode::Linear) return nullptr;
  return std::get_if<MapDelta>(&diff);
}

// Composes `b` into `a`, None being no change.
void compose_payload(DiffPayload& a, DiffPayload b) {
  if (std::holds_alternative<std::monostate>(b)) return;
  if (std::holds_alternative<std::monostate>(a)) {
    a = std::move(b);
    return;
  }
  Diff* da = std::get_if<Diff>(&a);
  Diff* db = std::get_if<Diff>(&b);
  if (!da || !db) fatal("internal error: a recorded entry is not in event form");
  if (da->index() != db->index()) fatal("internal error: event diffs of two kinds cannot be composed");
  // Kinds whose diffs do not compose yet (sequences, Unknown) keep the
  // earlier one.
  *da = diff_try_compose(std::move(*da), std::move(*db)).diff;
}

// Whether applying `entry` while recording may bring child containers into
// its event (whose revival then reads their states): a container brought
// back, or a diff that links a container value.
bool may_link_child(const ContainerStateDiff& entry, const SharedArena& arena) {
  if (entry.revive) return true;
  const StateDiff* diff = std::get_if<StateDiff>(&entry.diff);
  if (!diff) return true;
  if (const MapDelta* m = std::get_if<MapDelta>(diff)) {
    for (const auto& [key, v] : m->updated) {
      if (v && v->value && v->value->is_container()) return true;
    }
    return false;
  }
  if (const Delta* l = std::get_if<Delta>(diff)) {
    for (const SeqDeltaItem& item : l->vec()) {
      const auto* ins = std::get_if<SeqDeltaItem::Insert>(&item.v);
      if (!ins) continue;
      if (const KelpValue* v = std::get_if<KelpValue>(&ins->insert.values)) {
        if (v->is_container()) return true;
        continue;
      }
      const SliceRange* r = ins->insert.range();
      if (r->is_placeholder()) return true;  // its values are not at hand
      for (const KelpValue& v : arena.get_values(r->start, r->end)) {
        if (v.is_container()) return true;
      }
    }
    return false;
  }
  if (const MovableListRawDiff* ml = std::get_if<MovableListRawDiff>(diff)) {
    for (const auto& [id, e] : ml->elements) {
      if (e.value.is_container()) return true;
    }
  }
  return false;
}

}  // namespace

void DocState::start_txn(const InternalString& origin, EventTrigger trigger) {
  pre_txn(origin, trigger);
  in_txn_ = true;
}

void DocState::commit_txn(Frontiers new_frontiers, std::optional<StateDiffBatch> batch) {
  in_txn_ = false;
  frontiers_ = std::move(new_frontiers);
  // A commit without a batch (an empty transaction) records nothing.
  if (recorder_.recording && batch) record_diff(std::move(*batch));
}

Result<void> DocState::apply_diff(StateDiffBatch batch, DiffMode mode) {
  return apply_entries(std::move(batch), mode, true);
}

Result<void> DocState::apply_entries(StateDiffBatch batch, DiffMode mode, bool refuse_unreadable) {
  if (in_txn_) fatal("apply_diff should not be called in a transaction");
  // Every verdict goes, whatever the batch's mode: an import may bring a
  // deleted container back (a crafted op can set an old child again) as
  // well as delete one.
  (void)mode;
  invalidate_deleted_memo(true);
  const bool recording = recorder_.recording;
  pre_txn(batch.origin, batch.trigger);

  std::vector<ContainerStateDiff> entries = std::move(batch.diffs);
  batch.diffs.clear();
  // Parents first: by depth, computed once per entry; unknown depths first
  // (they are skipped below), equal depths in input order.
  std::vector<std::pair<std::optional<uint16_t>, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(arena_.get_depth(entries[i].idx), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first.value_or(0) < b.first.value_or(0); });

  std::vector<ContainerStateDiff> out;
  if (recording) out.reserve(entries.size());
  IdxSet current_layer, next_layer;
  // Containers already emitted by this batch: each is re-emitted at most
  // once, so children that name each other (crafted data) cannot keep the
  // revival going.
  IdxSet emitted;
  size_t layer_depth = 0;
  // A container whose state cannot be read: refused and left behind while
  // the rest moves on, or the end of the batch (the caller undoes it).
  std::optional<KelpError> failed;
  auto unreadable = [&](ContainerIdx c, KelpError e) -> bool {
    emitted.insert(c);
    if (!failed) failed = e;
    if (!refuse_unreadable) return false;
    store_.inner().refuse(c, e);
    return true;
  };

  // Re-emits the whole state of every container of `revive` (skipping
  // empty ones); their children go to `children_to`.
  auto revive_layer = [&](IdxSet revive, IdxSet& children_to) -> bool {
    for (ContainerIdx c : revive) {
      // A child without wrapper or record is empty: nothing to re-emit, and
      // nothing is created for it (crafted data may name a child whose
      // place the arena cannot tell).
      if (!emitted.insert(c).second) continue;
      auto state = store_.get_container_mut(c);
      if (!state) {
        if (!unreadable(c, std::move(state).error())) return false;
        continue;
      }
      if (!*state || (*state)->is_state_empty()) continue;
      StateEventDiff ev = (*state)->to_diff(arena_);
      children_to.insert(ev.new_children.begin(), ev.new_children.end());
      if (!ev.empty) out.push_back(ContainerStateDiff{std::move(ev.diff), c, true, DiffMode::Checkout});
    }
    return true;
  };

  for (const auto& [depth, i] : order) {
    ContainerStateDiff& entry = entries[i];
    // A dangling container (deleted before a shallow start) has no depth;
    // a kind this build keeps no state for has nothing to change.
    if (!depth || !kind_has_state(entry.idx.get_type())) continue;
    if (recording) {
      while (*depth > layer_depth) {
        IdxSet revive = std::move(current_layer);
        current_layer = std::move(next_layer);
        next_layer = IdxSet();
        if (!revive_layer(std::move(revive), current_layer)) return std::move(*failed);
        ++layer_depth;
      }
    }
    DiffPayload payload = std::move(entry.diff);
    entry.diff = std::monostate{};
    if (std::holds_alternative<Diff>(payload)) fatal("internal error: an event diff was given to apply_diff");
    if (StateDiff* calc = std::get_if<StateDiff>(&payload)) {
      if (!arena_.idx_to_id(entry.idx)) fatal("apply_diff: " + entry.idx.to_string() + " is not registered");
      if (!recording) {
        // An import's writes to a map still in its record go into the
        // record: nothing is decoded for them.
        if (const MapDelta* writes = writes_for_record(*calc, entry.mode)) {
          auto record = record_with_writes(entry.idx, *writes);
          if (!record) {
            if (!unreadable(entry.idx, std::move(record).error())) return std::move(*failed);
            continue;
          }
          if (record->second) {
            record->first->replace_record(std::move(*record->second));
            continue;
          }
        }
        auto state = store_.get_or_create_mut(entry.idx);
        if (!state) {
          if (!unreadable(entry.idx, std::move(state).error())) return std::move(*failed);
          continue;
        }
        (*state)->apply_diff(std::move(*calc), entry.mode, arena_);
        continue;
      }
      auto state = store_.get_or_create_mut(entry.idx);
      if (!state) {
        if (!unreadable(entry.idx, std::move(state).error())) return std::move(*failed);
        continue;
      }
      StateEventDiff ev;
      if (entry.revive || current_layer.count(entry.idx)) {
        (*state)->apply_diff(std::move(*calc), entry.mode, arena_);
        ev = (*state)->to_diff(arena_);
      } else {
        ev = (*state)->apply_diff_and_convert(std::move(*calc), entry.mode, arena_);
      }
      next_layer.insert(ev.new_children.begin(), ev.new_children.end());
      if (!ev.empty) entry.diff = std::move(ev.diff);
    } else if (recording) {
      auto state = store_.get_or_create_mut(entry.idx);
      if (!state) {
        if (!unreadable(entry.idx, std::move(state).error())) return std::move(*failed);
        continue;
      }
      StateEventDiff ev = (*state)->to_diff(arena_);
      next_layer.insert(ev.new_children.begin(), ev.new_children.end());
      if (!ev.empty) entry.diff = std::move(ev.diff);
    }
    if (!recording) continue;
    current_layer.erase(entry.idx);
    emitted.insert(entry.idx);
    if (!std::holds_alternative<std::monostate>(entry.diff)) out.push_back(std::move(entry));
  }
  while (recording && (!current_layer.empty() || !next_layer.empty())) {
    IdxSet revive = std::move(current_layer);
    current_layer = IdxSet();
    if (!revive_layer(std::move(revive), next_layer)) return std::move(*failed);
    current_layer = std::move(next_layer);
    next_layer = IdxSet();
  }

  frontiers_ = batch.new_version;
  if (recording) {
    batch.diffs = std::move(out);
    record_diff(std::move(batch));
  }
  if (failed) return std::move(*failed);
  return {};
}

Result<std::pair<ContainerWrapper*, std::optional<Bytes>>> DocState::record_with_writes(ContainerIdx idx,
                                                                                        const MapDelta& writes) {
  using Out = std::pair<ContainerWrapper*, std::optional<Bytes>>;
  auto w = store_.get_wrapper(idx);
  if (!w) return std::move(w).error();
  if (!*w) return Out{nullptr, std::nullopt};
  auto record = (*w)->map_record_with(writes);
  if (!record) return std::move(record).error();
  return Out{*w, std::move(*record)};
}

Result<void> DocState::apply_diff_or_nothing(StateDiffBatch batch, DiffMode mode) {
  if (in_txn_) fatal("apply_diff should not be called in a transaction");
  if (recorder_.recording) return apply_recorded_or_nothing(std::move(batch), mode);
  std::vector<ContainerStateDiff> entries = std::move(batch.diffs);
  std::vector<ContainerIdx> idxs;
  idxs.reserve(entries.size());
  for (const ContainerStateDiff& entry : entries) idxs.push_back(entry.idx);
  // Registration only adds: an index below a count taken earlier is
  // registered still; one above it is checked against a fresh count.
  size_t registered = arena_.container_count();
  auto is_registered = [&](ContainerIdx idx) {
    if (idx.to_index() >= registered) registered = arena_.container_count();
    return idx.to_index() < registered;
  };
  {
    std::vector<ContainerIdx> named;
    named.reserve(entries.size());
    for (ContainerIdx idx : idxs) {
      if (idx.to_index() < registered) named.push_back(idx);
    }
    store_.inner().load_many(named);
  }
  // Each stored record first: one that names its parent spares the depth
  // below a lookup of the same record. The parents are noted together, in
  // order, before anything else asks the arena.
  std::vector<std::pair<ContainerIdx, ContainerID>> parents;
  for (ContainerIdx idx : idxs) {
    if (idx.to_index() >= registered) {
      arena_.note_parents(parents);  // the count may have grown by them
      parents.clear();
      if (!is_registered(idx)) continue;  // left to the check below
    }
    auto w = store_.get_wrapper(idx);
    if (!w) {
      arena_.note_parents(parents);
      return std::move(w).error();
    }
    if (*w && (*w)->has_record() && !(*w)->has_state()) {
      if (const std::optional<ContainerID>& parent = (*w)->parent()) parents.emplace_back(idx, *parent);
    }
  }
  arena_.note_parents(parents);
  std::vector<std::optional<uint16_t>> depths;
  arena_.get_depths(idxs, depths);
  // How many times each container is named.
  FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash> named;
  named.reserve(entries.size());
  for (const ContainerStateDiff& entry : entries) ++*named.try_emplace(entry.idx, 0).first;
  auto named_once = [&](ContainerIdx idx) { return *named.find(idx) == 1; };
  // Parents first: by depth (unknown as 0), equal depths in input order;
  // depths are small, so by counting.
  uint16_t deepest = 0;
  for (const std::optional<uint16_t>& d : depths) deepest = std::max(deepest, d.value_or(0));
  std::vector<size_t> starts(size_t{deepest} + 2, 0);
  for (const std::optional<uint16_t>& d : depths) ++starts[size_t{d.value_or(0)} + 1];
  for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  std::vector<std::pair<std::optional<uint16_t>, size_t>> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[starts[depths[i].value_or(0)]++] = {depths[i], i};

  // First whatever can fail: the new records made, the states to change
  // decoded. A container named twice goes through its state, in order.
  struct Step {
    ContainerWrapper* wrapper = nullptr;  // takes `record`
    std::optional<Bytes> record;
    ContainerState* state = nullptr;  // else applies `diff`
    StateDiff* diff = nullptr;
    DiffMode mode = DiffMode::Import;
  };
  std::vector<Step> steps;
  steps.reserve(entries.size());
  for (const auto& [depth, i] : order) {
    ContainerStateDiff& entry = entries[i];
    StateDiff* calc = std::get_if<StateDiff>(&entry.diff);
    if (!depth || !calc) continue;
    if (!is_registered(entry.idx)) fatal("apply_diff: " + entry.idx.to_string() + " is not registered");
    const MapDelta* writes = writes_for_record(*calc, entry.mode);
    if (writes && named_once(entry.idx)) {
      auto record = record_with_writes(entry.idx, *writes);
      if (!record) return std::move(record).error();
      if (record->second) {
        steps.push_back(Step{record->first, std::move(record->second), nullptr, nullptr, entry.mode});
        continue;
      }
    }
    auto state = store_.get_or_create_mut(entry.idx);
    if (!state) return std::move(state).error();
    steps.push_back(Step{nullptr, std::nullopt, *state, calc, entry.mode});
  }

  invalidate_deleted_memo(true);
  for (Step& step : steps) {
    if (step.wrapper) {
      step.wrapper->replace_record(std::move(*step.record));
    } else {
      step.state->apply_diff(std::move(*step.diff), step.mode, arena_);
    }
  }
  frontiers_ = batch.new_version;
  return {};
}

Result<void> DocState::apply_recorded_or_nothing(StateDiffBatch batch, DiffMode mode) {
  // Every state the batch changes is read before anything moves. A batch
  // that links children also reads, during the move, the children its
  // event revives: the changed states are then kept aside first, and a
  // child that does not decode puts them back. The batch's event is
  // recorded only once the whole move is made.
  const bool links = std::any_of(batch.diffs.begin(), batch.diffs.end(),
                                 [&](const ContainerStateDiff& e) { return may_link_child(e, arena_); });
  std::vector<std::pair<ContainerIdx, ContainerState>> saved;
  for (const ContainerStateDiff& entry : batch.diffs) {
    if (std::holds_alternative<Diff>(entry.diff)) continue;  // a fatal stop below
    if (!arena_.get_depth(entry.idx) || !kind_has_state(entry.idx.get_type())) continue;
    KELP_ASSIGN_OR_RETURN(ContainerState * state, store_.get_or_create_mut(entry.idx));
    if (links) saved.emplace_back(entry.idx, state->clone());
  }
  Result<void> applied = apply_entries(std::move(batch), mode, false);
  if (applied.ok()) return applied;
  if (!links) fatal("apply_diff_or_nothing: a move that links no child read a state it had not read first");
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    auto state = store_.get_container_mut(it->first);
    if (!state.ok() || !*state) fatal("apply_diff_or_nothing: a state read before the move is gone");
    **state = std::move(it->second);
  }
  invalidate_deleted_memo(true);
  return applied;
}

void DocState::move_refusing(std::span<const ContainerIdx> containers, const KelpError& error, Frontiers new_version) {
  if (in_txn_) fatal("apply_diff should not be called in a transaction");
  for (ContainerIdx idx : containers) {
    if (kind_has_state(idx.get_type())) store_.inner().refuse(idx, error);
  }
  invalidate_deleted_memo(true);
  frontiers_ = std::move(new_version);
}

void DocState::start_recording() {
  if (recorder_.recording) return;
  recorder_.recording = true;
  recorder_.start_version = frontiers_;
}

void DocState::stop_recording() { recorder_ = DiffRecorder(); }

void DocState::pre_txn(const InternalString& origin, EventTrigger trigger) {
  if (!recorder_.recording || recorder_.pending.empty()) return;
  const StateDiffBatch& last = recorder_.pending.back();
  if (last.origin != origin || last.trigger != trigger) convert_pending_diffs();
}

void DocState::record_diff(StateDiffBatch batch) {
  if (!recorder_.recording || batch.diffs.empty()) return;
  if (!recorder_.pending.empty() && recorder_.pending.back().trigger != batch.trigger) {
    fatal("should call pre_txn before record_diff");
  }
  recorder_.pending.push_back(std::move(batch));
}

void DocState::convert_pending_diffs() {
  if (recorder_.pending.empty()) return;
  std::vector<StateDiffBatch> batches = std::move(recorder_.pending);
  recorder_.pending.clear();
  if (!recorder_.start_version) fatal("internal error: pending diffs without a start version");
  Frontiers from = std::move(*recorder_.start_version);
  recorder_.start_version = batches.back().new_version;

  DocEvent event{std::move(from), batches.back().new_version, {}, batches.front().origin, batches.front().trigger};
  // One slot per container, in first-seen order; the path is resolved once.
  struct Slot {
    DiffPayload payload;
    ContainerPath path;
  };
  std::vector<Slot> slots;
  std::unordered_map<ContainerIdx, size_t, ContainerIdxHash> slot_of;
  std::vector<ContainerIdx> slot_idx;
  IdxSet unplaced;
  for (StateDiffBatch& b : batches) {
    for (ContainerStateDiff& d : b.diffs) {
      auto hit = slot_of.find(d.idx);
      if (hit != slot_of.end()) {
        compose_payload(slots[hit->second].payload, std::move(d.diff));
        continue;
      }
      if (unplaced.count(d.idx)) continue;
      auto path = get_path(d.idx);
      // A container deleted or no longer reachable from a root is left out;
      // so is one whose parent's record does not decode.
      if (!path.ok() || !*path) {
        unplaced.insert(d.idx);
        continue;
      }
      slot_of.emplace(d.idx, slots.size());
      slot_idx.push_back(d.idx);
      slots.push_back(Slot{std::move(d.diff), std::move(**path)});
    }
  }

  struct Keyed {
    size_t depth;
    int64_t second;
    size_t slot;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(slots.size());
  std::vector<ContainerID> ids;
  ids.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    std::optional<ContainerID> id = arena_.idx_to_id(slot_idx[i]);
    if (!id) fatal("internal error: a recorded container has no id");
    int64_t second = id->is_root() ? 0 : static_cast<int64_t>(id->counter()) + 1;
    keyed.push_back(Keyed{slots[i].path.size(), second, i});
    ids.push_back(std::move(*id));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.second < b.second;
  });
  event.container_diffs.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    Slot& s = slots[k.slot];
    Diff* diff = std::get_if<Diff>(&s.payload);
    if (!diff) fatal("internal error: a recorded entry is not in event form");
    event.container_diffs.push_back(
        TargetDiff{std::move(ids[k.slot]), std::move(s.path), std::move(*diff), slot_idx[k.slot]});
  }
  recorder_.events.push_back(std::move(event));
}

std::vector<DocEvent> DocState::take_events() {
  if (!recorder_.recording) return {};
  convert_pending_diffs();
  std::vector<DocEvent> out = std::move(recorder_.events);
  recorder_.events.clear();
  return out;
}

}  // namespace kelp
