#include "kelp/internal/diff_calc/diff_calculator.h"

#include <algorithm>
#include <limits>

#include "kelp/common/debug.h"
#include "kelp/internal/dag/common_ancestor.h"
#include "kelp/internal/diff_calc/history_cache.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

using Depth = std::optional<uint16_t>;

// Absent depths first, then ascending.
bool depth_before(const Depth& a, const Depth& b) {
  if (!a) return b.has_value();
  return b && *a < *b;
}

// `vv`: the version just before the op, for the container's first op of a
// change; null for its later ops of that change.
void feed_op(ContainerDiffCalculator& c, const WalkedOp& w, const VersionVector* vv, OpLog* oplog,
             SharedHistoryCache& history) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->record_op(w.op, w.peer, w.lamport);
  if (auto* l = std::get_if<ListDiffCalculator>(&c)) l->feed_op(w.op, IdFull{w.peer, w.lamport, w.op.counter}, vv);
  if (auto* t = std::get_if<RichtextDiffCalculator>(&c)) {
    if (oplog == nullptr) fatal("a text calculator was fed without its op log");
    t->feed_op(*oplog, w.op, IdFull{w.peer, w.lamport, w.op.counter}, vv);
  }
  if (auto* t = std::get_if<TreeDiffCalculator>(&c)) t->record_op(w.op, IdFull{w.peer, w.lamport, w.op.counter});
  if (auto* ml = std::get_if<MovableListDiffCalculator>(&c)) {
    if (oplog == nullptr) fatal("a movable-list calculator was fed without its op log");
    ml->feed_op(history, *oplog, w.op, IdFull{w.peer, w.lamport, w.op.counter}, vv);
  }
}

// Whether the calculator needs the version before each op.
bool wants_versions(const ContainerDiffCalculator& c) {
  return std::holds_alternative<ListDiffCalculator>(c) || std::holds_alternative<RichtextDiffCalculator>(c) ||
         std::holds_alternative<MovableListDiffCalculator>(c);
}

// The calculators whose trackers take a replay from where the versions meet
// only (not kept across an import's new ops alone).
bool replays_from_common_ancestor(const ContainerDiffCalculator& c) {
  return std::holds_alternative<RichtextDiffCalculator>(c) || std::holds_alternative<MovableListDiffCalculator>(c);
}

// `near`/`epoch`: what a list may move its tracker by (see
// ListDiffCalculator::calculate_diff).
Result<std::pair<StateDiff, DiffMode>> calculate(ContainerDiffCalculator& c, SharedHistoryCache& history, OpLog& oplog,
                                                 const DiffCalcVersionInfo& info,
                                                 const std::function<void(const ContainerID&)>& on_new,
                                                 const std::vector<PeerID>* near, uint64_t epoch) {
  using Out = std::pair<StateDiff, DiffMode>;
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(auto delta, m->compute_diff(history, info.from_vv, info.to_vv, on_new));
    return Out(StateDiff(std::move(delta.first)), delta.second);
  }
  if (auto* l = std::get_if<ListDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(Delta delta,
                          l->calculate_diff(history, oplog, info.from_vv, info.to_vv, on_new, near, epoch));
    return Out(StateDiff(std::move(delta)), DiffMode::Checkout);
  }
  if (auto* t = std::get_if<RichtextDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(auto text, t->calculate_diff(history, oplog, info.from_vv, info.to_vv));
    return Out(StateDiff(RichtextRawDiff(std::move(text.first))), text.second);
  }
  if (auto* t = std::get_if<TreeDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(auto tree, t->compute(history, oplog, info.from_vv, info.to_vv, info.from_frontiers,
                                                info.to_frontiers, on_new));
    return Out(StateDiff(std::move(tree.first)), tree.second);
  }
  if (auto* ml = std::get_if<MovableListDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(auto moved, ml->calculate_diff(history, oplog, info.from_vv, info.to_vv, on_new));
    return Out(StateDiff(std::move(moved.first)), moved.second);
  }
  return Out(StateDiff(UnknownDiff{}), DiffMode::Checkout);
}

