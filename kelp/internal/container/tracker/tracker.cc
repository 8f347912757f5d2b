/*
 * Replays insertions, deletions and moves into a rope of spans, and shows other versions by
 * switching spans on or off instead of removing them. recorded_vv_ tells which operations have
 * been replayed, current_vv_ which of them the view has switched on, and id_to_cursor_ leads from
 * an operation id back to its leaves. A replay skips what is already recorded, changes the rope,
 * enters the new ids and cut leaves in the index, and then raises both version vectors. Version
 * changes are first gathered as LeafStatusChange entries and then applied in one rope update,
 * either to the current status or to the diff status.
 */
#include "kelp/internal/container/tracker/tracker.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// Counters [counter, counter + n) are all below kMaxCounter, so every one of
// them can be packed.
bool holdable_run(Counter counter, uint64_t n) {
  // The sign is tested first because a negative counter would become a huge unsigned number in the
  // sum.
  return counter >= 0 && static_cast<uint64_t>(counter) + n <= static_cast<uint64_t>(kMaxCounter);
}

}  // namespace

// Seeds the rope with one visible run of unknown elements, so operations can refer to positions
// whose content was never replayed. Its real_id stays empty, which visible_at relies on, and its
// peer, kMaxPeer, is refused for real operations.
Tracker::Tracker() {
  FugueSpan placeholder;
  placeholder.id = IdFull{kMaxPeer, 0, 0};
  placeholder.content = RichtextChunk::new_unknown(kUnknownLen);
  LeafIndex leaf = rope_.push(placeholder);
  // append keeps the placeholder as one run, where push would cut a long insert into pieces.
  id_to_cursor_.append(ID{kMaxPeer, 0}, IdTarget::insert(InsertLeaves::one(leaf, kUnknownLen)));
  total_len_ = kUnknownLen;
}

// Returns how many leading ids of the operation are already recorded, or none when all are and
// nothing is left to do. With ids recorded up to 8, an operation on [5, 10) gives 3. Recorded ids
// that the view has switched off are switched on as well, so the visible length may change and
// callers must check positions again.
std::optional<uint32_t> Tracker::skip_recorded(PeerID peer, Counter counter, uint32_t n) {
  Counter recorded = recorded_vv_.end_of(peer);
  if (recorded <= counter) return 0;
  Counter last = static_cast<Counter>(counter + static_cast<int64_t>(n) - 1);
  Counter current = current_vv_.end_of(peer);
  if (current <= last) {
    std::vector<LeafStatusChange> changes;
    // The range may reach past the recorded ids; those have no runs yet, so the walk yields
    // nothing for them.
    activate_span(IdSpan(peer, current, static_cast<Counter>(counter + static_cast<int64_t>(n))), changes);
    apply_rope_update(std::move(changes), false);
  }
  if (recorded > last) {
    // The caller returns at once in this case, so the view's vector is raised here. After a
    // partial skip, the caller raises it with the rest of the operation.
    current_vv_.insert_max(peer, last + 1);
    return std::nullopt;
  }
  return static_cast<uint32_t>(recorded - counter);
}

// Must follow each rope change that reports cuts, because later leaf_of lookups and version
// switches go by the recorded leaves.
void Tracker::record_cut_leaves(const CutLeaves& leaves) {
  for (LeafIndex leaf : leaves) {
    const FugueSpan* s = rope_.tree().get_elem(leaf);
    if (s == nullptr) fatal("called `Option::unwrap()` on a `None` value: a cut leaf is gone");
    id_to_cursor_.update_insert(s->id_span(), leaf);
  }
}

bool Tracker::refuses_insert(IdFull op_id, uint64_t pos, uint32_t n) const {
  // The last lamport, lamport + n - 1, has to fit in 32 bits. total_len_ also counts hidden
  // elements and the placeholder, so deleting does not make room under kMaxElements.
  return op_id.peer == kMaxPeer || !holdable_run(op_id.counter, n) ||
         static_cast<uint64_t>(op_id.lamport) + n > (uint64_t{1} << 32) || total_len_ + n > kMaxElements ||
         pos > visible_len();
}

Result<void> Tracker::insert(IdFull op_id, uint64_t pos, RichtextChunk content) {
  uint32_t n = content.len();
  if (n == 0) return {};
  if (refuses_insert(op_id, pos, n)) return KelpError::DecodeDataCorruptionError();
  std::optional<uint32_t> skip = skip_recorded(op_id.peer, op_id.counter, n);
  if (!skip.has_value()) return {};
  if (*skip > 0) {
    // If 3 of 5 elements are recorded, elements [3, 5) remain. They go 3 positions further right,
    // behind the part that is already in the rope.
    content = content.slice(*skip, n);
    pos += *skip;
    op_id = op_id.inc(*skip);
    n -= *skip;
  }
  // Switching on the recorded part moved the visible length.
  if (pos > visible_len()) return KelpError::DecodeDataCorruptionError();
  record_insert(op_id, pos, content, nullptr);
  return {};
}

