// Import: bringing blobs of another peer into a document. The updates go
// into the op log; the state then catches up with one batch of diffs
// (a map-only import by its new writes alone, anything else through the
// diff calculator), and the events recorded on the way are delivered.
#include <algorithm>
#include <functional>
#include <utility>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/codec/import_blob_meta.h"
#include "kelp/internal/diff_calc/linear_list_batch.h"
#include "kelp/internal/diff_calc/map_import_batch.h"
#include "kelp/internal/doc/fast_snapshot.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/json_schema/json_change_import.h"
#include "kelp/internal/state/state_diff_batch.h"

namespace kelp {

namespace {

// The batch that brings the state from (from_vv, from_frontiers) to
// (to_vv, to_frontiers), both versions of the op log, and the mode it was
// calculated in; `calc` is the document's calculator, `added` (optional)
// each peer's counters the import added. `from_vv` is asked for only when
// the move cannot be read without it; `not_maps`: the move is known
// not to be map writes alone. Error: a stored block the calculation reads
// does not decode.
Result<std::pair<StateDiffBatch, DiffMode>> catch_up_batch(OpLog& oplog, DiffCalculator& calc,
                                                           const DiffCalculator::VersionOf& from_vv,
                                                           const Frontiers& from_frontiers, const VersionVector& to_vv,
                                                           const Frontiers& to_frontiers, std::string_view origin,
                                                           const CounterSpanMap* added, bool not_maps = false) {
  using Out = std::pair<StateDiffBatch, DiffMode>;
  std::optional<StateDiffBatch> batch;
  if (not_maps) {
    // The calculator's, as a failed read of the writes would leave it.
  } else if (added && added->size() == 1) {
    // One peer moved: its new counters are the whole move.
    const auto& [peer, range] = *added->begin();
    IdSpan moved(peer, range.start, range.end);
    KELP_ASSIGN_OR_RETURN(batch, map_import_batch(oplog, std::span<const IdSpan>(&moved, 1)));
  } else {
    KELP_ASSIGN_OR_RETURN(batch, map_import_batch(oplog, from_vv(), to_vv));
  }
  if (batch) {
    if (added) calc.note_move_without_lists(oplog, from_frontiers, to_frontiers, *added);
    batch->new_version = to_frontiers;
    batch->origin = InternalString(origin);
    return Out{std::move(*batch), DiffMode::Import};
  }
  auto calculated = calc.calc_import_diff(oplog, from_vv, from_frontiers, to_vv, to_frontiers, added);
  if (!calculated.ok()) return std::move(calculated).error();
  auto& [entries, calc_mode] = *calculated;
  return Out{batch_from_calc(std::move(entries), to_frontiers, InternalString(origin), EventTrigger::Import),
             calc_mode};
}
// The batch of an import (`journal`, from `before` to `after`) that is
// found without a version vector of the whole document: one list op that
// continues the state's version, or map writes of one peer (`maps_only`
// then). None leaves it to catch_up_batch, which would give the same batch.
std::optional<std::pair<StateDiffBatch, DiffMode>> quick_batch(const OpLog& oplog, DocState& state,
                                                               const ImportJournal& journal, const Frontiers& before,
                                                               const Frontiers& after, std::string_view origin,
                                                               bool& maps_only) {
  if (auto list = linear_list_batch(oplog, state, journal, before, after, origin)) return list;
  std::optional<StateDiffBatch> writes;
  if (journal.changes.size() == 1 && journal.changes.front().only_op) {
    const JournalChange& c = journal.changes.front();
    const Op& op = *c.only_op;
    writes = map_import_batch_of_op(op, c.id.peer, c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
  } else if (std::optional<PeerID> peer = journal.single_peer(); peer && journal.maps_only()) {
    IdSpan moved(*peer, journal.changes.front().id.counter, journal.changes.back().end);
    auto read = map_import_batch(oplog, std::span<const IdSpan>(&moved, 1));
    if (read.ok()) writes = std::move(*read);
  }
  if (!writes) return std::nullopt;
  maps_only = true;
  writes->new_version = after;
  writes->origin = InternalString(origin);
  return std::make_pair(std::move(*writes), DiffMode::Import);
}
// Whether the import was one list insert that continues the state's
// version, and the state, with no events to make, took it as the local
// op was taken (the batch and its pass cost more than the insert).
bool continued_list(const OpLog& oplog, DocState& state, const ImportJournal& journal, const Frontiers& before,
                    const Frontiers& after) {
  if (state.is_recording()) return false;
  std::optional<LinearListStep> step = linear_list_step(oplog, state, journal, before, after);
  // A container the arena cannot place is one apply_diff skips.
  if (!step || !step->inserts || !oplog.arena.get_depth(step->op->container)) return false;
  return state.apply_continuing_op(*step->op, step->id, after).ok();
}
// Whether the import was one map write that continues the state's
// version, of a value that is no container, and the state, with no events
// to make, took it as the local op was taken: newer than every write the
// map holds, it wins as the batch's entry would.
bool continued_map(const OpLog& oplog, DocState& state, const ImportJournal& journal, const Frontiers& before) {
  if (state.is_recording() || journal.changes.size() != 1) return false;
  const JournalChange& c = journal.changes.front();
  if (!c.extends_latest || !c.only_op || c.end <= c.id.counter || c.id.peer == kMaxPeer) return false;
  const Op& op = *c.only_op;
  const MapOpContent* set = op.content.as_map();
  if (op.container.get_type().kind != ContainerType::Map || !set || op.counter != c.id.counter) return false;
  if ((set->value && set->value->is_container()) || !(state.frontiers() == before)) return false;
  // A container the arena cannot place is one apply_diff skips.
  if (!oplog.arena.get_depth(op.container)) return false;
  return state.apply_continuing_op(op, IdFull{c.id.peer, c.lamport, op.counter}, oplog.dag.frontiers()).ok();
}
// Each peer's counters the import added.
CounterSpanMap added_spans(const ImportJournal& journal) {
  CounterSpanMap out;
  for (const JournalChange& c : journal.changes) {
    if (c.end <= c.id.counter) continue;
    auto [it, fresh] = out.try_emplace(c.id.peer, CounterRange{c.id.counter, c.end});
    if (!fresh) it->second.end = c.end;
  }
  return out;
}
// Tells the calculator of a move that acted on no list; the spans the move
// added are made only when the calculator keeps a version they update.
void note_move_without_lists(KelpMutex<std::unique_ptr<DiffCalculator>>& calc, const OpLog& oplog,
                             const ImportJournal& journal, const Frontiers& before, const Frontiers& after) {
  auto g = calc.lock();
  if ((*g)->keeps_version(before)) (*g)->note_move_without_lists(oplog, before, after, added_spans(journal));
}
ImportStatus to_status(UpdatesOutcome u) {
  ImportStatus s{std::move(u.imported), std::nullopt};
  if (!u.pending.empty()) s.pending = std::move(u.pending);
  return s;
}

}  // namespace

Result<void> catch_up_state(const OpLog& oplog, DocState& state, const CatchUpCalc& calculate,
                            const std::function<const VersionVector&()>& from_vv, const VersionVector& to_vv,
                            const Frontiers& to_frontiers, std::string_view origin, EventTrigger trigger,
                            bool whole_first) {
  Result<std::pair<StateDiffBatch, DiffMode>> calculated = calculate();
  if (calculated.ok() && whole_first) {
    auto& [batch, mode] = *calculated;
    if (state.apply_diff_or_nothing(std::move(batch), mode).ok()) return {};
    calculated = calculate();
  }
  if (calculated.ok()) {
    auto& [batch, mode] = *calculated;
    return state.apply_diff(std::move(batch), mode);
  }
  // The diff cannot be calculated: the new writes to maps are still
  // applied (last-writer-wins, as a map import alone is), and every other
  // container the new ops act on is refused.
  KelpError error = std::move(calculated).error();
  std::vector<ContainerIdx> others;
  auto writes = map_import_batch(oplog, from_vv(), to_vv, &others);
  if (!writes.ok() || !*writes) return error;
  state.move_refusing(others, error, to_frontiers);
  StateDiffBatch batch = std::move(**writes);
  batch.new_version = to_frontiers;
  batch.origin = InternalString(origin);
  batch.trigger = trigger;
  // A map record that does not decode is refused by the same rule.
  (void)state.apply_diff(std::move(batch), DiffMode::Import);
  return error;
}
Result<ImportStatus> KelpDocImpl::import(std::span<const uint8_t> bytes) {
  return import_in_paused_txn([&](Transaction* resume) { return import_bytes(bytes, "", resume); });
}

Result<ImportStatus> KelpDocImpl::import_json_updates(std::string_view json) {
  KELP_ASSIGN_OR_RETURN(JsonSchema schema, JsonSchema::from_json_text(json));
  return import_json_updates(std::move(schema));
}

Result<ImportStatus> KelpDocImpl::import_json_updates(JsonSchema schema) {
  return import_in_paused_txn([&](Transaction* resume) {
    return import_changes(
        "", [&](OpLog& oplog) { return import_json_schema(oplog, std::move(schema)); }, resume);
  });
}

Result<ImportStatus> KelpDocImpl::import_in_paused_txn(const std::function<Result<ImportStatus>(Transaction*)>& run) {
  if (is_auto_commit()) {
    // pause_txn and resume_txn with the transaction left in its slot: the
    // slot stays locked throughout, so nothing can fill it meanwhile. The
    // import opens it again under its own locks when it can.
    TxnSlotGuard g = inner_->txn.lock();
    if (*g && (*g)->is_empty() && !(*g)->peer_first_appearance() && (*g)->pause_for_import(*inner_)) {
      Result<ImportStatus> r = run(&**g);
      if (!(*g)->is_finished()) return r;
      if (is_auto_commit() && can_edit()) {
        OpLogGuard og = inner_->oplog.lock();
        StateGuard sg = inner_->state.lock();
        (*g)->resume_after_import(inner_, **sg, **og);
      } else {
        g->reset();  // finished: dropping it commits nothing
      }
      return r;
    }
  }
  Result<ImportStatus> r = ImportStatus{};
  auto paused = pause_txn();
  {
    TxnSlotGuard slot = std::move(paused.second);
    r = run(nullptr);
  }
  resume_txn(std::move(paused.first));
  return r;
}

Result<ImportStatus> KelpDocImpl::import_bytes(std::span<const uint8_t> bytes, std::string_view origin,
                                               Transaction* resume) {
  auto parsed = parse_header_and_body(bytes, true);
  if (!parsed.ok()) return std::move(parsed).error();
  EncodeMode mode = parsed->mode;
  bool in_txn = false;
  if (mode == EncodeMode::DeprecatedUpdates) {
    StateGuard sg = inner_->state.lock();
    in_txn = (*sg)->is_in_txn();
  }
  bool empty = false;
  if (mode == EncodeMode::DeprecatedSnapshot || mode == EncodeMode::FastSnapshot) {
    OpLogGuard og = inner_->oplog.lock();
    if (!(*og)->importing_batch && !is_detached() && (*og)->dag.vv().empty() && inner_->arena.is_empty()) {
      StateGuard sg = inner_->state.lock();
      empty = (*sg)->is_empty();
    }
  }
  auto path = choose_import_path(mode, empty, in_txn);
  if (!path.ok()) return std::move(path).error();

  if (*path == ImportPath::Snapshot) {
    Result<ImportStatus> r = decode_fast_snapshot(*this, mode, parsed->body, origin);
    emit_events();
    return r;
  }
  return import_changes(
      origin,
      [&](OpLog& oplog) -> Result<ImportStatus> {
        auto u = decode_fast_updates(oplog, *parsed);
        if (!u.ok()) return std::move(u).error();
        return to_status(std::move(u).value());
      },
      resume);
}

Result<ImportStatus> KelpDocImpl::import_changes(std::string_view origin, const FeedChanges& feed,
                                                 Transaction* resume) {
  Result<ImportStatus> r = ImportStatus{};
  // The events of a state moved below, taken while its lock is held rather
  // than by locking it again to deliver them.
  std::optional<std::vector<DocEvent>> events;
  {
    OpLogGuard og = inner_->oplog.lock();
    OpLog& oplog = **og;
    // With no event to deliver, a paused transaction opens again under
    // these locks rather than taking them once more.
    auto resume_in = [&](DocState& state, const OpLog& log) {
      if (resume && is_auto_commit() && can_edit()) resume->resume_after_import(inner_, state, log);
    };
    if (is_detached()) {
      r = feed(oplog);
    } else {
      // What the import adds is noted change by change, so that no copy of
      // the version vector (one entry per peer ever seen) is needed.
      Frontiers before_frontiers = oplog.dag.frontiers();
      ImportJournal& journal = oplog.import_journal;
      journal.clear();
      oplog.journal = &journal;
      r = feed(oplog);
      oplog.journal = nullptr;
      // The ops it copied go with the import.
      struct Clear {
        ImportJournal& j;
        ~Clear() { j.clear(); }
      } clear_after{journal};
      // Nothing new arrived: no state work, no events.
      if (journal.moved()) {
        const VersionVector& after_vv = oplog.dag.vv();
        const Frontiers& after = oplog.dag.frontiers();
        StateGuard sg = inner_->state.lock();
        // The calculator is locked only when the move concerns it.
        std::optional<KelpMutexGuard<std::unique_ptr<DiffCalculator>>> dg;
        Result<void> applied;
        bool maps_only = false;
        if (continued_list(oplog, **sg, journal, before_frontiers, after)) {
          // Nothing else moved: the lists' trackers hold what they held.
        } else if (continued_map(oplog, **sg, journal, before_frontiers)) {
          note_move_without_lists(inner_->diff_calculator, oplog, journal, before_frontiers, after);
        } else if (auto quick = quick_batch(oplog, **sg, journal, before_frontiers, after, origin, maps_only)) {
          // The lists' trackers hold what they held: none of them moved.
          if (maps_only) note_move_without_lists(inner_->diff_calculator, oplog, journal, before_frontiers, after);
          applied = (*sg)->apply_diff(std::move(quick->first), quick->second);
        } else {
          dg.emplace(inner_->diff_calculator.lock());
          CounterSpanMap added = added_spans(journal);
          // Made only when asked for: the calculator holds it when the
          // import starts where it last left the state.
          std::optional<VersionVector> before_vv;
          auto before_of = [&]() -> const VersionVector& {
            if (!before_vv) before_vv = journal.before(after_vv);
            return *before_vv;
          };
          auto batch_of = [&] {
            return catch_up_batch(oplog, ***dg, std::cref(before_of), before_frontiers, after_vv, after, origin, &added,
                                  !journal.maps_only());
          };
          // Passed by reference: a copy of either into a std::function
          // would allocate once per import.
          applied = catch_up_state(oplog, **sg, std::cref(batch_of), std::cref(before_of), after_vv, after, origin,
                                   EventTrigger::Import, false);
        }
        // A state that could not move at all is not left passing for the
        // new version: the document detaches at it.
        if (!((*sg)->frontiers() == after)) set_detached(true);
        if (!applied.ok() && r.ok()) r = std::move(applied).error();
        events.emplace();
        if ((*sg)->is_recording()) *events = (*sg)->take_events();
        if (events->empty()) resume_in(**sg, oplog);
      } else if (resume) {
        // The events still waiting then go out first.
        StateGuard sg = inner_->state.lock();
        if (!(*sg)->is_recording()) resume_in(**sg, oplog);
      }
    }
  }
  if (events) {
    for (DocEvent& e : *events) inner_->observer->emit(std::move(e));
  } else {
    emit_events();
  }
  return r;
}

std::vector<Result<ImportStatus>> KelpDocImpl::import_each(std::span<const std::span<const uint8_t>> blobs) {
  size_t i = 0;
  return import_each([&]() -> std::optional<std::span<const uint8_t>> {
    if (i == blobs.size()) return std::nullopt;
    return blobs[i++];
  });
}

std::vector<Result<ImportStatus>> KelpDocImpl::import_each(const NextBlob& next) {
  std::vector<Result<ImportStatus>> out;
  std::optional<std::span<const uint8_t>> blob = next();
  if (!blob) return out;
  auto [carried, slot] = commit_then_stop();
  bool recording = false;
  {
    StateGuard sg = inner_->state.lock();
    recording = (*sg)->is_recording();
  }
  if (recording || is_detached()) {
    for (; blob; blob = next()) out.push_back(import_bytes(*blob, ""));
  } else {
    // The blobs not caught up yet: the op log's version before them, then
    // for each blob that moved it, the peers that moved and the frontiers
    // after it (all `steps[i]` entries of `moved` are those of blob i).
    struct Step {
      size_t blob;
      size_t moved_end;
      Frontiers frontiers;
    };
    std::optional<VersionVector> start_vv;
    Frontiers start_frontiers;
    VersionVector latest_vv;  // start_vv and every move after it
    std::vector<std::pair<PeerID, Counter>> moved;
    std::vector<Step> steps;
    auto catch_up = [&] {
      if (steps.empty() || is_detached()) {
        start_vv.reset();
        moved.clear();
        steps.clear();
        return;
      }
      OpLogGuard og = inner_->oplog.lock();
      OpLog& oplog = **og;
      StateGuard sg = inner_->state.lock();
      DocState& state = **sg;
      KelpMutexGuard<std::unique_ptr<DiffCalculator>> dg = inner_->diff_calculator.lock();
      auto start = [&]() -> const VersionVector& { return *start_vv; };
      auto whole = catch_up_batch(oplog, **dg, start, start_frontiers, latest_vv, steps.back().frontiers, "", nullptr);
      if (!whole.ok() || !state.apply_diff_or_nothing(std::move(whole->first), whole->second).ok()) {
        VersionVector from = *start_vv;
        const Frontiers* from_frontiers = &start_frontiers;
        size_t m = 0;
        for (const Step& step : steps) {
          VersionVector to = from;
          for (; m < step.moved_end; ++m) to.insert(moved[m].first, moved[m].second);
          auto from_of = [&]() -> const VersionVector& { return from; };
          Result<void> applied = catch_up_state(
              oplog, state,
              [&] { return catch_up_batch(oplog, **dg, from_of, *from_frontiers, to, step.frontiers, "", nullptr); },
              from_of, to, step.frontiers, "", EventTrigger::Import, false);
          Result<ImportStatus>& r = out[step.blob];
          if (!applied.ok() && r.ok()) r = std::move(applied).error();
          if (!(state.frontiers() == step.frontiers)) {
            // Not moved at all: detached at the version it shows (the
            // blobs after this one only reach the op log).
            set_detached(true);
            break;
          }
          from = std::move(to);
          from_frontiers = &step.frontiers;
        }
      }
      start_vv.reset();
      moved.clear();
      steps.clear();
    };
    for (; blob; blob = next()) {
      const size_t i = out.size();
      auto parsed = parse_header_and_body(*blob, true);
      if (!parsed.ok()) {
        out.push_back(std::move(parsed).error());
        continue;
      }
      if (parsed->mode != EncodeMode::FastUpdates) {
        catch_up();
        out.push_back(import_bytes(*blob, ""));
        continue;
      }
      OpLogGuard og = inner_->oplog.lock();
      OpLog& oplog = **og;
      if (!start_vv) {
        start_vv = oplog.dag.vv();
        start_frontiers = oplog.dag.frontiers();
        latest_vv = *start_vv;
      }
      auto u = decode_fast_updates(oplog, *parsed);
      out.push_back(u.ok() ? Result<ImportStatus>(to_status(std::move(u).value()))
                           : Result<ImportStatus>(std::move(u).error()));
      const size_t before = moved.size();
      for (const auto& [peer, end] : oplog.dag.vv()) {
        if (latest_vv.end_of(peer) == end) continue;
        moved.emplace_back(peer, end);
        latest_vv.insert(peer, end);
      }
      if (moved.size() != before) steps.push_back(Step{i, moved.size(), oplog.dag.frontiers()});
    }
    catch_up();
  }
  { TxnSlotGuard release = std::move(slot); }
  renew_txn_if_auto_commit(std::move(carried));
  return out;
}

Result<ImportStatus> KelpDocImpl::import_from_doc(const KelpDocImpl& other) {
  KelpDocImpl src = other;
  auto blob = src.export_(ExportMode::updates(oplog_vv()));
  if (!blob.ok()) fatal("called `Result::unwrap()` on an `Err` value");
  return import(*blob);
}

Result<ImportStatus> KelpDocImpl::import_batch(std::span<const std::vector<uint8_t>> blobs) {
  if (blobs.empty()) return ImportStatus{};
  if (blobs.size() == 1) return import(blobs[0]);
  // Order: full snapshots, shallow snapshots, then update bundles, each
  // group with the most changes first, equal keys in list order.
  struct Item {
    ImportBlobMeta meta;
    size_t index;
  };
  std::vector<Item> items;
  items.reserve(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto meta = decode_import_blob_meta(blobs[i], false);
    if (!meta.ok()) return std::move(meta).error();
    items.push_back(Item{std::move(meta).value(), i});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.meta.kind != b.meta.kind) return a.meta.kind < b.meta.kind;
    return a.meta.change_count > b.meta.change_count;
  });

