#include "kelp/internal/diff_calc/diff_calculator.h"

#include <algorithm>
#include <limits>

#include "kelp/common/debug.h"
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

void begin_span(ContainerDiffCalculator& c, DiffMode mode, const VersionVector& vv) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->start(mode);
  if (auto* l = std::get_if<ListDiffCalculator>(&c)) l->begin_span(vv);
}

// `vv`: the version just before the op, for the container's first op of a
// change; null for its later ops of that change.
void feed_op(ContainerDiffCalculator& c, const WalkedOp& w, const VersionVector* vv) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->record_op(w.op, w.peer, w.lamport);
  if (auto* l = std::get_if<ListDiffCalculator>(&c)) l->feed_op(w.op, IdFull{w.peer, w.lamport, w.op.counter}, vv);
}

// Whether the calculator needs the version before each op.
bool wants_versions(const ContainerDiffCalculator& c) { return std::holds_alternative<ListDiffCalculator>(c); }

Result<std::pair<StateDiff, DiffMode>> calculate(ContainerDiffCalculator& c, SharedHistoryCache& history, OpLog& oplog,
                                                 const DiffCalcVersionInfo& info,
                                                 const std::function<void(const ContainerID&)>& on_new) {
  using Out = std::pair<StateDiff, DiffMode>;
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(auto delta, m->compute_diff(history, info.from_vv, info.to_vv, on_new));
    return Out(StateDiff(std::move(delta.first)), delta.second);
  }
  if (auto* l = std::get_if<ListDiffCalculator>(&c)) {
    KELP_ASSIGN_OR_RETURN(Delta delta, l->calculate_diff(history, oplog, info.from_vv, info.to_vv, on_new));
    return Out(StateDiff(std::move(delta)), DiffMode::Checkout);
  }
  return Out(StateDiff(UnknownDiff{}), DiffMode::Checkout);
}

// Changes the mode of a started calculator, keeping what it recorded.
void set_mode(ContainerDiffCalculator& c, DiffMode mode) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->set_mode(mode);
}

void end_span(ContainerDiffCalculator& c) {
  if (auto* m = std::get_if<MapDiffCalculator>(&c)) m->reset();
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

void ContainerIdSets::insert(const SharedArena& arena, Depth depth, const ContainerID& id) {
  new_containers.insert(id);
  Depth child;
  if (depth && *depth != std::numeric_limits<uint16_t>::max()) child = static_cast<uint16_t>(*depth + 1);
  container_id_to_depth[id] = child;
  arena.register_container(id);
}

std::pair<Depth, ContainerDiffCalculator>& DiffCalculator::calculator_for(ContainerIdx idx, Depth depth) {
  auto it = calculators_.find(idx);
  if (it != calculators_.end()) return it->second;
  ContainerDiffCalculator calc = UnknownDiffCalculator{};
  // Text, trees and movable lists have no state in this build (their
  // updates are refused at import), so, like unknown kinds, they have
  // nothing to diff.
  switch (idx.get_type().kind) {
    case ContainerType::Map: calc = MapDiffCalculator(idx); break;
    case ContainerType::List: calc = ListDiffCalculator(idx); break;
    default: break;
  }
  return calculators_.emplace(idx, std::make_pair(depth, std::move(calc))).first->second;
}

Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> DiffCalculator::calc_diff(
    OpLog& oplog, const VersionVector& before_vv, const Frontiers& before_frontiers, const VersionVector& after_vv,
    const Frontiers& after_frontiers, const Filter& filter) {
  auto out = run_calc_diff(oplog, before_vv, before_frontiers, after_vv, after_frontiers, filter);
  // A calculation that stopped partway leaves calculators started and
  // trackers between versions: none is kept for the next one.
  if (!out.ok()) calculators_.clear();
  return out;
}

// What the replay leaves for the phases after it.
struct DiffCalculator::Replay {
  DiffMode mode = DiffMode::Checkout;  // the calculators'
  std::unordered_set<ContainerIdx, ContainerIdxHash> started;
  std::vector<ContainerIdx> started_order;  // the containers as they started
  Lamport min_lamport = kMaxLamport;        // of the replayed ops
  std::vector<ContainerIdx> visited;        // sequence containers fed in this change
  VersionVector op_vv;
};

Result<std::pair<std::vector<ContainerDiffEntry>, DiffMode>> DiffCalculator::run_calc_diff(
    OpLog& oplog, const VersionVector& before_vv, const Frontiers& before_frontiers, const VersionVector& after_vv,
    const Frontiers& after_frontiers, const Filter& filter) {
  using Out = std::pair<std::vector<ContainerDiffEntry>, DiffMode>;
  if (before_vv == after_vv) return Out({}, DiffMode::Linear);

  ChangesFromAncestor walk = oplog.iter_from_common_ancestor(before_vv, before_frontiers, after_vv, after_frontiers);
  Replay replay;
  if (!reuse_) {
    if (used_) fatal("DiffCalculator with retain_mode Once can only be used once");
    used_ = true;
    replay.mode = walk.mode;
  }
  KELP_TRY(replay_changes(walk, oplog.arena, filter, replay));
  choose_mode(replay, walk, oplog, before_vv, before_frontiers);
  KELP_TRY(load_map_histories(replay.started_order, oplog.arena));

  ContainerIdSets sets;
  Entries ans;
  DiffCalcVersionInfo info{before_vv, after_vv, before_frontiers, after_frontiers};
  KELP_TRY(calculate_by_depth(oplog, replay.started_order, info, sets, ans));
  add_new_containers(oplog.arena, sets, ans);

  std::vector<ContainerDiffEntry> out;
  out.reserve(ans.size());
  for (auto& [_, e] : ans) out.push_back(std::move(e));
  return Out(std::move(out), replay.mode == DiffMode::ImportGreaterUpdates ? replay.mode : walk.mode);
}

Result<void> DiffCalculator::replay_changes(ChangesFromAncestor& walk, const SharedArena& arena, const Filter& filter,
                                            Replay& replay) {
  while (true) {
    KELP_ASSIGN_OR_RETURN(std::optional<ReplayItem> item, walk.iter.next());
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
    }
  }
  return {};
}