// Changes the mode of a started calculator, keeping what it recorded.
void set_mode(ContainerDiffCalculator& c, DiffMode mode) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->set_mode(mode);
  if (auto* t = std::get_if<TreeDiffCalculator>(&c)) t->set_mode(mode);
  if (auto* ml = std::get_if<MovableListDiffCalculator>(&c)) ml->set_mode(mode);
}

void end_span(ContainerDiffCalculator& c) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->reset();
  if (auto* t = std::get_if<RichtextDiffCalculator>(&c)) t->end_span();
  if (auto* t = std::get_if<TreeDiffCalculator>(&c)) t->end_span();
}

// The first op of `change` whose last counter is at or after `start`.
size_t first_op_reaching(const Change& change, Counter start) {
  size_t lo = 0, hi = change.ops.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const Op& op = change.ops[mid];
    int64_t last = static_cast<int64_t>(op.counter) + static_cast<int64_t>(op.atom_len()) - 1;
    if (last < start) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

namespace {
constexpr size_t kSearchedIds = 16;
}  // namespace

void ContainerIdSets::insert(const SharedArena& arena, const ContainerID& id) {
  ContainerIdx idx = arena.register_container(id);
  if (met_.size() < kSearchedIds) {
    auto at = std::find(met_.begin(), met_.end(), idx);
    if (at != met_.end()) {
      left_[static_cast<size_t>(at - met_.begin())] = true;
      return;
    }
  } else {
    if (index_.empty()) {
      for (size_t i = 0; i < met_.size(); ++i) index_.emplace(met_[i], i);
    }
    auto [at, added] = index_.emplace(idx, met_.size());
    if (!added) {
      left_[at->second] = true;
      return;
    }
  }
  met_.push_back(idx);
  left_.push_back(true);
}

bool ContainerIdSets::erase(ContainerIdx idx) {
  size_t i = met_.size();
  if (!index_.empty()) {
    auto at = index_.find(idx);
    if (at != index_.end()) i = at->second;
  } else {
    i = static_cast<size_t>(std::find(met_.begin(), met_.end(), idx) - met_.begin());
  }
  if (i == met_.size() || !left_[i]) return false;
  left_[i] = false;
  return true;
}

std::vector<ContainerIdx> ContainerIdSets::take() {
  std::vector<ContainerIdx> out;
  for (size_t i = 0; i < met_.size(); ++i) {
    if (left_[i]) out.push_back(met_[i]);
  }
  met_.clear();
  left_.clear();
  index_.clear();
  return out;
}

std::pair<Depth, ContainerDiffCalculator>& DiffCalculator::calculator_for(ContainerIdx idx, Depth depth) {
  auto it = calculators_.find(idx);
  if (it != calculators_.end()) return it->second;
  ContainerDiffCalculator calc = UnknownDiffCalculator{};
  switch (idx.get_type().kind) {
    case ContainerType::Map: calc = MapDiffCalculator(idx); break;
    case ContainerType::List: calc = ListDiffCalculator(idx); break;
    case ContainerType::Text: calc = RichtextDiffCalculator(idx); break;
    case ContainerType::Tree: calc = TreeDiffCalculator(idx); break;
    case ContainerType::MovableList: calc = MovableListDiffCalculator(idx); break;
    default: break;
  }
  return calculators_.emplace(idx, std::make_pair(depth, std::move(calc))).first->second;
}

// The two versions of a calculation, and for an import what it added.
struct DiffCalculator::Walk {
  const VersionVector& before_vv;
  const Frontiers& before_frontiers;
  const VersionVector& after_vv;
  const Frontiers& after_frontiers;
  bool import = false;
  bool follows = false;                   // import: before is where the last calculation left the trackers
  CounterSpanMap found;                   // import: each peer's new counters, when not given
  const CounterSpanMap* added = nullptr;  // import: each peer's new counters (given, or `found`)
  std::vector<PeerID> added_peers;        // their peers
};

// The entries of a calculation, at most one per container: searched while
// they are few, indexed once many.
struct DiffCalculator::Entries {
  std::vector<ContainerDiffEntry> list;
  std::unordered_set<ContainerIdx, ContainerIdxHash> index;

  bool has(ContainerIdx idx) const {
    if (list.size() < kSearchedIds) {
      return std::any_of(list.begin(), list.end(), [&](const ContainerDiffEntry& e) { return e.idx == idx; });
    }
    return index.count(idx) != 0;
  }
  // `e` of a container without an entry.
  void add(ContainerDiffEntry e) {
    if (list.size() + 1 >= kSearchedIds) {
      if (index.empty()) {
        for (const ContainerDiffEntry& old : list) index.insert(old.idx);
      }
      index.insert(e.idx);
    }
    list.push_back(std::move(e));
  }
};

// What the replay leaves for the phases after it.
struct DiffCalculator::Replay {
  DiffMode mode = DiffMode::Checkout;       // the calculators'
  std::vector<ContainerIdx> started_order;  // the containers as they started
  // The same as a set, made once they are many (a few are searched).
  std::unordered_set<ContainerIdx, ContainerIdxHash> started;

  // Whether `idx` starts now (and records it).
  bool start(ContainerIdx idx) {
    constexpr size_t kScanned = 16;
    if (started_order.size() < kScanned) {
      if (std::find(started_order.begin(), started_order.end(), idx) != started_order.end()) return false;
    } else {
      if (started.empty()) started.insert(started_order.begin(), started_order.end());
      if (!started.insert(idx).second) return false;
    }
    // Room for the usual few at once rather than growing by doubling.
    if (started_order.capacity() == 0) started_order.reserve(8);
    started_order.push_back(idx);
    return true;
  }
  Lamport min_lamport = kMaxLamport;  // of the replayed ops
  std::vector<ContainerIdx> visited;  // sequence containers fed in this change
  VersionVector op_vv;
  // Trackers of this generation may be kept: the replay starts inside
  // covered_.
  bool keep_trackers = false;
  // The new ops of an import alone; stops (aborted) at a list whose tracker
  // cannot take them.
  bool new_ops_only = false;
  bool aborted = false;
  // Only the lists' trackers of this generation are fed (nothing is
  // calculated).
  bool trackers_only = false;
  std::vector<ContainerIdx> rebuilt;  // lists whose tracker started over
  // New ops only: the peers on which the new version differs from the old.
  const std::vector<PeerID>* added_peers = nullptr;
  // A replay from where the versions meet: that version.
  const VersionVector* common_vv = nullptr;
  // What text calculators read an End anchor's Start op from.
  OpLog* oplog = nullptr;
};

Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> DiffCalculator::calc_diff(
    OpLog& oplog, const VersionVector& before_vv, const Frontiers& before_frontiers, const VersionVector& after_vv,
    const Frontiers& after_frontiers, const Filter& filter) {
  if (before_vv == after_vv) return Out({}, DiffMode::Linear);
  Walk walk{before_vv, before_frontiers, after_vv, after_frontiers, false, false, {}, nullptr, {}};
  walk.added = &walk.found;
  if (reuse_ && !(latest_ && *latest_ == before_frontiers)) ++epoch_;
  auto out = run_calc_diff(oplog, walk, filter);
  // A calculation that stopped partway leaves calculators started and
  // trackers between versions: none is kept for the next one.
  if (!out.ok()) drop_vouching();
  return out;
}

Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> DiffCalculator::calc_import_diff(
    OpLog& oplog, const VersionOf& before_vv_of, const Frontiers& before_frontiers, const VersionVector& after_vv,
    const Frontiers& after_frontiers, const CounterSpanMap* added) {
  if (!reuse_) return calc_diff(oplog, before_vv_of(), before_frontiers, after_vv, after_frontiers);
  bool follows = latest_ && *latest_ == before_frontiers;
  const VersionVector& before_vv = follows ? latest_vv_ : before_vv_of();
  Walk walk{before_vv, before_frontiers, after_vv, after_frontiers, true, follows, {}, nullptr, {}};
  walk.added = &walk.found;
  // The given ranges serve when they are each peer's new counters.
  bool given = added != nullptr && !added->empty();
  if (given) {
    for (const auto& [peer, range] : *added) {
      given = given && range.start == before_vv.end_of(peer) && range.end == after_vv.end_of(peer) &&
              range.start < range.end;
    }
  }
  if (given) {
    walk.added = added;
  } else {
    for (const IdSpan& span : before_vv.lacking_spans(after_vv)) {
      if (span.counter.start < span.counter.end) walk.found.emplace(span.peer, span.counter);
    }
  }
  if (walk.added->empty()) return Out({}, DiffMode::Linear);
  walk.added_peers.reserve(walk.added->size());
  for (const auto& [peer, _] : *walk.added) walk.added_peers.push_back(peer);

  auto out = [&]() -> Result<Out> {
    if (!walk.follows) {
      ++epoch_;
      // The state moved without a calculation (local edits): the trackers
      // take what it moved by before the import's ops.
      if (!covered_.includes_vv(before_vv) && has_trackers_in_step()) KELP_TRY(catch_up_trackers(oplog, before_vv));
    }
    if (!before_frontiers.empty()) {
      KELP_ASSIGN_OR_RETURN(std::optional<Out> fast, try_new_ops_only(oplog, walk));
      if (fast) return std::move(*fast);
    }
    return run_calc_diff(oplog, walk, nullptr);
  }();
  if (!out.ok()) drop_vouching();
  return out;
}

void DiffCalculator::note_move_without_lists(const OpLog& oplog, const Frontiers& before, const Frontiers& after,
                                             const CounterSpanMap& added) {
  if (!keeps_version(before)) return;
  // covered_ holds `before`; what it moved by touches no tracker.
  for (const auto& [peer, range] : added) {
    covered_.insert_max(peer, range.end);
    latest_vv_.insert(peer, range.end);
  }
  set_latest(oplog, after);
}

void DiffCalculator::set_latest(const OpLog& oplog, const Frontiers& after) {
  latest_ = after;
  latest_next_lamport_.reset();
  if (after == oplog.dag.frontiers()) latest_next_lamport_ = oplog.dag.known_latest_next_lamport();
}

Result<std::optional<DiffCalculator::Out>> DiffCalculator::try_new_ops_only(OpLog& oplog, const Walk& walk) {
  Replay replay;
  replay.mode = DiffMode::Import;
  replay.new_ops_only = true;
  // covered_ holds the latest version (and what a catch-up added).
  replay.keep_trackers = walk.follows || covered_.includes_vv(walk.before_vv);
  replay.added_peers = &walk.added_peers;
  ChangesFromAncestorIter it = oplog.iter_after(walk.before_vv, walk.before_frontiers, walk.after_vv, *walk.added);
  KELP_TRY(replay_changes(it, oplog.arena, nullptr, replay));
  if (replay.aborted) return std::optional<Out>();
  DiffMode mode = new_ops_mode(replay, oplog, walk);
  if (mode != DiffMode::Import) {
    for (ContainerIdx idx : replay.started_order) set_mode(calculators_.at(idx).second, mode);
  }
  KELP_ASSIGN_OR_RETURN(Out out, finish(oplog, walk, replay, mode));
  return std::optional<Out>(std::move(out));
}

DiffMode DiffCalculator::new_ops_mode(const Replay& replay, OpLog& oplog, const Walk& walk) const {
  // An op older than some of the old version: the replay from where the
  // versions meet would be an Import, whatever the meeting point.
  if (walk.follows && latest_next_lamport_) {
    if (*latest_next_lamport_ > replay.min_lamport) return DiffMode::Import;
  } else {
    for (ID head : walk.before_frontiers) {
      std::optional<Lamport> lamport = oplog.dag.get_lamport(head);
      if (lamport && *lamport >= replay.min_lamport) return DiffMode::Import;
    }
  }
  // Every new op is newer: the meeting point decides, as it does for that
  // replay (which is then this one when they meet at the old version).
  auto [common, mode] = find_common_ancestor(oplog.dag, walk.before_frontiers, walk.after_frontiers);
  bool at_before = common == walk.before_frontiers;
  if (!at_before && !(common == walk.after_frontiers)) {
    std::optional<VersionVector> common_vv = oplog.dag.frontiers_to_vv(common);
    at_before = common_vv && *common_vv == walk.before_vv;
  }
  if (!at_before) return DiffMode::Import;
  return mode == DiffMode::Checkout ? DiffMode::ImportGreaterUpdates : mode;
}

Result<DiffCalculator::Out> DiffCalculator::run_calc_diff(OpLog& oplog, const Walk& walk, const Filter& filter) {
  ChangesFromAncestor ca =
      oplog.iter_from_common_ancestor(walk.before_vv, walk.before_frontiers, walk.after_vv, walk.after_frontiers);
  Replay replay;
  if (!reuse_) {
    if (used_) fatal("DiffCalculator with retain_mode Once can only be used once");
    used_ = true;
  }
  if (!reuse_ || walk.import) replay.mode = ca.mode;
  replay.keep_trackers = reuse_ && covered_.includes_vv(ca.common_vv);
  replay.common_vv = &ca.common_vv;
  replay.oplog = &oplog;
  KELP_TRY(replay_changes(ca.iter, oplog.arena, filter, replay));
  choose_mode(replay, ca.common_vv, oplog, walk.before_vv, walk.before_frontiers);
  return finish(oplog, walk, replay, replay.mode == DiffMode::ImportGreaterUpdates ? replay.mode : ca.mode);
}

Result<DiffCalculator::Out> DiffCalculator::finish(OpLog& oplog, const Walk& walk, Replay& replay, DiffMode mode) {
  KELP_TRY(load_map_histories(replay.started_order, oplog.arena, walk.before_vv));
  ContainerIdSets sets;
  Entries ans;
  ans.list.reserve(replay.started_order.size());
  DiffCalcVersionInfo info{walk.before_vv, walk.after_vv, walk.before_frontiers, walk.after_frontiers};
  KELP_TRY(calculate_by_depth(oplog, replay.started_order, info, sets, ans, replay));
  add_new_containers(sets, ans);
  keep_after(oplog, walk, replay);

  std::vector<ContainerDiffEntry> out = std::move(ans.list);
  // One order whatever road the calculation took: the state keeps it among
  // containers of one depth, and so do the events.
  std::sort(out.begin(), out.end(),
            [](const ContainerDiffEntry& a, const ContainerDiffEntry& b) { return a.idx < b.idx; });
  return Out(std::move(out), mode);
}

Result<void> DiffCalculator::replay_changes(ChangesFromAncestorIter& walk, const SharedArena& arena,
                                            const Filter& filter, Replay& replay) {
  while (true) {
    KELP_ASSIGN_OR_RETURN(std::optional<ReplayItem> item, walk.next());
    if (!item) break;
    const Change& change = item->change.change();
    replay.min_lamport =
        std::min(replay.min_lamport, change.lamport + static_cast<Lamport>(item->start - change.id.counter));
    // Sequence calculators get the version before an op (item->vv raised
    // to the op's counter) with the container's first op of each change.
    replay.visited.clear();
    for (size_t i = first_op_reaching(change, item->start); i < change.ops.size(); ++i) {
      const Op& whole = change.ops[i];
      if (whole.counter >= item->end) break;
      if (filter && !filter(whole.container)) continue;
      uint64_t len = whole.atom_len();
      int64_t last = static_cast<int64_t>(whole.counter) + static_cast<int64_t>(len) - 1;
      if (last < item->start) continue;
      std::optional<Op> cut;
      if (whole.counter < item->start || last >= item->end) {
        uint64_t from = static_cast<uint64_t>(std::max<int64_t>(int64_t{item->start} - whole.counter, 0));
        uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(int64_t{item->end} - whole.counter), len);
        cut = whole.slice(from, to);
      }
      replay_op(cut ? *cut : whole, *item, arena, replay);
      if (replay.aborted) return {};
    }
  }
  return {};
}

