#include "kelp/internal/doc/commit_events.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

// doc_event.h brings the list delta and the resolved map delta.
#include "kelp/delta/delta_steps.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {

namespace {

// The empty event entry of a container's kind.
Diff empty_local_diff(ContainerType type) {
  switch (type.kind) {
    case ContainerType::Map: return Diff(ResolvedMapDelta{});
    case ContainerType::List:
    case ContainerType::MovableList: return Diff(ListEventDiff{});
    case ContainerType::Text: return Diff(TextEventDiff{});
    case ContainerType::Tree: return Diff(TreeDiff{});
    default: return Diff(UnknownEventDiff{});
  }
}

const StoredListOp::Insert& list_insert_of(const OpPiece& piece) {
  const StoredListOp* lop = piece.op->content.as_list();
  if (!lop) fatal("called `Option::unwrap()` on a `None` value");
  const StoredListOp::Insert* ins = lop->get<StoredListOp::Insert>();
  if (!ins) fatal("internal error: entered unreachable code");
  return *ins;
}

// The hints of one list container, each applied to the list as the hints
// before it left it (positions are the hint's, values the ops').
class ListHintEvents {
 public:
  ListHintEvents(ListDeltaRope& delta, const SharedArena& arena) : steps_(delta), arena_(arena) {}

  void add(const EventHint& hint, const HintOps& pieces) {
    if (const auto* ins = std::get_if<EventHint::InsertList>(&hint.v)) {
      uint64_t p = ins->pos;
      for (size_t k = 0; k < pieces.size(); ++k) {
        const OpPiece piece = pieces[k];
        const StoredListOp::Insert& op = list_insert_of(piece);
        uint32_t start = op.slice.start + static_cast<uint32_t>(piece.from);
        ListDeltaRope step;
        step.push_retain(p, ListDeltaMeta{});
        for (auto& item : chunk_values(arena_.get_values(start, start + static_cast<uint32_t>(piece.len())))) {
          step.push(std::move(item));
        }
        p += piece.len();
        compose(step);
      }
    } else if (const auto* del = std::get_if<EventHint::DeleteList>(&hint.v)) {
      ListDeltaRope step;
      step.push_retain(static_cast<uint64_t>(del->span.span.start()), ListDeltaMeta{});
      step.push_delete(del->span.atom_len());
      compose(step);
    } else if (const auto* set = std::get_if<EventHint::SetList>(&hint.v)) {
      ListDeltaRope step;
      step.push_retain(set->index, ListDeltaMeta{});
      step.push_delete(1);
      step.push_insert(one_value(set->value), ListDeltaMeta{false});
      compose(step);
    } else if (const auto* mv = std::get_if<EventHint::Move>(&hint.v)) {
      ListDeltaRope step;
      step.push_retain(mv->from, ListDeltaMeta{});
      step.push_delete(1);
      ListDeltaRope put;
      put.push_retain(mv->to, ListDeltaMeta{});
      put.push_insert(one_value(mv->value), ListDeltaMeta{true});
      step.compose(put);
      compose(step);
    }
  }

  // The delta in the form an import's event has.
  void finish() { steps_.normalize(); }

 private:
  static ListDeltaKind<KelpValue>::Value one_value(const KelpValue& v) {
    ListDeltaKind<KelpValue>::Value out;
    out.push(v);
    return out;
  }
  // The first step of a container is its delta as it stands.
  void compose(ListDeltaRope& step) { steps_.compose(step); }

  DeltaSteps<ListDeltaKind<KelpValue>> steps_;
  const SharedArena& arena_;
};

// The hints of one text container, each applied to the text as the hints
// before it left it: positions are the hint's (event positions, Unicode),
// inserted text the ops'.
class TextHintEvents {
 public:
  explicit TextHintEvents(TextDeltaRope& delta) : steps_(delta) {}