Result<void> Tracker::insert_at_front(IdFull op_id, RichtextChunk content, const VersionVector& at) {
  uint32_t n = content.len();
  if (n == 0) return {};
  if (refuses_insert(op_id, 0, n)) return KelpError::DecodeDataCorruptionError();
  Counter recorded = recorded_vv_.end_of(op_id.peer);
  // record_insert raises current_vv_ to the end of this operation. If earlier operations of the
  // peer were switched off, the vector would then claim that they are in the view.
  if (recorded > op_id.counter || current_vv_.end_of(op_id.peer) != recorded) {
    fatal("assertion failed: a front insert is new and the view holds its peer's recorded ops");
  }
  record_insert(op_id, 0, content, &at);
  return {};
}

void Tracker::record_insert(IdFull op_id, uint64_t pos, RichtextChunk content, const VersionVector* version) {
  uint32_t n = content.len();
  FugueSpan span;
  span.id = op_id;
  span.real_id = CompactId::new_id(op_id.peer, op_id.counter);
  span.content = content;
  // The rope resolves element ids to leaves through the callback, so the index has to be exact
  // before this call.
  RopeInsertOutcome out = rope_.insert(
      pos, std::move(span), [this](ID id) { return id_to_cursor_.leaf_of(id); }, version);
  id_to_cursor_.push(op_id.id(), IdTarget::insert(InsertLeaves::one(out.leaf, n)));
  record_cut_leaves(CutLeaves(out.cut_leaves.begin(), out.cut_leaves.end()));
  total_len_ += n;
  Counter end = static_cast<Counter>(op_id.counter + static_cast<int64_t>(n));
  current_vv_.insert_max(op_id.peer, end);
  recorded_vv_.insert_max(op_id.peer, end);
}

Result<void> Tracker::delete_(ID op_id, ID target_start_id, int64_t pos, uint64_t len, bool reversed) {
  if (len == 0) return {};
  if (op_id.peer == kMaxPeer || target_start_id.peer == kMaxPeer || !holdable_run(op_id.counter, len) ||
      !holdable_run(target_start_id.counter, len) || pos < 0 || static_cast<uint64_t>(pos) + len > visible_len()) {
    return KelpError::DecodeDataCorruptionError();
  }
  std::optional<uint32_t> skip = skip_recorded(op_id.peer, op_id.counter, static_cast<uint32_t>(len));
  if (!skip.has_value()) return {};
  if (*skip > 0) {
    // Forward, the skipped ids removed the first elements, so the target moves up. Backward, they
    // removed the last ones: of elements 10 to 14, skipping two leaves 12, 11 and 10, which still
    // start at 10. `pos` stays, since the skipped elements are no longer visible.
    if (!reversed) target_start_id = target_start_id.inc(*skip);
    len -= *skip;
    op_id = op_id.inc(*skip);
  }
  // skip_recorded may have hidden or shown elements since the first check.
  if (static_cast<uint64_t>(pos) + len > visible_len()) return KelpError::DecodeDataCorruptionError();

  std::vector<IdSpan> deleted;
  CutLeaves cut = rope_.delete_(target_start_id, static_cast<uint64_t>(pos), len, reversed, [&](const FugueSpan& s) {
    IdSpan ids = s.id_span();
    // Turns the ids round to match the order of the deleting ids: [10, 15) becomes start 14 and
    // end 9, read as 14 down to 10.
    if (reversed)
      ids = IdSpan(ids.peer, static_cast<Counter>(ids.counter.end - 1), static_cast<Counter>(ids.counter.start - 1));
    deleted.push_back(ids);
  });
  // Hands out the deleting ids in step with the removed elements. If the operation starts at 7 and
  // removed spans of 3 and 2, the first is recorded at 7 and the second at 10.
  ID cur = op_id;
  for (const IdSpan& ids : deleted) {
    id_to_cursor_.push(cur, IdTarget::delete_(ids));
    cur = cur.inc(ids.content_len());
  }
  record_cut_leaves(cut);
  Counter end = static_cast<Counter>(op_id.counter + static_cast<int64_t>(len));
  current_vv_.insert_max(op_id.peer, end);
  recorded_vv_.insert_max(op_id.peer, end);
  return {};
}

