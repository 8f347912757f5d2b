/*
 * Edits and compares a B-tree of text spans that carry ids, origins and a visibility status. An
 * insert turns a visible position into a left and a right origin, then settles its place among
 * concurrent spans; a deletion only marks spans, so they remain as anchors for origins. update
 * changes the current status or a separate diff status, and RopeDiffIter compares the two to emit
 * retain, insert and delete steps. Inserts at the front may use a list of leaves sorted by peer,
 * which is trusted only while front_synced_ is set.
 */
#include "kelp/internal/container/tracker/crdt_rope.h"

#include <algorithm>

#include "kelp/btree/leaf_iter.h"
#include "kelp/common/debug.h"

namespace kelp {

namespace {

std::optional<ID> unpack(const std::optional<CompactId>& id) {
  if (!id.has_value()) return std::nullopt;
  return id->to_id();
}

std::optional<CompactId> pack(const std::optional<ID>& id) {
  if (!id.has_value()) return std::nullopt;
  return CompactId::new_id(id->peer, id->counter);
}

// Orders two right parents: both absent equal; absent after present; two
// leaves by their place in the tree.
std::strong_ordering compare_parents(const CrdtTree& tree, std::optional<LeafIndex> a, std::optional<LeafIndex> b) {
  if (!a.has_value() && !b.has_value()) return std::strong_ordering::equal;
  if (!a.has_value()) return std::strong_ordering::greater;
  if (!b.has_value()) return std::strong_ordering::less;
  // Offset 0 on both sides makes this a comparison of the leaves alone.
  return tree.compare_pos(BTreeCursor{*a, 0}, BTreeCursor{*b, 0});
}

// The leaves from one leaf on, in order: a bottom node's children are read
// in place, and only the step to the next bottom node climbs the tree. From
// the first leaf the tree's own walk serves, which asks for leaves ahead.
class LeavesFrom {
 public:
  LeavesFrom(const CrdtTree& tree, LeafIndex start) : tree_(&tree) {
    const LeafNode<FugueSpanElem>* leaf = tree.get_leaf(start);
    if (leaf == nullptr) fatal("called `Option::unwrap()` on a `None` value: a freed leaf");
    if (!tree.prev_same_level_node(start).has_value()) {
      all_.emplace(tree.iter());
      return;
    }
    parent_index_ = leaf->parent;
    parent_ = tree.get_internal(parent_index_);
    // The slot of the start leaf within its parent is searched for once; from then on next() only
    // steps through the slots.
    while (slot_ < parent_->children.size() && parent_->children[slot_].index.unwrap_leaf() != start.arena_index()) {
      ++slot_;
    }
  }

  std::optional<LeafItem<FugueSpan>> next() {
    if (all_) return all_->next();
    // A loop rather than a single test, so a bottom node without children is passed over as well.
    while (slot_ == parent_->children.size()) {
      std::optional<NodeIndex> n = tree_->next_same_level_node(NodeIndex::internal(parent_index_));
      if (!n.has_value()) return std::nullopt;
      parent_index_ = n->unwrap_internal();
      parent_ = tree_->get_internal(parent_index_);
      slot_ = 0;
    }
    LeafIndex l(parent_->children[slot_++].index.unwrap_leaf());
    return LeafItem<FugueSpan>{l, tree_->get_elem(l)};
  }