void DiffCalculator::replay_op(const Op& op, const ReplayItem& item, const SharedArena& arena, Replay& replay) {
  const Change& change = item.change.change();
  if (replay.trackers_only) {
    // A catch-up: the lists of this generation alone take the op.
    auto found = calculators_.find(op.container);
    if (found == calculators_.end()) return;
    auto* l = std::get_if<ListDiffCalculator>(&found->second.second);
    if (!l || l->step != step_) return;
  }
  Depth depth = arena.get_depth(op.container);
  auto& [stored_depth, calc] = calculator_for(op.container, depth);
  if (stored_depth != depth) stored_depth = depth;
  bool first_in_change = false;
  if (wants_versions(calc) &&
      std::find(replay.visited.begin(), replay.visited.end(), op.container) == replay.visited.end()) {
    replay.visited.push_back(op.container);
    first_in_change = true;
    replay.op_vv = item.vv();
    replay.op_vv.insert_max(change.id.peer, op.counter);
  }
  auto* list = std::get_if<ListDiffCalculator>(&calc);
  // A replay of some ops alone feeds kept trackers only, and each of its
  // ops must be of a version that holds the tracker's start: what the list
  // held there is content the tracker never saw, which it counts as
  // present in every version.
  bool kept_only = replay.new_ops_only || replay.trackers_only;
  if (kept_only && replays_from_common_ancestor(calc)) {
    if (replay.new_ops_only) replay.aborted = true;
    return;
  }
  auto refuse = [&] {
    if (replay.new_ops_only) {
      // Ops before the new ones would be needed: the replay from where the
      // versions meet does it.
      replay.aborted = true;
    } else {
      // It cannot take what it lacks: no longer of this generation.
      list->step = 0;
    }
  };
  if (replay.start(op.container)) {
    if (wants_versions(calc) && !first_in_change) fatal("a sequence calculator starts without a version");
    if (auto* m = std::get_if<MapDiffCalculator>(&calc)) m->start(replay.mode);
    if (auto* t = std::get_if<RichtextDiffCalculator>(&calc)) t->begin_span(replay.op_vv, replay.mode);
    if (auto* t = std::get_if<TreeDiffCalculator>(&calc)) t->start(replay.mode);
    if (auto* ml = std::get_if<MovableListDiffCalculator>(&calc)) ml->begin_span(replay.op_vv, replay.mode);
    if (list) {
      // A replay from where the versions meet has every op of a version
      // holding that point.
      bool may_keep = replay.keep_trackers && list->step == step_ &&
                      (replay.common_vv == nullptr || list->can_keep(*replay.common_vv));
      if (kept_only && !(may_keep && list->can_keep(replay.op_vv))) {
        refuse();
        return;
      }
      if (!list->begin_span(replay.op_vv, may_keep)) replay.rebuilt.push_back(op.container);
    }
  }
  if (list && kept_only && first_in_change && !list->can_keep(replay.op_vv)) {
    refuse();
    return;
  }
  WalkedOp w{
      op, change.id.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), change.timestamp,
      0,  op.atom_len()};
  feed_op(calc, w, first_in_change ? &replay.op_vv : nullptr, replay.oplog, *history_);
}