Result<void> Tracker::move_item(IdFull op_id, ID deleted_id, uint64_t from_pos, uint64_t to_pos) {
  // to_pos counts positions after the removal. Among 5 visible elements it may be at most 4, which
  // is the end of the 4 that remain.
  if (op_id.peer == kMaxPeer || deleted_id.peer == kMaxPeer || !holdable_run(op_id.counter, 1) ||
      !holdable_run(deleted_id.counter, 1) || total_len_ + 1 > kMaxElements || from_pos >= visible_len() ||
      to_pos >= visible_len()) {
    return KelpError::DecodeDataCorruptionError();
  }
  std::optional<uint32_t> skip = skip_recorded(op_id.peer, op_id.counter, 1);
  if (!skip.has_value()) return {};
  if (from_pos >= visible_len() || to_pos >= visible_len()) return KelpError::DecodeDataCorruptionError();

  std::optional<ID> from;
  CutLeaves cut = rope_.delete_(deleted_id, from_pos, 1, false, [&](const FugueSpan& s) { from = s.id.id(); });
  // The cuts made by the removal are recorded before the insertion, whose leaf_of lookups need the
  // new leaves.
  record_cut_leaves(cut);
  FugueSpan span;
  span.id = op_id;
  span.real_id = CompactId::new_id(op_id.peer, op_id.counter);
  span.content = RichtextChunk::new_move_anchor();
  RopeInsertOutcome out = rope_.insert(to_pos, std::move(span), [this](ID id) { return id_to_cursor_.leaf_of(id); });
  record_cut_leaves(CutLeaves(out.cut_leaves.begin(), out.cut_leaves.end()));
  if (!from.has_value()) fatal("called `Option::unwrap()` on a `None` value: a move removed no element");
  // The single id of the move stands for both halves: the leaf of the new place and the element
  // that was taken away. Switching versions later needs the two together.
  id_to_cursor_.push(op_id.id(), IdTarget::move(out.leaf, *from));
  total_len_ += 1;
  current_vv_.insert_max(op_id.peer, op_id.counter + 1);
  recorded_vv_.insert_max(op_id.peer, op_id.counter + 1);
  return {};
}

std::optional<Tracker::VisibleElement> Tracker::visible_at(uint64_t pos) const {
  if (pos >= visible_len()) return std::nullopt;
  BTreeCursor at = rope_.tree().query<VisibleQueryRight>(pos).first->cursor;
  const FugueSpan* s = rope_.tree().get_elem(at.leaf);
  if (s == nullptr || !s->is_activated()) fatal("assertion failed: a visible position holds a visible element");
  const auto off = static_cast<Counter>(at.offset);
  // An element with a document id is reported by it, advanced by the offset within the span. An
  // unnamed placeholder element has no id to give, so its position in the unknown run is returned
  // instead.
  if (s->real_id) return VisibleElement{s->real_id->to_id().inc(off), 0};
  if (s->id.peer == kMaxPeer) return VisibleElement{std::nullopt, static_cast<uint64_t>(s->id.counter) + at.offset};
  return VisibleElement{s->id.id().inc(off), 0};
}

namespace {

// The element ids removed by one piece of a deletion (or a move's source),
// each as a change of `delta` deletions.
template <typename Iter>
bool add_removed(Iter it, int16_t delta, std::vector<LeafStatusChange>& changes) {
  bool visited = false;
  while (std::optional<IdTargetPiece> p = it.next()) {
    visited = true;
    if (const IdTargetPiece::Insert* i = std::get_if<IdTargetPiece::Insert>(&p->v)) {
      changes.push_back(LeafStatusChange{i->leaf, i->id_span, std::nullopt, delta});
    } else if (const IdTargetPiece::Move* m = std::get_if<IdTargetPiece::Move>(&p->v)) {
      // An element placed by a move bears the move's own id, so removing it again leads to a Move
      // run and not to an Insert run.
      changes.push_back(
          LeafStatusChange{m->to_leaf, IdSpan(m->to.peer, m->to.counter, m->to.counter + 1), std::nullopt, delta});
    } else {
      fatal("internal error: entered unreachable code");
    }
  }
  return visited;
}

}  // namespace