 private:
  const CrdtTree* tree_;
  std::optional<BTreeLeafIter<FugueSpanElem>> all_;
  ArenaIndex parent_index_;
  const InternalNode<FugueSpanElem>* parent_ = nullptr;
  size_t slot_ = 0;
};

}  // namespace

FugueSpan FugueSpanElem::split(FugueSpan& s, size_t at) {
  uint32_t n = s.rle_len();
  // The right part is sliced off while the content is still whole. The left part only loses
  // content: its first character is unchanged, so its id and origins stay valid.
  FugueSpan right = s.slice(static_cast<uint32_t>(at), n);
  s.content = s.content.slice(0, static_cast<uint32_t>(at));
  return right;
}

template <bool kRightLeaning>
QueryStep VisibleQuery<kRightLeaning>::choose_child(const uint64_t&, std::span<const Child<FugueSpanElem>> children) {
  if (children.empty()) fatal("internal error: entered unreachable code");
  for (size_t i = 0; i < children.size(); ++i) {
    uint64_t len = static_cast<uint64_t>(children[i].cache.len);
    // The two forms differ only on a boundary. With child lengths 3 and 4 and left = 3, the
    // left-leaning query stops at the end of child 0, while the right-leaning one goes on to the
    // start of child 1. The right-leaning form thereby also steps over children with no visible
    // length.
    bool here = kRightLeaning ? left < len : left <= len;
    if (here) return QueryStep{i, true};
    // The last child's length is not subtracted, so `left` stays relative to the start of the
    // child that is returned, even when the position lies past it.
    if (i + 1 == children.size()) break;
    left -= len;
  }
  return QueryStep{children.size() - 1, false};
}

// The body of choose_child is defined here and not in the header, so both forms must be
// instantiated for other translation units to link.
template struct VisibleQuery<false>;
template struct VisibleQuery<true>;

std::string RopeDiffStep::debug_string() const {
  if (const Retain* r = std::get_if<Retain>(&v)) return "Retain(" + std::to_string(r->len) + ")";
  if (const Delete* d = std::get_if<Delete>(&v)) return "Delete(" + std::to_string(d->len) + ")";
  const Insert& i = std::get<Insert>(v);
  return "Insert { chunk: " + i.chunk.debug_string() + ", id: " + i.id.to_string() +
         ", lamport: " + (i.lamport.has_value() ? "Some(" + std::to_string(*i.lamport) + ")" : "None") + " }";
}

RopeInsertOutcome CrdtRope::insert(uint64_t pos, FugueSpan content, const LeafOfId& leaf_of_id,
                                   const VersionVector* version) {
  if (version && pos != 0) fatal("assertion failed: an insert judged by its own version starts the rope");
  // The flag is read and cleared at once, so whichever way this insert ends, the front list counts
  // as stale unless insert_among_front_runs sets it again.
  bool front_synced = front_synced_;
  front_synced_ = false;
  if (tree_.is_empty()) {
    if (pos != 0)
      fatal("assertion `left == right` failed: an empty rope takes inserts at 0\n  left: " + std::to_string(pos) +
            "\n right: 0");
    // With no neighbours there is nothing to derive, so the content is stored with the origins it
    // came with.
    return RopeInsertOutcome{tree_.push(std::move(content)).leaf, NewLeaves{}};
  }
  // The left-leaning query stops at the earliest place for `pos`, ahead of hidden spans that sit
  // on the same boundary. Those spans then follow the cursor, where the scan below can find them.
  std::optional<BTreeQueryResult> q = tree_.query<VisibleQueryLeft>(pos).first;
  BTreeCursor start = q->cursor;

  // The left origin: the element before the insertion point.
  std::optional<ID> left_origin;
  const FugueSpan& at = *tree_.get_elem(start.leaf);
  if (start.offset > 0) {
    if (at.rle_len() < start.offset) fatal("assertion failed: left_node.elem().rle_len() >= start.offset()");
    // Ids run on by one per element, so a span starting at counter 10 with offset 3 gives the left
    // origin 12.
    left_origin = ID{at.id.peer, at.id.counter + static_cast<Counter>(start.offset) - 1};
  } else if (std::optional<NodeIndex> prev = tree_.prev_same_level_node(start.leaf)) {
    const FugueSpan& p = *tree_.get_elem(LeafIndex::from_node(*prev));
    if (p.rle_len() == 0) fatal("assertion failed: left_node.elem().rle_len() > 0");
    left_origin = ID{p.id.peer, p.id.counter + static_cast<Counter>(p.rle_len()) - 1};
  }

  // The right origin: the first element after the insertion point that is
  // not in the future. Future spans before it are concurrent insertions.
  std::optional<ID> right_origin;
  // Set only when the right origin has the same left origin as this insertion. Otherwise it stays
  // empty, which compare_parents ranks after every leaf.
  std::optional<LeafIndex> right_parent;
  // The pointers lead into the tree's own elements, so the tree must not change until the scan
  // over them is finished.
  std::vector<std::pair<LeafIndex, const FugueSpan*>> concurrent;
  // Made once the runs are read (its walk asks for leaves ahead).
  std::optional<LeavesFrom> leaves;
  // An insertion that knew nothing (an empty version) sees only the content
  // the tracker started from, whose first element begins a run: every run
  // before that one is concurrent, and they are read only as far as the
  // Fugue rule needs.
  std::optional<LeafIndex> lazy_until;
  if (version && version->empty()) {
    right_origin = ID{kMaxPeer, 0};
    std::optional<LeafIndex> l = leaf_of_id(*right_origin);
    if (!l.has_value()) fatal("called `Option::unwrap()` on a `None` value: the unknown content is not recorded");
    const FugueSpan& s = *tree_.get_elem(*l);
    if (s.id.id() != *right_origin) fatal("assertion `left == right` failed: the unknown content begins its span");
    if (unpack(s.origin_left) == left_origin) right_parent = *l;
    lazy_until = *l;
    if (!left_origin) {
      // The origins are filled in early because the call below compares the existing runs with
      // content.origin_right.
      content.origin_left = pack(left_origin);
      content.origin_right = pack(right_origin);
      // An empty result means that neither the tree nor the content was touched, so the general
      // scan can carry on with both.
      if (std::optional<RopeInsertOutcome> done = insert_among_front_runs(start, content, *l, front_synced)) {
        return std::move(*done);
      }
    }
    leaves.emplace(tree_, start.leaf);
  } else {
    leaves.emplace(tree_, start.leaf);
    bool first = true;
    // What a checkout to `version` would make future.
    auto is_future = [version](const FugueSpan& s) {
      if (!version) return s.status.future;
      // end_of is an exclusive bound: with an end of 5, a span starting at counter 5 is future and
      // one starting at 4 is not. Content under kMaxPeer is never future, as it was there from the
      // start.
      return s.id.peer != kMaxPeer && version->end_of(s.id.peer) <= s.id.counter;
    };
    for (std::optional<LeafItem<FugueSpan>> item = leaves->next(); item.has_value(); item = leaves->next()) {
      const LeafIndex* l = &item->leaf;
      const FugueSpan& s = *item->elem;
      if (first) {
        first = false;
        // The cursor stands at the end of this leaf, so the whole leaf lies before the insertion
        // point.
        if (start.offset >= s.rle_len()) continue;
        if (start.offset > 0 && !is_future(s)) {
          right_origin = ID{s.id.peer, s.id.counter + static_cast<Counter>(start.offset)};
          // No origin check is needed here: inside a run each element follows the one before it,
          // which is exactly this insertion's left origin.
          right_parent = *l;
          break;
        }
      }
      if (!is_future(s)) {
        right_origin = s.id.id();
        if (unpack(s.origin_left) == left_origin) right_parent = *l;
        break;
      }
      concurrent.emplace_back(*l, &s);
    }
  }
  content.origin_left = pack(left_origin);
  content.origin_right = pack(right_origin);
  // The i-th concurrent run (read now when lazy), none past the last.
  auto concurrent_at = [&](size_t i) -> const std::pair<LeafIndex, const FugueSpan*>* {
    // The loop below raises i by one each time, so one leaf per call is enough. At the placeholder
    // lazy_until is cleared, and from then on the vector alone answers.
    if (lazy_until && i == concurrent.size()) {
      std::optional<LeafItem<FugueSpan>> item = leaves->next();
      if (!item.has_value() || item->leaf == *lazy_until) {
        lazy_until.reset();
        return nullptr;
      }
      concurrent.emplace_back(item->leaf, item->elem);
    }
    return i < concurrent.size() ? &concurrent[i] : nullptr;
  };

  // Fugue: settle among the concurrent runs at this place. Origins compare
  // packed (packing is one to one); the passed runs are the run's first ones.
  BTreeCursor insert_at = start;
  // While this is set, runs are passed without moving insert_at. A later run that clears it
  // carries the place past all of them; if none does, the content goes in before them.
  bool scanning = false;
  PeerID peer = content.id.peer;
  // Both names refer into `content`, so they can be used only until it is moved into the tree
  // after the loop.
  const std::optional<CompactId>& left = content.origin_left;
  const std::optional<CompactId>& right = content.origin_right;
  for (size_t i = 0; const auto* entry = concurrent_at(i); ++i) {
    const auto& [leaf, other] = *entry;
    bool same_left = other->origin_left == left;
    if (!same_left) {
      // A run without a left origin starts from the front of the text, while this insertion hangs
      // from an element, so the group of competing runs ends here.
      if (!other->origin_left.has_value()) break;
      ID other_left = other->origin_left->to_id();
      bool passed = false;
      // A run attached to one already passed belongs to that one and is passed with it. If a
      // passed run covers counters 4 to 7, a run of the same group whose left origin is 5 goes
      // along; a left origin outside the passed runs ends the scan.
      for (size_t j = 0; j < i && !passed; ++j) passed = concurrent[j].second->id_span().contains(other_left);
      if (!passed) break;
    } else if (other->origin_right == right) {
      // With both origins equal the peer decides, in ascending order: peer 5 arriving among runs
      // of peers 3 and 7 passes the first and stops at the second.
      if (other->id.peer > peer) break;
      scanning = false;
    } else {
      std::optional<LeafIndex> other_parent;
      if (other->origin_right.has_value()) {
        ID other_right = other->origin_right->to_id();
        std::optional<LeafIndex> pl = leaf_of_id(other_right);
        if (!pl.has_value()) fatal("called `Option::unwrap()` on a `None` value: a right origin is not recorded");
        const FugueSpan& ps = *tree_.get_elem(*pl);
        if (ps.id.id() != other_right) fatal("assertion `left == right` failed: a right origin begins its span");
        // The same condition as for right_parent: a right origin counts as a parent only if it
        // hangs from the same left origin. Otherwise other_parent stays empty.
        if (ps.origin_left == left) other_parent = *pl;
      }
      std::strong_ordering c = compare_parents(tree_, other_parent, right_parent);
      // The other run's right parent comes earlier in the text, so it is not yet settled on which
      // side this insertion belongs; the place is held until a later run decides.
      if (c < 0) {
        scanning = true;
      } else if (c == 0 && other->id.peer > peer) {
        break;
      } else {
        // Here the other run's right parent lies further right, or the parents tie and its peer is
        // not larger. In both cases this insertion goes after that run.
        scanning = false;
      }
    }
    // The offset is the full span length, hidden or not, so the content lands after the run and
    // never inside it.
    if (!scanning) insert_at = BTreeCursor{leaf, other->rle_len()};
  }
  InsertResult r = tree_.insert_at_cursor(insert_at, std::move(content));
  return RopeInsertOutcome{r.cursor.leaf, r.split_leaves};
}

// Replaces the scan by a binary search when every run before the placeholder has no left origin
// and the same right origin, for then the peer alone decides. With runs of peers 2, 5 and 9, peer
// 7 goes in at the end of the run of 5. An empty result sends the caller to the general scan.
std::optional<RopeInsertOutcome> CrdtRope::insert_among_front_runs(BTreeCursor start, FugueSpan& content,
                                                                   LeafIndex placeholder, bool synced) {
  // While this is set, the front is known to hold other kinds of runs, and reading it again would
  // be wasted work.
  if (front_mixed_) return std::nullopt;
  auto by_peer = [](const FrontRun& a, PeerID p) { return a.peer < p; };
  if (!synced) {
    // The runs so far must be such inserts, which the rule leaves in
    // ascending peer order.
    front_runs_.clear();
    LeavesFrom leaves(tree_, start.leaf);
    std::optional<LeafItem<FugueSpan>> item = leaves.next();
    for (; item.has_value() && item->leaf != placeholder; item = leaves.next()) {
      const FugueSpan& s = *item->elem;
      bool front = !s.origin_left.has_value() && s.origin_right == content.origin_right;
      // Peers must rise strictly: two runs of one peer would leave the binary search without a
      // single answer.
      if (!front || (!front_runs_.empty() && front_runs_.back().peer >= s.id.peer)) break;
      front_runs_.push_back(FrontRun{s.id.peer, item->leaf});
    }
    // The loop can end in three ways, and only arriving at the placeholder shows that every run
    // before it qualified.
    if (!item.has_value() || item->leaf != placeholder) {
      front_mixed_ = true;
      front_runs_.clear();
      return std::nullopt;
    }
  }
  // Copied now because `content` is moved into the tree before the list entry is written.
  PeerID peer = content.id.peer;
  auto after = std::lower_bound(front_runs_.begin(), front_runs_.end(), peer, by_peer);
  // A second run of the same peer would break the strict order of the list, so this case is left
  // to the general scan.
  if (after != front_runs_.end() && after->peer == peer) {
    front_mixed_ = true;
    front_runs_.clear();
    return std::nullopt;
  }
  // The runs of smaller peers are passed; the new one ends up after them.
  BTreeCursor at = start;
  if (after != front_runs_.begin()) {
    LeafIndex prev = std::prev(after)->leaf;
    // The place is given as the end of the previous leaf; with no smaller peer it stays at
    // `start`.
    at = BTreeCursor{prev, tree_.get_elem(prev)->rle_len()};
  }
  // The leaf expected to follow. If the insertion returns this very leaf, the content was joined
  // to the front of it and has no leaf of its own.
  LeafIndex next = after != front_runs_.end() ? after->leaf : placeholder;
  InsertResult r = tree_.insert_at_cursor(at, std::move(content));
  // Its own leaf, neither joined to a neighbour nor cutting one.
  if (r.split_leaves.empty() && r.cursor.offset == 0 && r.cursor.leaf != next) {
    front_runs_.insert(after, FrontRun{peer, r.cursor.leaf});
    // If the tree joined or cut leaves, the flag stays false, since the list would then lack a run
    // or name the wrong leaf. The next insert that comes here rebuilds it.
    front_synced_ = true;
  }
  return RopeInsertOutcome{r.cursor.leaf, r.split_leaves};
}

void CrdtRope::mark_deleted(FugueSpan& s, ID& target, const OnDeleted& on_deleted) {
  // The callback runs first, so it sees the span with the status it had before the deletion.
  on_deleted(s);
  // Assigned rather than added to, as both callers let only activated spans through.
  s.status.delete_times = 1;
  // How the ids of content that existed before the tracker started become known.
  if (!s.real_id.has_value()) s.real_id = CompactId::new_id(target.peer, target.counter);
  // Advances even when the real id was already known, so the next span gets the ids that belong to
  // it. With a target at counter 20 and spans of 3 and 2 elements, the second span starts from 23.
  target = target.inc(s.rle_len());
}

CutLeaves CrdtRope::delete_(ID target_start_id, uint64_t pos, uint64_t len, bool reversed,
                            const OnDeleted& on_deleted) {
  front_synced_ = false;
  CutLeaves cut;
  if (len == 0) return cut;
  if (reversed && len > 1) {
    // Goes from the last position to the first, so that hiding one element does not shift those
    // still to come. With id 10, position 4 and length 3, the steps are 12 at 6, 11 at 5 and 10 at
    // 4.
    for (uint64_t i = len; i-- > 0;) {
      CutLeaves c = delete_(target_start_id.inc(static_cast<int64_t>(i)), pos + i, 1, false, on_deleted);
      cut.insert(cut.end(), c.begin(), c.end());
    }
    return cut;
  }
  ID target = target_start_id;
  // The right-leaning query steps over hidden spans at this boundary and lands on the first
  // element that is to be deleted.
  BTreeCursor start = tree_.query<VisibleQueryRight>(pos).first->cursor;
  // A range within one leaf takes this shorter path, which cuts the leaf into at most three
  // pieces.
  if (tree_.get_elem(start.leaf)->rle_len() >= start.offset + len) {
    uint32_t off = static_cast<uint32_t>(start.offset);
    uint32_t n = static_cast<uint32_t>(len);
    NewLeaves made = tree_
                         .update_leaf(start.leaf,
                                      [&](FugueSpan& e) {
                                        if (!e.is_activated()) fatal("assertion failed: elem.is_activated()");
                                        LeafUpdateResult<FugueSpan> out;
                                        out.changed = true;
                                        uint32_t l = e.rle_len();
                                        std::optional<FugueSpan> after;
                                        // Taken while `e` is still whole, as both branches below
                                        // may shorten it. In a leaf of 10 with off = 3 and n = 4,
                                        // `e` keeps 0 to 3, `mid` takes 3 to 7 and is marked, and
                                        // `after` holds 7 to 10.
                                        if (off + n < l) after = e.slice(off + n, l);
                                        if (off == 0) {
                                          if (after.has_value()) e.content = e.content.slice(0, n);
                                          mark_deleted(e, target, on_deleted);
                                          // The deleted part stays in the existing leaf here, so
                                          // the remainder is the only new piece.
                                          out.first = std::move(after);
                                        } else {
                                          FugueSpan mid = e.slice(off, off + n);
                                          e.content = e.content.slice(0, off);
                                          mark_deleted(mid, target, on_deleted);
                                          // The new pieces are handed over in text order: first
                                          // the deleted middle, then the tail, if there is one.
                                          out.first = std::move(mid);
                                          out.second = std::move(after);
                                        }
                                        return out;
                                      })
                         .second;
    cut.insert(cut.end(), made.begin(), made.end());
    return cut;
  }
  // Left-leaning at this end, so the range closes right after its last visible element and does
  // not reach over hidden spans behind it.
  BTreeCursor end = tree_.query<VisibleQueryLeft>(pos + len).first->cursor;
  NewLeaves made = tree_.update_between_cursors(start, end, [&](FugueSpan& e) -> std::optional<CrdtRopeCache> {
    // Hidden spans within the range are left alone and use up no ids of the target.
    if (!e.is_activated()) return std::nullopt;
    int32_t n = static_cast<int32_t>(e.rle_len());
    mark_deleted(e, target, on_deleted);
    // Reports the change to the cached totals: the whole span leaves the visible length, and no
    // diff status is touched.
    return CrdtRopeCache{-n, 0};
  });
  cut.insert(cut.end(), made.begin(), made.end());
  return cut;
}

namespace {

struct StatusChange {
  // Empty means that the future flag keeps its value and only the delete count changes.
  std::optional<bool> new_future;
  int16_t delete_delta = 0;
};

}  // namespace

CutLeaves CrdtRope::update(std::vector<LeafStatusChange> changes, bool to_diff_status) {
  std::vector<LeafRangeUpdate<StatusChange>> updates;
  updates.reserve(changes.size());
  for (const LeafStatusChange& ch : changes) {
    const FugueSpan* s = tree_.get_elem(ch.leaf);
    if (s == nullptr) fatal("called `Option::unwrap()` on a `None` value: a status change for a freed leaf");
    int64_t len = s->rle_len();
    int64_t low = std::min(ch.id_span.counter.start, ch.id_span.counter.end);
    int64_t n = ch.id_span.content_len();
    // Turns the id range into offsets within the leaf and cuts off what lies outside. For a leaf
    // of 5 elements from counter 10 and a range of 8 from counter 12, from is 2 and to is 5; a
    // range that misses the leaf collapses and is skipped.
    int64_t from = std::clamp<int64_t>(low - s->id.counter, 0, len);
    int64_t to = std::clamp<int64_t>(low - s->id.counter + n, 0, len);
    if (from >= to) continue;
    // A part of a leaf is cut off.
    if (from != 0 || to != len) front_synced_ = false;
    updates.push_back(LeafRangeUpdate<StatusChange>{ch.leaf, static_cast<size_t>(from), static_cast<size_t>(to),
                                                    StatusChange{ch.new_future, ch.delete_delta}});
  }
  if (updates.empty()) return {};
  return tree_.update_leaves_batch(std::move(updates), [&](FugueSpan& piece, const StatusChange& c) {
    Status* st = &piece.status;
    if (to_diff_status) {
      // The first diff change starts from a copy of the current status and later ones add to it.
      // `status` itself stays as it was, which is what RopeDiffIter needs as the old side of its
      // comparison.
      if (!piece.diff_status.has_value()) piece.diff_status = piece.status;
      st = &*piece.diff_status;
    }
    if (c.new_future.has_value()) st->future = *c.new_future;
    st->add_delete_times(c.delete_delta);
  });
}

RopeDiffIter::RopeDiffIter(const CrdtTree& tree) : tree_(&tree) {
  // A zero count at the root means that no leaf carries a change, so the queue stays empty and the
  // first next() ends the walk.
  if (tree.root_cache().changed_num > 0) queue_.emplace_back(tree.root(), 0);
}

std::optional<RopeDiffStep> RopeDiffIter::next() {
  // A step held back by its retain must come out before the queue is read on, or the steps would
  // be out of order.
  if (pending_.has_value()) {
    std::optional<RopeDiffStep> out = std::move(pending_);
    pending_.reset();
    return out;
  }
  while (!queue_.empty()) {
    // The walk goes level by level, each node queued with its start in the old visible text. All
    // leaves of a B-tree lie at one depth, so they still come out in text order.
    auto [node, pos] = queue_.front();
    queue_.pop_front();
    if (node.is_internal()) {
      uint64_t p = pos;
      for (const Child<FugueSpanElem>& c : tree_->get_internal(node.arena_index())->children) {
        if (c.cache.changed_num > 0) queue_.emplace_back(c.index, p);
        // Skipped children must count too. With an unchanged child of length 4 before a changed
        // one, the changed child is queued at position 4.
        p += static_cast<uint64_t>(c.cache.len);
      }
      continue;
    }
    const FugueSpan& s = *tree_->get_elem(LeafIndex::from_node(node));
    if (!s.diff_status.has_value()) continue;
    bool old_visible = s.status.is_activated();
    bool new_visible = s.diff_status->is_activated();
    std::optional<RopeDiffStep> step;
    if (!old_visible && new_visible) {
      if (!s.real_id.has_value()) fatal("called `Option::unwrap()` on a `None` value: an inserted span has no real id");
      std::optional<Lamport> lamport;
      // Content under kMaxPeer is reported without a Lamport time.
      if (s.id.peer != kMaxPeer) lamport = s.id.lamport;
      step = RopeDiffStep{RopeDiffStep::Insert{s.content, s.real_id->to_id(), lamport}};
    } else if (old_visible && !new_visible) {
      step = RopeDiffStep{RopeDiffStep::Delete{s.rle_len()}};
    } else {
      // Hidden on both sides or visible on both sides: the text is the same, and any visible
      // length is covered by the next retain.
      continue;
    }
    // Counts how much of the old text the steps have used up: a deletion takes its length, an
    // insertion takes nothing.
    uint64_t reached = pos;
    if (std::holds_alternative<RopeDiffStep::Delete>(step->v)) reached += s.rle_len();
    // Untouched text lies in between, so the retain goes out first and the step waits for the next
    // call. Deleting 3 at position 2 and inserting at 9 yields Retain(2), Delete(3), Retain(4) and
    // the insert; unchanged text after the last step yields no retain.
    if (pos > reached_) {
      RopeDiffStep retain{RopeDiffStep::Retain{pos - reached_}};
      reached_ = reached;
      pending_ = std::move(step);
      return retain;
    }
    reached_ = reached;
    return step;
  }
  return std::nullopt;
}

}  // namespace kelp