void DiffCalculator::choose_mode(Replay& replay, const VersionVector& common_vv, OpLog& oplog,
                                 const VersionVector& before_vv, const Frontiers& before_frontiers) {
  // An import whose replay starts at the old version and whose every op is
  // newer (in Lamport time) than all of it: each new op beats every old
  // entry, so the recorded ops are the answer (applied last-writer-wins)
  // and the history cache, built over the whole history on first use, is
  // not needed. Such an op cannot put back a container of the old history.
  if (replay.mode == DiffMode::Import && common_vv == before_vv &&
      replay.min_lamport >= oplog.dag.frontiers_to_next_lamport(before_frontiers)) {
    replay.mode = DiffMode::ImportGreaterUpdates;
    for (ContainerIdx idx : replay.started_order) set_mode(calculators_.at(idx).second, replay.mode);
  }
}

void DiffCalculator::keep_after(const OpLog& oplog, const Walk& walk, const Replay& replay) {
  if (!reuse_) return;
  // After the last read of walk.before_vv, which may be latest_vv_.
  auto move_latest = [&] {
    if (walk.follows) {
      for (const auto& [peer, range] : *walk.added) latest_vv_.insert(peer, range.end);
    } else {
      latest_vv_ = walk.after_vv;
    }
    set_latest(oplog, walk.after_frontiers);
  };
  auto set_step = [&](uint64_t step) {
    for (ContainerIdx idx : replay.rebuilt) {
      if (auto* l = std::get_if<ListDiffCalculator>(&calculators_.at(idx).second)) l->step = step;
    }
  };
  if (replay.new_ops_only && replay.keep_trackers) {
    for (const auto& [peer, range] : *walk.added) covered_.insert_max(peer, range.end);
    move_latest();
    return;
  }
  // A rebuilt tracker holds the ops of the two versions (replayed from
  // where they meet) and no more.
  VersionVector both = walk.before_vv;
  both.merge(walk.after_vv);
  if (!replay.keep_trackers) {
    ++step_;
    covered_ = std::move(both);
  } else if (replay.rebuilt.empty() || both.includes_vv(covered_)) {
    covered_.merge(both);
  } else {
    // The kept ones hold the smaller version as well.
    covered_ = std::move(both);
  }
  set_step(step_);
  move_latest();
}