  auto [carried, slot] = commit_then_stop();
  bool was_detached = is_detached();
  set_detached(true);  // every import below changes only the op log
  {
    OpLogGuard og = inner_->oplog.lock();
    (*og)->importing_batch = true;
  }
  ImportStatus merged;
  CounterSpanMap pending;
  std::optional<KelpError> last_error;
  for (const Item& item : items) {
    auto r = import_bytes(blobs[item.index], "");
    if (!r.ok()) {
      last_error = std::move(r).error();
      continue;
    }
    // Each peer's ranges merge into one from the lowest start to the
    // highest end, so no imported or waiting counter is left out.
    auto merge_into = [](CounterSpanMap& into, const CounterSpanMap& from) {
      for (const auto& [peer, range] : from) {
        auto [it, fresh] = into.try_emplace(peer, range);
        if (!fresh) {
          it->second.start = std::min(it->second.start, range.start);
          it->second.end = std::max(it->second.end, range.end);
        }
      }
    };
    merge_into(merged.success, r->success);
    if (r->pending) merge_into(pending, *r->pending);
  }
  {
    OpLogGuard og = inner_->oplog.lock();
    (*og)->importing_batch = false;
  }
  if (was_detached) {
    { TxnSlotGuard release = std::move(slot); }
  } else {
    // One catch-up and one delivery of events for the whole batch.
    Result<void> caught = checkout_to_latest_without_commit();
    if (!caught.ok() && !last_error) last_error = std::move(caught).error();
    renew_txn_after_commit(std::nullopt, std::move(slot));
  }
  renew_txn_if_auto_commit(std::move(carried));
  if (last_error) return std::move(*last_error);
  if (!pending.empty()) merged.pending = std::move(pending);
  return merged;
}

}  // namespace kelp