void DiffCalculator::replay_op(const Op& op, const ReplayItem& item, const SharedArena& arena, Replay& replay) {
  const Change& change = item.change.change();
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
  if (replay.started.insert(op.container).second) {
    replay.started_order.push_back(op.container);
    if (wants_versions(calc) && !first_in_change) fatal("a sequence calculator starts without a version");
    begin_span(calc, replay.mode, replay.op_vv);
  }
  WalkedOp w{
      op, change.id.peer, change.lamport + static_cast<Lamport>(op.counter - change.id.counter), change.timestamp,
      0,  op.atom_len()};
  feed_op(calc, w, first_in_change ? &replay.op_vv : nullptr);
}

void DiffCalculator::choose_mode(Replay& replay, const ChangesFromAncestor& walk, OpLog& oplog,
                                 const VersionVector& before_vv, const Frontiers& before_frontiers) {
  // An import whose replay starts at the old version and whose every op is
  // newer (in Lamport time) than all of it: each new op beats every old
  // entry, so the recorded ops are the answer (applied last-writer-wins)
  // and the history cache, built over the whole history on first use, is
  // not needed. Such an op cannot put back a container of the old history.
  if (replay.mode == DiffMode::Import && walk.common_vv == before_vv &&
      replay.min_lamport >= oplog.dag.frontiers_to_next_lamport(before_frontiers)) {
    replay.mode = DiffMode::ImportGreaterUpdates;
    for (ContainerIdx idx : replay.started_order) set_mode(calculators_.at(idx).second, replay.mode);
  }
}

Result<void> DiffCalculator::load_map_histories(const std::vector<ContainerIdx>& started, const SharedArena& arena) {
  // The maps that compare versions read the history of the keys they
  // replayed: one pass over the change store serves them all.
  std::vector<MapKeysWanted> wanted;
  for (ContainerIdx idx : started) {
    const auto* m = std::get_if<MapDiffCalculator>(&calculators_.at(idx).second);
    if (!m || !m->reads_history()) continue;
    if (std::optional<ContainerID> id = arena.idx_to_id(idx))
      wanted.push_back({idx, std::move(*id), m->touched_keys()});
  }
  if (!wanted.empty()) KELP_TRY(history_->lock()->ensure_map_keys(wanted));
  return {};
}

Result<void> DiffCalculator::calculate_by_depth(OpLog& oplog, const std::vector<ContainerIdx>& started,
                                                const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans) {
  std::vector<std::pair<Depth, ContainerIdx>> all;
  all.reserve(started.size());
  for (ContainerIdx idx : started) all.emplace_back(calculators_.at(idx).first, idx);
  while (!all.empty()) {
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return depth_before(a.first, b.first); });
    std::vector<std::pair<Depth, ContainerIdx>> pass = std::move(all);
    all.clear();
    for (const auto& [_, idx] : pass) {
      if (ans.count(idx)) continue;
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
      KELP_TRY(calculate_one(oplog, idx, stored_depth, calc, info, sets, ans));
    }
  }
  return {};
}

Result<void> DiffCalculator::calculate_one(OpLog& oplog, ContainerIdx idx, Depth depth, ContainerDiffCalculator& calc,
                                           const DiffCalcVersionInfo& info, ContainerIdSets& sets, Entries& ans) {
  const SharedArena& arena = oplog.arena;
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  if (!id) fatal("called `Option::unwrap()` on a `None` value");
  bool revived = sets.new_containers.erase(*id) != 0;
  auto on_new = [&](const ContainerID& child) { sets.insert(arena, depth, child); };
  KELP_ASSIGN_OR_RETURN(auto calculated, calculate(calc, *history_, oplog, info, on_new));
  end_span(calc);
  auto& [diff, mode] = calculated;
  if (!state_diff_is_empty(diff) || revived) {
    ans.emplace(idx, ContainerDiffEntry{idx, revived, RecordedDiff(std::move(diff)), mode});
  }
  return {};
}

void DiffCalculator::add_new_containers(const SharedArena& arena, ContainerIdSets& sets, Entries& ans) {
  while (!sets.new_containers.empty()) {
    auto ids = std::move(sets.new_containers);
    sets.new_containers.clear();
    for (const ContainerID& id : ids) {
      ContainerIdx idx = arena.register_container(id);
      if (ans.count(idx)) continue;
      auto d = sets.container_id_to_depth.find(id);
      if (d == sets.container_id_to_depth.end()) fatal("called `Option::unwrap()` on a `None` value");
      sets.container_id_to_depth.erase(d);
      ans.emplace(idx, ContainerDiffEntry{idx, true, RecordedDiff(), DiffMode::Checkout});
    }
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