bool DiffCalculator::has_trackers_in_step() const {
  for (const auto& [_, entry] : calculators_) {
    const auto* l = std::get_if<ListDiffCalculator>(&entry.second);
    if (l && l->step == step_) return true;
  }
  return false;
}

Result<void> DiffCalculator::catch_up_trackers(OpLog& oplog, const VersionVector& to) {
  VersionVector from = covered_.intersection(to);
  CounterSpanMap lacking;
  for (const IdSpan& span : from.lacking_spans(to)) {
    if (span.counter.start < span.counter.end) lacking.emplace(span.peer, span.counter);
  }
  if (!lacking.empty()) {
    Replay replay;
    replay.trackers_only = true;
    replay.keep_trackers = true;
    ChangesFromAncestorIter it = oplog.iter_after(from, Frontiers(), to, std::move(lacking));
    KELP_TRY(replay_changes(it, oplog.arena, nullptr, replay));
  }
  covered_.merge(to);
  return {};
}

void DiffCalculator::drop_vouching() {
  calculators_.clear();
  covered_.clear();
  ++step_;
  latest_.reset();
  latest_vv_.clear();
  latest_next_lamport_.reset();
  ++epoch_;
}

Result<void> DiffCalculator::load_map_histories(const std::vector<ContainerIdx>& started, const SharedArena& arena,
                                                const VersionVector& before_vv) {
  // The maps that compare versions read the history of the keys they
  // replayed: one pass over the change store serves them all.
  std::vector<MapKeysWanted> wanted;
  for (ContainerIdx idx : started) {
    auto* m = std::get_if<MapDiffCalculator>(&calculators_.at(idx).second);
    if (!m) continue;
    if (m->mode() == DiffMode::Import) {
      // A map made by an op the old version lacks has no op in it.
      std::optional<ContainerID> id = arena.idx_to_id(idx);
      if (id && id->is_normal() && !before_vv.includes_id(ID{id->peer(), id->counter()})) m->set_made_after_start();
    }
    if (!m->reads_history()) continue;
    if (std::optional<ContainerID> id = arena.idx_to_id(idx))
      wanted.push_back({idx, std::move(*id), m->touched_keys()});
  }
  if (!wanted.empty()) KELP_TRY(history_->lock()->ensure_map_keys(wanted));
  return {};
}