// Only gathers changes; the rope stays untouched until apply_rope_update. An insert becomes
// present, a deletion adds one to the delete count of its targets, and a move does both: its
// source gains a deletion and its new place becomes present.
void Tracker::activate_span(const IdSpan& span, std::vector<LeafStatusChange>& changes) const {
  IdSpanIter it = id_to_cursor_.iter_span(span);
  while (std::optional<IdTargetPiece> p = it.next()) {
    if (const IdTargetPiece::Insert* i = std::get_if<IdTargetPiece::Insert>(&p->v)) {
      changes.push_back(LeafStatusChange{i->leaf, i->id_span, false, 0});
    } else if (const IdSpan* d = std::get_if<IdSpan>(&p->v)) {
      add_removed(id_to_cursor_.iter_span(*d), 1, changes);
    } else {
      const IdTargetPiece::Move& m = std::get<IdTargetPiece::Move>(p->v);
      add_removed(id_to_cursor_.iter_span(IdSpan(m.from.peer, m.from.counter, m.from.counter + 1)), 1, changes);
      changes.push_back(LeafStatusChange{m.to_leaf, IdSpan(m.to.peer, m.to.counter, m.to.counter + 1), false, 0});
    }
  }
}

// Mirrors activate_span with the signs turned round. Since deletions are counted, an element
// removed by two operations stays hidden when only one is switched off: 2 - 1 leaves 1.
void Tracker::deactivate_span(const IdSpan& span, std::vector<LeafStatusChange>& changes) const {
  IdSpanIter it = id_to_cursor_.iter_span(span);
  while (std::optional<IdTargetPiece> p = it.next()) {
    if (const IdTargetPiece::Insert* i = std::get_if<IdTargetPiece::Insert>(&p->v)) {
      changes.push_back(LeafStatusChange{i->leaf, i->id_span, true, 0});
    } else if (const IdSpan* d = std::get_if<IdSpan>(&p->v)) {
      add_removed(id_to_cursor_.iter_span(*d), -1, changes);
    } else {
      const IdTargetPiece::Move& m = std::get<IdTargetPiece::Move>(p->v);
      bool visited =
          add_removed(id_to_cursor_.iter_span(IdSpan(m.from.peer, m.from.counter, m.from.counter + 1)), -1, changes);
      // Undoing a move has to give the source its deletion back, so the source must be found in
      // the index.
      if (!visited) fatal("assertion failed: visited");
      changes.push_back(LeafStatusChange{m.to_leaf, IdSpan(m.to.peer, m.to.counter, m.to.counter + 1), true, 0});
    }
  }
}

void Tracker::apply_rope_update(std::vector<LeafStatusChange> changes, bool to_diff_status) {
  if (changes.empty()) return;
  // A change may cover only part of a span, so the update can cut leaves, which must go into the
  // index.
  record_cut_leaves(rope_.update(std::move(changes), to_diff_status));
}

void Tracker::switch_peer(PeerID peer, Counter from, Counter to, std::vector<LeafStatusChange>& changes) const {
  // Going from 8 to 5 switches off ids [5, 8), and going from 5 to 8 switches the same ids on.
  // Equal ends do nothing.
  if (to < from) deactivate_span(IdSpan(peer, to, from), changes);
  if (from < to) activate_span(IdSpan(peer, from, to), changes);
}

void Tracker::checkout(const VersionVector& vv, bool to_diff_status) {
  // Target statuses left from an earlier difference would otherwise mix with the new ones.
  if (to_diff_status) rope_.reset_diff_status();
  VersionVector old = std::exchange(current_vv_, VersionVector());
  std::vector<LeafStatusChange> changes;
  // The first loop takes back peers that are ahead of the target, including those it lacks, and
  // the second brings forward those behind. From {A: 5, B: 3} to {A: 2, C: 4}, it switches off A
  // [2, 5) and B [0, 3), then switches on C [0, 4).
  for (const auto& [peer, end] : old) {
    Counter target = vv.end_of(peer);
    if (target < end) switch_peer(peer, end, target, changes);
  }
  for (const auto& [peer, end] : vv) {
    Counter from = old.end_of(peer);
    if (from < end) switch_peer(peer, from, end, changes);
  }
  if (to_diff_status) {
    // For a difference the view itself does not move, so its old vector is put back and only the
    // diff status changes.
    current_vv_ = std::move(old);
    apply_rope_update(std::move(changes), true);
  } else {
    current_vv_ = vv;
    apply_rope_update(std::move(changes), false);
  }
}