  void add(const EventHint& hint, const HintOps& pieces) {
    TextDeltaRope step;
    if (const auto* ins = std::get_if<EventHint::InsertText>(&hint.v)) {
      step.push_retain(ins->pos, TextMeta{});
      TextMeta attrs;
      for (const StyleMeta::Entry& e : ins->styles.map) attrs.map.insert_or_assign(e.first.to_string(), e.second.value);
      for (size_t k = 0; k < pieces.size(); ++k) {
        const OpPiece piece = pieces[k];
        const StoredListOp* lop = piece.op->content.as_list();
        if (!lop) fatal("called `Option::unwrap()` on a `None` value");
        const StoredListOp::InsertText* t = lop->get<StoredListOp::InsertText>();
        if (!t) fatal("internal error: entered unreachable code");
        // The piece's characters of the op's text, still a view of the arena.
        BytesSlice bytes = piece.from == 0 && piece.to == t->unicode_len
                               ? t->slice
                               : lop->slice(piece.from, piece.to).get<StoredListOp::InsertText>()->slice;
        step.push_insert(StringSlice(std::move(bytes)), attrs);
      }
    } else if (const auto* del = std::get_if<EventHint::DeleteText>(&hint.v)) {
      step.push_retain(static_cast<uint64_t>(del->span.start()), TextMeta{});
      step.push_delete(del->span.atom_len());
    } else if (const auto* mark = std::get_if<EventHint::Mark>(&hint.v)) {
      TextMeta attrs;
      attrs.map.insert_or_assign(mark->style_key.to_string(), mark->style_value);
      step.push_retain(mark->start, TextMeta{});
      step.push_retain(mark->end > mark->start ? mark->end - mark->start : 0, std::move(attrs));
    } else {
      return;  // MarkEnd: the Mark said it all
    }
    steps_.compose(step);
  }

 private:
  DeltaSteps<TextDeltaKind> steps_;
};

// Each key's last write, with the id of the op that made it.
void map_hint_events(ResolvedMapDelta& map, EventHint& hint, const HintOps& pieces, const Change& change,
                     const SharedArena& arena) {
  auto* set = std::get_if<EventHint::Map>(&hint.v);
  if (!set || pieces.size() == 0) return;
  ResolvedMapValue r;
  r.idlp = IdLp{change.id.peer, change.lamport + static_cast<Lamport>(pieces[0].counter() - change.id.counter)};
  if (set->value) r.value = resolve_value(std::move(*set->value), arena);
  map.updated.insert_or_assign(std::move(set->key), std::move(r));
}

// The hints of a map's ops, one per op: the key and value it sets.
std::vector<EventHint> map_hints_of(std::span<const Op* const> ops) {
  std::vector<EventHint> out;
  out.reserve(ops.size());
  for (const Op* op : ops) {
    const MapOpContent* m = op->content.as_map();
    if (m == nullptr) fatal("a map container holds an op that is not a map set");
    out.push_back(EventHint{EventHint::Map{m->key, m->value}});
  }
  return out;
}

// Adds the events of one container's hints to its entry; false when the
// entry is left with nothing to say (a list whose inserts were deleted
// again), as an import leaves such a container out; so is a tree whose
// ops report nothing (nodes born among the deleted ones).
bool add_container_events(Diff& diff, std::vector<EventHint>& hints, std::span<const Op* const> ops,
                          const Change& change, const SharedArena& arena) {
  if (auto* list = std::get_if<ListEventDiff>(&diff)) {
    ListHintEvents events(list->delta, arena);
    pair_hints_with_ops(hints, ops, [&](EventHint& h, const HintOps& p) { events.add(h, p); });
    events.finish();
    return !list->delta.is_empty();
  }
  if (auto* text = std::get_if<TextEventDiff>(&diff)) {
    TextHintEvents events(text->delta);
    pair_hints_with_ops(hints, ops, [&](EventHint& h, const HintOps& p) { events.add(h, p); });
    return true;
  }
  if (auto* tree = std::get_if<TreeDiff>(&diff)) {
    pair_hints_with_ops(hints, ops, [&](EventHint& h, const HintOps&) {
      if (auto* t = std::get_if<EventHint::Tree>(&h.v)) t->items.move_into(tree->diff);
    });
    return !tree->diff.empty();
  }
  if (auto* map = std::get_if<ResolvedMapDelta>(&diff)) {
    pair_hints_with_ops(hints, ops,
                        [&](EventHint& h, const HintOps& p) { map_hint_events(*map, h, p, change, arena); });
  } else {
    pair_hints_with_ops(hints, ops, [](EventHint&, const HintOps&) {});
  }
  return true;
}

// The change's ops grouped by container, containers in first-appearance
// order, each group in change order. A change of one container and a few
// ops (a commit per edit) allocates nothing.
class OpGroups {
 public:
  explicit OpGroups(const Change& change) {
    const size_t n = change.ops.size();
    const ContainerIdx c0 = n ? change.ops[0].container : ContainerIdx();
    bool one = true;
    for (size_t k = 1; k < n && one; ++k) one = change.ops[k].container == c0;
    if (one) {
      if (n) first_ = c0;
      count_ = n ? 1 : 0;
      const Op** out = n <= kInline ? inline_.data() : (ops_.resize(n), ops_.data());
      for (size_t k = 0; k < n; ++k) out[k] = &change.ops[k];
      single_len_ = n;
      return;
    }
    group(change);
  }

