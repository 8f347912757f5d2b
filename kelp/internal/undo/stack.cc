/*
 * Keeps recorded ranges of local changes in segments and prints them for debugging. push adds or
 * extends a range and starts a new segment once changes by others have gathered in the newest
 * batch; pop hands items back newest first, together with the shared batch they must be rebased
 * over. An emptied segment stays until a later call meets it, so the newest one may hold no item
 * while its batch still matters. Batch contents are guarded by the batch's own mutex, but the
 * segment list and size_ rely on the caller's lock.
 */
#include "kelp/internal/undo/stack.h"

#include <utility>

namespace kelp {

std::string CursorWithPos::debug_string() const {
  return "CursorWithPos { cursor: " + cursor.debug_string() + ", pos: " + pos.debug_string() + " }";
}

std::string UndoItemMeta::debug_string() const {
  std::string out = "UndoItemMeta { value: " + value.debug_string() + ", cursors: [";
  for (size_t i = 0; i < cursors.size(); ++i) out += (i ? ", " : "") + cursors[i].debug_string();
  return out + "] }";
}

std::string StackItem::debug_string() const {
  return "StackItem { span: CounterRange { start: " + std::to_string(span.start) +
         ", end: " + std::to_string(span.end) + " }, meta: " + meta.debug_string() + " }";
}

StackSegment Stack::fresh_segment() { return StackSegment{{}, std::make_shared<Locked<DiffBatch>>()}; }

Stack::Stack() { stack_.push_back(fresh_segment()); }

void Stack::push(CounterRange span, UndoItemMeta meta, bool can_merge,
                 const std::unordered_set<ContainerID, ContainerIDHash>* group_cids) {
  StackSegment& last = stack_.back();
  bool open_segment = false;
  {
    std::lock_guard<std::mutex> g(last.remote_diff->mu);
    const DiffBatch& remote = last.remote_diff->value;
    if (group_cids) {
      for (const ContainerID& id : *group_cids) {
        auto it = remote.cid_to_events.find(id);
        // An entry may hold an empty diff, which leaves nothing to rebase over and so does not
        // split the group.
        if (it != remote.cid_to_events.end() && !diff_is_empty(it->second)) {
          open_segment = true;
          break;
        }
      }
    } else {
      open_segment = !remote.cid_to_events.empty();
    }
  }
  // Counted up front for the two paths that add an item; the merge path takes it back.
  ++size_;
  if (open_segment) {
    StackSegment segment = fresh_segment();
    segment.items.push_back(StackItem{span, std::move(meta)});
    stack_.push_back(std::move(segment));
    return;
  }
  // Spans are half-open, so only adjoining ones merge: {5, 8} and {8, 12} become {5, 12}, while
  // {5, 8} and {9, 12} stay apart because counter 8 is in neither.
  if (can_merge && !last.items.empty() && last.items.back().span.end == span.start) {
    last.items.back().span.end = span.end;  // the first item's meta stays
    --size_;
    return;
  }
  last.items.push_back(StackItem{span, std::move(meta)});
}

// With item 1 in segment A and item 2 in segment B, the first pop returns item 2 with B's batch;
// the second finds B empty, folds its batch into A's and returns item 1 with the sum.
std::optional<std::pair<StackItem, SharedDiffBatch>> Stack::pop() {
  for (;;) {
    StackSegment& last = stack_.back();
    if (!last.items.empty()) {
      --size_;
      StackItem item = std::move(last.items.back());
      last.items.pop_back();
      return std::make_pair(std::move(item), last.remote_diff);
    }
    if (stack_.size() == 1) {
      std::lock_guard<std::mutex> g(last.remote_diff->mu);
      last.remote_diff->value.clear();
      return std::nullopt;
    }
    // The changes after an emptied segment came after the older segment's
    // items too.
    SharedDiffBatch removed = std::move(last.remote_diff);
    stack_.pop_back();
    DiffBatch later;
    {
      std::lock_guard<std::mutex> g(removed->mu);
      // Copied out so that the two batch mutexes are not held at once.
      later = removed->value;
    }
    if (!later.empty()) {
      Locked<DiffBatch>& below = *stack_.back().remote_diff;
      std::lock_guard<std::mutex> g(below.mu);
      below.value.compose(later);
    }
  }
}

// A non-zero size_ means some segment holds an item, so skipping empty ones ends at a front that
// can be popped. A batch serves items of its own and older segments, so an emptied front needs its
// batch no more.
void Stack::pop_front() {
  if (size_ == 0) return;
  --size_;
  while (stack_.size() > 1 && stack_.front().items.empty()) stack_.pop_front();
  StackSegment& first = stack_.front();
  first.items.pop_front();
  if (!first.items.empty()) return;
  if (stack_.size() > 1) {
    stack_.pop_front();
    return;
  }
  std::lock_guard<std::mutex> g(first.remote_diff->mu);
  first.remote_diff->value.clear();
}

void Stack::compose_remote_event(std::span<const TargetDiff> diffs) {
  if (size_ == 0) return;
  Locked<DiffBatch>& last = *stack_.back().remote_diff;
  std::lock_guard<std::mutex> g(last.mu);
  for (const TargetDiff& d : diffs) last.value.compose_one(d.id, d.diff);
}

void Stack::transform_last_batch(const DiffBatch& diff) {
  if (size_ == 0) return;
  Locked<DiffBatch>& last = *stack_.back().remote_diff;
  std::lock_guard<std::mutex> g(last.mu);
  last.value.transform(diff, false);
}

bool Stack::last_batch_is_empty() const {
  if (size_ == 0) return true;
  Locked<DiffBatch>& last = *stack_.back().remote_diff;
  std::lock_guard<std::mutex> g(last.mu);
  return last.value.empty();
}

// The segment is replaced, not emptied in place, so a batch still held by a running undo keeps its
// contents.
void Stack::clear() {
  stack_.clear();
  stack_.push_back(fresh_segment());
  size_ = 0;
}

std::optional<UndoItemMeta> Stack::top_meta() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (!it->items.empty()) return it->items.back().meta;
  }
  return std::nullopt;
}

void Stack::set_top_meta(UndoItemMeta meta) {
  StackSegment& last = stack_.back();
  if (!last.items.empty()) last.items.back().meta = std::move(meta);
}

std::string Stack::debug_string() const {
  std::string out = "Stack { stack: [";
  for (size_t i = 0; i < stack_.size(); ++i) {
    out += i ? ", (" : "(";
    out += "[";
    for (size_t j = 0; j < stack_[i].items.size(); ++j) out += (j ? ", " : "") + stack_[i].items[j].debug_string();
    out += "], ";
    std::lock_guard<std::mutex> g(stack_[i].remote_diff->mu);
    out += stack_[i].remote_diff->value.debug_string() + ")";
  }
  return out + "], size: " + std::to_string(size_) + " }";
}

}  // namespace kelp