void Tracker::checkout_peers(std::span<const std::pair<PeerID, Counter>> ends, bool to_diff_status) {
  if (to_diff_status) rope_.reset_diff_status();
  // Each peer moves once, from where the view has it to its last end.
  std::vector<std::pair<PeerID, Counter>> moves;
  std::unordered_set<PeerID, PeerHash> seen;
  // Walking backwards lets the last entry of a peer win: A 3, B 2, A 6 gives the moves A 6 and B
  // 2. Peers that are not listed keep their state.
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    if (seen.insert(it->first).second) moves.push_back(*it);
  }
  std::vector<LeafStatusChange> changes;
  for (const auto& [peer, end] : moves) {
    Counter from = current_vv_.end_of(peer);
    if (from == end) continue;
    switch_peer(peer, from, end, changes);
    if (to_diff_status) continue;
    // An end of 0 means no operations of the peer, which is kept as a missing entry.
    if (end == 0) {
      current_vv_.remove(peer);
    } else {
      current_vv_.insert(peer, end);
    }
  }
  apply_rope_update(std::move(changes), to_diff_status);
}

RopeDiffIter Tracker::diff(const VersionVector& from, const VersionVector& to) {
  // The order matters: the second checkout works out its changes from current_vv_, which the first
  // has set to `from`. The view is left at `from` afterwards.
  checkout(from, false);
  checkout(to, true);
  return rope_.get_diff();
}

// Builds the steps that add the given runs to the rest of the view, without a full difference.
// Each run must match exactly one whole, visible span with a document id; otherwise the result is
// none.
std::optional<std::vector<RopeDiffStep>> Tracker::steps_adding_runs(std::span<const IdSpan> runs) {
  rope_.reset_diff_status();
  const CrdtTree& tree = rope_.tree();
  struct Visible {
    uint64_t* pos;
    void operator()(const CrdtRopeCache& c) const { *pos += static_cast<uint64_t>(c.len); }
    void operator()(const FugueSpan&, size_t) const {}
  };
  // Each run with the visible elements before it.
  std::vector<std::pair<uint64_t, const FugueSpan*>> found;
  found.reserve(runs.size());
  for (const IdSpan& run : runs) {
    ID first{run.peer, run.counter.start};
    std::optional<LeafIndex> leaf = id_to_cursor_.leaf_of(first);
    const FugueSpan* s = leaf ? tree.get_elem(*leaf) : nullptr;
    if (s == nullptr || run.counter.end <= run.counter.start || s->id.id() != first ||
        s->rle_len() != run.content_len() || !s->is_activated() || !s->real_id.has_value()) {
      return std::nullopt;
    }
    uint64_t pos = 0;
    // Adds up the visible lengths before the leaf. The cursor stands at offset 0, so no part of
    // the span itself counts.
    tree.visit_previous_caches(BTreeCursor{*leaf, 0}, Visible{&pos});
    found.emplace_back(pos, s);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RopeDiffStep> steps;
  steps.reserve(2 * found.size());
  uint64_t added = 0;    // elements of the runs before
  uint64_t reached = 0;  // old elements passed
  for (const auto& [pos, s] : found) {
    // `pos` includes the runs already added, so they are subtracted. With runs at 2 (length 3) and
    // 7, the steps are retain 2, insert, then 7 - 3 = 4 and thus retain 2 more, insert. Runs that
    // touch get no retain between them.
    uint64_t old_pos = pos - added;
    if (old_pos > reached) steps.push_back(RopeDiffStep{RopeDiffStep::Retain{old_pos - reached}});
    reached = old_pos;
    std::optional<Lamport> lamport;
    if (s->id.peer != kMaxPeer) lamport = s->id.lamport;
    steps.push_back(RopeDiffStep{RopeDiffStep::Insert{s->content, s->real_id->to_id(), lamport}});
    added += s->rle_len();
  }
  return steps;
}

// Walks the spans from the start, so the cost grows with their number. The diff status is used
// where a span has one, else the current status.
std::optional<AbsolutePosition> Tracker::id_latest_position(ID id) const {
  uint64_t pos = 0;
  for (const FugueSpan& s : rope_.tree().iter()) {
    const Status& st = s.diff_status.has_value() ? *s.diff_status : s.status;
    bool visible = st.is_activated();
    ID first = s.real_id.has_value() ? s.real_id->to_id() : s.id.id();
    if (first.peer == id.peer && id.counter >= first.counter &&
        static_cast<int64_t>(id.counter) < static_cast<int64_t>(first.counter) + s.rle_len()) {
      // With 4 visible elements before a span whose first id is 10, id 12 is at position 6. If the
      // span is hidden, the answer is 4 with Side::Left, the place where it would stand.
      if (visible) return AbsolutePosition{pos + static_cast<uint64_t>(id.counter - first.counter), Side::Middle};
      return AbsolutePosition{pos, Side::Left};
    }
    if (visible) pos += s.rle_len();
  }
  return std::nullopt;
}

}  // namespace kelp