  size_t size() const { return count_; }
  ContainerIdx container(size_t g) const { return containers_.empty() ? first_ : containers_[g]; }
  std::span<const Op* const> of(size_t g) const {
    const Op* const* base = ops_.empty() ? inline_.data() : ops_.data();
    if (containers_.empty()) return std::span<const Op* const>(base, single_len_);
    return std::span<const Op* const>(base + starts_[g], starts_[g + 1] - starts_[g]);
  }

 private:
  static constexpr size_t kInline = 8;

  void group(const Change& change) {
    const size_t n = change.ops.size();
    std::vector<uint32_t> group_of(n);
    std::vector<uint32_t> counts;
    std::unordered_map<ContainerIdx, uint32_t, ContainerIdxHash> index;  // past a few containers
    constexpr size_t kScan = 8;
    uint32_t last = 0;
    for (size_t k = 0; k < n; ++k) {
      ContainerIdx c = change.ops[k].container;
      uint32_t g = static_cast<uint32_t>(containers_.size());
      if (!containers_.empty() && containers_[last] == c) {
        g = last;
      } else if (containers_.size() <= kScan) {
        for (uint32_t j = 0; j < containers_.size(); ++j) {
          if (containers_[j] == c) g = j;
        }
      } else {
        if (index.empty()) {
          for (uint32_t j = 0; j < containers_.size(); ++j) index.emplace(containers_[j], j);
        }
        g = index.try_emplace(c, g).first->second;
      }
      if (g == containers_.size()) {
        containers_.push_back(c);
        counts.push_back(0);
        if (!index.empty()) index.emplace(c, g);
      }
      ++counts[g];
      group_of[k] = last = g;
    }
    count_ = containers_.size();
    starts_.assign(count_ + 1, 0);
    for (size_t g = 0; g < count_; ++g) starts_[g + 1] = starts_[g] + counts[g];
    ops_.resize(n);
    std::vector<uint32_t> fill(starts_.begin(), starts_.end() - 1);
    for (size_t k = 0; k < n; ++k) ops_[fill[group_of[k]]++] = &change.ops[k];
  }

  size_t count_ = 0;
  ContainerIdx first_;                    // the one container, when containers_ is empty
  size_t single_len_ = 0;                 // its ops
  std::vector<ContainerIdx> containers_;  // of a change of several containers
  std::vector<uint32_t> starts_;          // group g is ops[starts_[g], starts_[g + 1])
  std::array<const Op*, kInline> inline_{};
  std::vector<const Op*> ops_;  // past kInline ops, or several containers
};

}  // namespace

StateDiffBatch local_event_batch(const Change& change, EventHintMap hints, const InternalString& origin,
                                 const SharedArena& arena) {
  StateDiffBatch b;
  b.origin = origin;
  b.trigger = EventTrigger::Local;
  OpGroups groups(change);
  b.diffs.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    ContainerIdx c = groups.container(g);
    std::vector<EventHint> made;
    std::vector<EventHint>* list = &made;
    if (c.get_type().kind == ContainerType::Map) {
      made = map_hints_of(groups.of(g));
    } else {
      auto found = hints.find(c);
      if (found == hints.end()) fatal("internal error: entered unreachable code: Missing hint for op");
      list = &found->second;
    }
    Diff diff = empty_local_diff(c.get_type());
    if (!add_container_events(diff, *list, groups.of(g), change, arena)) continue;
    // Built in place: g++ -O3 takes a moved entry's inactive payload
    // alternatives for uninitialized reads.
    ContainerStateDiff& entry = b.diffs.emplace_back();
    entry.idx = c;
    entry.mode = DiffMode::Linear;
    entry.diff = std::move(diff);
  }
  return b;
}

}  // namespace kelp