Result<void> DiffCalculator::calculate_by_depth(OpLog& oplog, const std::vector<ContainerIdx>& started,
                                                const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans,
                                                const Replay& replay) {
  std::vector<std::pair<Depth, ContainerIdx>> all;
  all.reserve(started.size());
  for (ContainerIdx idx : started) all.emplace_back(calculators_.at(idx).first, idx);
  while (!all.empty()) {
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return depth_before(a.first, b.first); });
    std::vector<std::pair<Depth, ContainerIdx>> pass = std::move(all);
    all.clear();
    for (const auto& [_, idx] : pass) {
      if (ans.has(idx)) continue;
      auto found = calculators_.find(idx);
      if (found == calculators_.end()) fatal("called `Option::unwrap()` on a `None` value");
      auto& [stored_depth, calc] = found->second;
      if (!stored_depth) {
        // Placed since the replay: it waits for the pass of its depth.
        if (Depth d = oplog.arena.get_depth(idx)) {
          stored_depth = d;
          all.emplace_back(d, idx);
          continue;
        }
      }
      KELP_TRY(calculate_one(oplog, idx, calc, info, sets, ans, replay));
      // A map's calculator holds nothing between calculations: dropped, it
      // costs no memory for each of many small child maps.
      if (std::holds_alternative<MapDiffCalculator>(calc)) calculators_.erase(found);
    }
  }
  return {};
}

