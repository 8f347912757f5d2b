// DocState: applying batches of diffs and recording them as events.

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/common/flat_hash_map.h"
#include "kelp/internal/state/doc_state.h"

namespace kelp {

namespace {

using IdxSet = std::unordered_set<ContainerIdx, ContainerIdxHash>;
using DepthOrder = std::vector<std::pair<std::optional<uint16_t>, size_t>>;

// The map writes of `diff` when they may go straight into a stored record:
// an import's (last writer wins, nothing removed).
const MapDelta* writes_for_record(const StateDiff& diff, DiffMode mode) {
  if (mode == DiffMode::Checkout || mode == DiffMode::Linear) return nullptr;
  return std::get_if<MapDelta>(&diff);
}

// Positions of `depths` in the order their entries apply: parents first, by
// depth (unknown as 0), equal depths in input order; depths are small, so by
// counting.
DepthOrder order_by_depth(const std::vector<std::optional<uint16_t>>& depths) {
  DepthOrder order;
  order.reserve(depths.size());
  if (depths.size() <= 8) {
    // Few entries (an import's usual one or two): a stable insertion sort
    // needs no counts.
    for (size_t i = 0; i < depths.size(); ++i) {
      uint16_t d = depths[i].value_or(0);
      auto at = order.end();
      while (at != order.begin() && std::prev(at)->first.value_or(0) > d) --at;
      order.insert(at, {depths[i], i});
    }
    return order;
  }
  uint16_t deepest = 0;
  for (const std::optional<uint16_t>& d : depths) deepest = std::max(deepest, d.value_or(0));
  std::vector<size_t> starts(size_t{deepest} + 2, 0);
  for (const std::optional<uint16_t>& d : depths) ++starts[size_t{d.value_or(0)} + 1];
  for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  order.resize(depths.size());
  for (size_t i = 0; i < depths.size(); ++i) order[starts[depths[i].value_or(0)]++] = {depths[i], i};
  return order;
}

// Composes `b` into `a`, None being no change.
void compose_payload(DiffVariant& a, DiffVariant b) {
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

// Whether a map's writes link a container value.
bool map_links_child(const MapDelta& m) {
  for (const auto& [key, v] : m.updated) {
    if (v && v->value && v->value->is_container()) return true;
  }
  return false;
}

// Whether a list's inserts link a container value (or may: values not at
// hand).
bool list_links_child(const Delta& l, const SharedArena& arena) {
  for (const SeqDeltaItem& item : l.vec()) {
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

// Whether a movable list's elements link a container value.
bool movable_list_links_child(const MovableListRawDiff& ml) {
  for (const auto& [id, e] : ml.elements) {
    if (e.value.is_container()) return true;
  }
  return false;
}

// Whether a tree's items may bring a node (and its meta map) into view.
bool tree_links_child(const TreeDelta& t) {
  for (const TreeDeltaItem& item : t.diff) {
    if (!std::holds_alternative<TreeDeltaAction::UnCreate>(item.action.v)) return true;
  }
  return false;
}

// Whether applying `entry` while recording may bring child containers into
// its event (whose revival then reads their states): a container brought
// back, or a diff that links a container value.
bool may_link_child(const ContainerStateDiff& entry, const SharedArena& arena) {
  if (entry.revive) return true;
  const StateDiff* diff = std::get_if<StateDiff>(&entry.diff);
  if (!diff) return true;
  if (const MapDelta* m = std::get_if<MapDelta>(diff)) return map_links_child(*m);
  if (const Delta* l = std::get_if<Delta>(diff)) return list_links_child(*l, arena);
  if (const MovableListRawDiff* ml = std::get_if<MovableListRawDiff>(diff)) return movable_list_links_child(*ml);
  if (const TreeDelta* t = std::get_if<TreeDelta>(diff)) return tree_links_child(*t);
  return false;
}

}  // namespace

// One pass of the state-apply loop over a batch's entries, parents first.
// The recording is its parameter: none (recording off costs nothing per
// entry) or the batch's events. Recording off, an import's writes to a map
// still in its record go into the record, and the changes may be kept
// until every state is read (all or nothing).
class DocState::ApplyPass {
 public:
  // The recording of a pass: each applied container's event, then the whole
  // state of every child an event brings in, a layer deeper. Each container
  // is emitted at most once, so children that name each other (crafted
  // data) cannot keep the revival going.
  struct Recording {
    std::vector<ContainerStateDiff> out;
    IdxSet current_layer, next_layer;
    IdxSet emitted;
    size_t layer_depth = 0;
  };
  // One container's change, read and ready: a new record for its wrapper,
  // or its state and the diff it takes.
  struct Step {
    ContainerWrapper* wrapper = nullptr;  // takes `record`
    std::optional<Bytes> record;
    ContainerState* state = nullptr;  // else applies `diff`
    StateDiff* diff = nullptr;
    DiffMode mode = DiffMode::Import;
  };
  // How many times each container is named.
  using NamedCount = FlatHashMap<ContainerIdx, uint32_t, ContainerIdxHash>;

  // With `refuse_unreadable`, a container whose state cannot be read is
  // refused and left behind while the rest moves on; without, it ends the
  // pass.
  ApplyPass(DocState& doc, Recording* recording, bool refuse_unreadable)
      : doc_(doc),
        recording_(recording),
        refuse_unreadable_(refuse_unreadable),
        registered_(doc.arena_.container_count()) {}

  // Keeps the changes in `steps` (made by make_steps) instead of making
  // them; a map named more than once in `named` goes through its state.
  void defer_into(std::vector<Step>* steps, const NamedCount* named) {
    deferred_ = steps;
    named_ = named;
  }

  // The depths of `entries` for an all-or-nothing pass: each stored record
  // first loaded, the parents the records name noted together, in order,
  // before anything else asks the arena (one that names its parent spares
  // the depth a lookup of the same record).
  Result<std::vector<std::optional<uint16_t>>> load_depths(const std::vector<ContainerStateDiff>& entries);

  // The loop: every entry in `order`, a container that cannot be placed (no
  // depth) or keeps no state skipped. Fails with the error of an unreadable
  // state that ends the pass.
  Result<void> run(std::vector<ContainerStateDiff>& entries, const DepthOrder& order);

  // The first unreadable state's error (a refused one: the pass went on).
  std::optional<KelpError>& failed() { return failed_; }

  static void make_steps(std::vector<Step>& steps, const SharedArena& arena);

 private:
  enum class Outcome { Applied, Skipped, Stopped };

  // Registration only adds: an index below a count taken earlier is
  // registered still; one above it is checked against a fresh count.
  bool is_registered(ContainerIdx idx) {
    if (idx.to_index() >= registered_) registered_ = doc_.arena_.container_count();
    return idx.to_index() < registered_;
  }
  Outcome apply_entry(ContainerStateDiff& entry);
  // The map arm, recording off: none when the map has no record alone (its
  // state takes the writes).
  std::optional<Outcome> write_map_record(const ContainerStateDiff& entry, const MapDelta& writes);
  // The whole state of a container whose entry changes nothing, as its
  // event.
  Outcome record_whole_state(ContainerStateDiff& entry);
  void record_state_diff(ContainerState& state, ContainerStateDiff& entry);
  void take_event(StateEventDiff ev, ContainerStateDiff& entry);
  void record_entry(ContainerStateDiff& entry);
  Outcome unreadable(ContainerIdx c, KelpError e);
  // Recording: the layers above `depth` re-emitted before its entries.
  bool revive_up_to(size_t depth);
  // Recording: the layers left after the last entry.
  bool revive_rest();
  // Re-emits the whole state of every container of `revive` (skipping
  // empty ones); their children go to `children_to`.
  bool revive_layer(IdxSet revive, IdxSet& children_to);

  DocState& doc_;
  Recording* recording_;
  bool refuse_unreadable_;
  size_t registered_;
  std::vector<Step>* deferred_ = nullptr;
  const NamedCount* named_ = nullptr;
  std::optional<KelpError> failed_;
};

Result<std::vector<std::optional<uint16_t>>> DocState::ApplyPass::load_depths(
    const std::vector<ContainerStateDiff>& entries) {
  std::vector<ContainerIdx> idxs;
  idxs.reserve(entries.size());
  for (const ContainerStateDiff& entry : entries) idxs.push_back(entry.idx);
  {
    std::vector<ContainerIdx> named;
    named.reserve(entries.size());
    for (ContainerIdx idx : idxs) {
      if (idx.to_index() < registered_) named.push_back(idx);
    }
    doc_.store_.inner().load_many(named);
  }
  std::vector<std::pair<ContainerIdx, ContainerID>> parents;
  for (ContainerIdx idx : idxs) {
    if (idx.to_index() >= registered_) {
      doc_.arena_.note_parents(parents);  // the count may have grown by them
      parents.clear();
      if (!is_registered(idx)) continue;  // left to the check of the loop
    }
    auto w = doc_.store_.get_wrapper(idx);
    if (!w) {
      doc_.arena_.note_parents(parents);
      return std::move(w).error();
    }
    if (*w && (*w)->has_record() && !(*w)->has_state()) {
      if (const std::optional<ContainerID>& parent = (*w)->parent()) parents.emplace_back(idx, *parent);
    }
  }
  doc_.arena_.note_parents(parents);
  std::vector<std::optional<uint16_t>> depths;
  doc_.arena_.get_depths(idxs, depths);
  return depths;
}

Result<void> DocState::ApplyPass::run(std::vector<ContainerStateDiff>& entries, const DepthOrder& order) {
  if (recording_) recording_->out.reserve(entries.size());
  for (const auto& [depth, i] : order) {
    ContainerStateDiff& entry = entries[i];
    // A dangling container (deleted before a shallow start) has no depth;
    // a kind this build keeps no state for has nothing to change.
    if (!depth || !kind_has_state(entry.idx.get_type())) continue;
    if (recording_ && !revive_up_to(*depth)) return std::move(*failed_);
    switch (apply_entry(entry)) {
      case Outcome::Stopped: return std::move(*failed_);
      case Outcome::Skipped: continue;
      case Outcome::Applied: break;
    }
    if (recording_) record_entry(entry);
  }
  if (recording_ && !revive_rest()) return std::move(*failed_);
  return {};
}

DocState::ApplyPass::Outcome DocState::ApplyPass::apply_entry(ContainerStateDiff& entry) {
  if (std::holds_alternative<Diff>(entry.diff)) fatal("internal error: an event diff was given to apply_diff");
  StateDiff* diff = std::get_if<StateDiff>(&entry.diff);
  if (!diff) return recording_ ? record_whole_state(entry) : Outcome::Skipped;
  if (!is_registered(entry.idx)) fatal("apply_diff: " + entry.idx.to_string() + " is not registered");
  if (!recording_) {
    if (const MapDelta* writes = writes_for_record(*diff, entry.mode)) {
      if (std::optional<Outcome> written = write_map_record(entry, *writes)) return *written;
    }
  }
  auto state = doc_.store_.get_or_create_mut(entry.idx);
  if (!state) return unreadable(entry.idx, std::move(state).error());
  if (recording_) {
    record_state_diff(**state, entry);
  } else if (deferred_) {
    deferred_->push_back(Step{nullptr, std::nullopt, *state, diff, entry.mode});
  } else {
    (*state)->apply_diff(std::move(*diff), entry.mode, doc_.arena_);
  }
  return Outcome::Applied;
}

std::optional<DocState::ApplyPass::Outcome> DocState::ApplyPass::write_map_record(const ContainerStateDiff& entry,
                                                                                  const MapDelta& writes) {
  // A record kept for later would miss the writes of the same map's
  // earlier entry.
  if (deferred_ && *named_->find(entry.idx) != 1) return std::nullopt;
  auto record = doc_.record_with_writes(entry.idx, writes);
  if (!record) return unreadable(entry.idx, std::move(record).error());
  if (!record->second) return std::nullopt;
  if (deferred_) {
    deferred_->push_back(Step{record->first, std::move(record->second), nullptr, nullptr, entry.mode});
  } else {
    record->first->replace_record(std::move(*record->second));
  }
  return Outcome::Applied;
}

DocState::ApplyPass::Outcome DocState::ApplyPass::record_whole_state(ContainerStateDiff& entry) {
  entry.diff = std::monostate{};
  auto state = doc_.store_.get_or_create_mut(entry.idx);
  if (!state) return unreadable(entry.idx, std::move(state).error());
  take_event((*state)->to_diff(doc_.arena_), entry);
  return Outcome::Applied;
}

void DocState::ApplyPass::record_state_diff(ContainerState& state, ContainerStateDiff& entry) {
  StateDiff diff = std::move(std::get<StateDiff>(entry.diff));
  entry.diff = std::monostate{};
  // A container brought back, or brought in by an event above, is emitted
  // whole.
  if (entry.revive || recording_->current_layer.count(entry.idx)) {
    state.apply_diff(std::move(diff), entry.mode, doc_.arena_);
    take_event(state.to_diff(doc_.arena_), entry);
  } else {
    take_event(state.apply_diff_and_convert(std::move(diff), entry.mode, doc_.arena_), entry);
  }
}

void DocState::ApplyPass::take_event(StateEventDiff ev, ContainerStateDiff& entry) {
  recording_->next_layer.insert(ev.new_children.begin(), ev.new_children.end());
  if (!ev.empty) entry.diff = std::move(ev.diff);
}

void DocState::ApplyPass::record_entry(ContainerStateDiff& entry) {
  recording_->current_layer.erase(entry.idx);
  recording_->emitted.insert(entry.idx);
  if (!std::holds_alternative<std::monostate>(entry.diff)) recording_->out.push_back(std::move(entry));
}

DocState::ApplyPass::Outcome DocState::ApplyPass::unreadable(ContainerIdx c, KelpError e) {
  if (recording_) recording_->emitted.insert(c);
  if (!failed_) failed_ = e;
  if (!refuse_unreadable_) return Outcome::Stopped;
  doc_.store_.inner().refuse(c, e);
  return Outcome::Skipped;
}

bool DocState::ApplyPass::revive_up_to(size_t depth) {
  Recording& r = *recording_;
  while (depth > r.layer_depth) {
    IdxSet revive = std::move(r.current_layer);
    r.current_layer = std::move(r.next_layer);
    r.next_layer = IdxSet();
    if (!revive_layer(std::move(revive), r.current_layer)) return false;
    ++r.layer_depth;
  }
  return true;
}

bool DocState::ApplyPass::revive_rest() {
  Recording& r = *recording_;
  while (!r.current_layer.empty() || !r.next_layer.empty()) {
    IdxSet revive = std::move(r.current_layer);
    r.current_layer = IdxSet();
    if (!revive_layer(std::move(revive), r.next_layer)) return false;
    r.current_layer = std::move(r.next_layer);
    r.next_layer = IdxSet();
  }
  return true;
}

bool DocState::ApplyPass::revive_layer(IdxSet revive, IdxSet& children_to) {
  for (ContainerIdx c : revive) {
    // A child without wrapper or record is empty: nothing to re-emit, and
    // nothing is created for it (crafted data may name a child whose
    // place the arena cannot tell).
    if (!recording_->emitted.insert(c).second) continue;
    auto state = doc_.store_.get_container_mut(c);
    if (!state) {
      if (unreadable(c, std::move(state).error()) == Outcome::Stopped) return false;
      continue;
    }
    if (!*state || (*state)->is_state_empty()) continue;
    StateEventDiff ev = (*state)->to_diff(doc_.arena_);
    children_to.insert(ev.new_children.begin(), ev.new_children.end());
    if (!ev.empty) recording_->out.push_back(ContainerStateDiff{std::move(ev.diff), c, true, DiffMode::Checkout});
  }
  return true;
}

void DocState::ApplyPass::make_steps(std::vector<Step>& steps, const SharedArena& arena) {
  for (Step& step : steps) {
    if (step.wrapper) {
      step.wrapper->replace_record(std::move(*step.record));
    } else {
      step.state->apply_diff(std::move(*step.diff), step.mode, arena);
    }
  }
}

void DocState::start_txn(const InternalString& origin, EventTrigger trigger) {
  pre_txn(origin, trigger);
  in_txn_ = true;
}

void DocState::commit_txn(Frontiers new_frontiers, std::optional<StateDiffBatch> batch) {
  in_txn_ = false;
  frontiers_ = std::move(new_frontiers);
  // A commit without a batch (an empty transaction) records nothing.
  if (!recorder_.recording || !batch) return;
  revive_created_tree_nodes(*batch);
  record_diff(std::move(*batch));
}

void DocState::revive_created_tree_nodes(StateDiffBatch& batch) {
  // A node a local edit brings to life may come back with a meta map that
  // holds content: like an import, the commit reports that map whole (and
  // the containers in it), so a subscriber starts it over from the event.
  std::vector<ContainerIdx> layer;
  for (const ContainerStateDiff& e : batch.diffs) {
    const Diff* d = std::get_if<Diff>(&e.diff);
    const TreeDiff* t = d ? std::get_if<TreeDiff>(d) : nullptr;
    if (!t) continue;
    for (const TreeDiffItem& item : t->diff) {
      if (std::holds_alternative<TreeDiffItem::Create>(item.action)) {
        layer.push_back(arena_.register_container(TreeState::meta_of(item.target)));
      }
    }
  }
  if (layer.empty()) return;
  IdxSet revived;
  std::vector<ContainerStateDiff> whole;
  while (!layer.empty()) {
    std::vector<ContainerIdx> next;
    for (ContainerIdx idx : layer) {
      if (!revived.insert(idx).second) continue;
      Result<ContainerState*> st = store_.get_container_mut(idx);
      if (!st.ok() || *st == nullptr) continue;  // never written: nothing to tell
      StateEventDiff ev = (*st)->to_diff(arena_);
      next.insert(next.end(), ev.new_children.begin(), ev.new_children.end());
      if (!ev.empty) whole.push_back(ContainerStateDiff{std::move(ev.diff), idx, true, DiffMode::Linear});
    }
    layer = std::move(next);
  }
  // The whole content replaces the commit's own change of those maps.
  std::erase_if(batch.diffs, [&](const ContainerStateDiff& e) { return revived.count(e.idx) != 0; });
  for (ContainerStateDiff& e : whole) batch.diffs.push_back(std::move(e));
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
  pre_txn(batch.origin, batch.trigger);

  std::vector<ContainerStateDiff> entries = std::move(batch.diffs);
  batch.diffs.clear();
  std::vector<std::optional<uint16_t>> depths;
  depths.reserve(entries.size());
  for (const ContainerStateDiff& entry : entries) depths.push_back(arena_.get_depth(entry.idx));
  ApplyPass::Recording recording;
  ApplyPass pass(*this, recorder_.recording ? &recording : nullptr, refuse_unreadable);
  KELP_TRY(pass.run(entries, order_by_depth(depths)));

  if (recorder_.recording) {
    frontiers_ = batch.new_version;
    batch.diffs = std::move(recording.out);
    record_diff(std::move(batch));
  } else {
    frontiers_ = std::move(batch.new_version);
  }
  if (pass.failed()) return std::move(*pass.failed());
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
  ApplyPass pass(*this, nullptr, false);
  KELP_ASSIGN_OR_RETURN(std::vector<std::optional<uint16_t>> depths, pass.load_depths(entries));
  ApplyPass::NamedCount named;
  named.reserve(entries.size());
  for (const ContainerStateDiff& entry : entries) ++*named.try_emplace(entry.idx, 0).first;
  // First whatever can fail: the new records made, the states to change
  // decoded. A container named twice goes through its state, in order.
  std::vector<ApplyPass::Step> steps;
  steps.reserve(entries.size());
  pass.defer_into(&steps, &named);
  KELP_TRY(pass.run(entries, order_by_depth(depths)));

  invalidate_deleted_memo(true);
  ApplyPass::make_steps(steps, arena_);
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
    DiffVariant payload;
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