Result<void> DiffCalculator::calculate_one(OpLog& oplog, ContainerIdx idx, ContainerDiffCalculator& calc,
                                           const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans,
                                           const Replay& replay) {
  const SharedArena& arena = oplog.arena;
  bool revived = sets.erase(idx);
  auto on_new = [&](const ContainerID& child) { sets.insert(arena, child); };
  // After a replay of an import's new ops alone the old version is the
  // latest one, and the new one differs from it on the import's peers.
  KELP_ASSIGN_OR_RETURN(auto calculated, calculate(calc, *history_, oplog, info, on_new, replay.added_peers, epoch_));
  end_span(calc);
  auto& [diff, mode] = calculated;
  if (!state_diff_is_empty(diff) || revived) {
    ans.add(ContainerDiffEntry{idx, revived, RecordedDiff(std::move(diff)), mode});
  }
  return {};
}

void DiffCalculator::add_new_containers(ContainerIdSets& sets, Entries& ans) {
  for (ContainerIdx idx : sets.take()) {
    if (ans.has(idx)) continue;
    ans.add(ContainerDiffEntry{idx, true, RecordedDiff(), DiffMode::Checkout});
  }
}

StateDiffBatch batch_from_calc(std::vector<ContainerDiffEntry> entries, Frontiers new_version, InternalString origin,
                               EventTrigger trigger) {
  StateDiffBatch out{std::move(new_version), {}, std::move(origin), trigger};
  out.diffs.reserve(entries.size());
  for (ContainerDiffEntry& e : entries) {
    ContainerStateDiff d{std::monostate{}, e.idx, e.revived, e.calc_mode};
    if (StateDiff* calc = std::get_if<StateDiff>(&e.diff)) d.diff = std::move(*calc);
    out.diffs.push_back(std::move(d));
  }
  return out;
}

}  // namespace kelp
