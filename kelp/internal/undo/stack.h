// The undo manager's two stacks (undo and redo). Each holds one item per
// recorded range of this peer's own changes, grouped in segments; a
// segment's `remote_diff` gathers the changes of other peers (and of
// excluded local origins) that arrived while it was the newest, so that
// undoing an older item can be rebased over them.
//
// Invariants: a stack always holds at least one segment (a new or cleared
// one holds exactly one, empty, with an empty batch); `size` counts the
// items of every segment; a segment's remote_diff holds only changes made
// after each of its items and before each item of later segments. Older
// segments emptied by pops are removed when a later pop or trim meets them.
//
// The stack lives behind the undo manager's lock. Each remote_diff is
// shared by reference count behind a plain mutex of its own, outside the
// document's lock order, because undo and redo keep a popped item's batch
// while they work.
#ifndef KELP_INTERNAL_UNDO_STACK_H_
#define KELP_INTERNAL_UNDO_STACK_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/cursor.h"
#include "kelp/common/id.h"
#include "kelp/common/side.h"
#include "kelp/common/value.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/doc_event.h"

namespace kelp {

// A value behind its own mutex, shared by reference count.
template <typename T>
struct Locked {
  std::mutex mu;
  T value;
};

using SharedDiffBatch = std::shared_ptr<Locked<DiffBatch>>;

// A saved cursor and the position it stood at.
struct CursorWithPos {
  Cursor cursor;
  AbsolutePosition pos;
  // "CursorWithPos { cursor: Cursor { .. }, pos: AbsolutePosition { .. } }"
  std::string debug_string() const;
};

// What an application attaches to an undo item.
struct UndoItemMeta {
  KelpValue value;                     // Null by default
  std::vector<CursorWithPos> cursors;  // restored when the item is undone or redone

  // Keeps a copy of `cursor` at {its origin_pos, its side}.
  void add_cursor(const Cursor& cursor) {
    cursors.push_back(CursorWithPos{cursor, AbsolutePosition{cursor.origin_pos, cursor.side}});
  }
  void set_value(KelpValue v) { value = std::move(v); }
  // "UndoItemMeta { value: Null, cursors: [] }"
  std::string debug_string() const;
};

struct StackItem {
  CounterRange span;  // this peer's counters [start, end) that the item reverts
  UndoItemMeta meta;
  // "StackItem { span: .., meta: .. }"
  std::string debug_string() const;
};

struct StackSegment {
  std::deque<StackItem> items;  // oldest first
  SharedDiffBatch remote_diff;
};

class Stack {
 public:
  // Stack::new: one empty segment whose fresh batch is held once.
  Stack();

  // Pushes an item on the newest segment. A new segment is opened when
  // remote changes were gathered since (with `group_cids`, an open group:
  // only a non-empty diff of one of its containers counts); otherwise, with
  // `can_merge`, an item ending where `span` starts is extended in place
  // (keeping its own meta).
  void push(CounterRange span, UndoItemMeta meta, bool can_merge,
            const std::unordered_set<ContainerID, ContainerIDHash>* group_cids);
  // The newest item with its segment's batch; none when the stack is empty
  // (the batch of its one segment is cleared then). An older segment
  // emptied before passes its batch on to the segment below it.
  std::optional<std::pair<StackItem, SharedDiffBatch>> pop();
  // Drops the oldest item (the stack's limit).
  void pop_front();
  // Composes remote changes into the newest segment's batch; changes that
  // arrive while the stack is empty are not kept.
  void compose_remote_event(std::span<const TargetDiff> diffs);
  // Rewrites the newest segment's batch to apply after `diff` (left_prior
  // false); nothing while the stack is empty.
  void transform_last_batch(const DiffBatch& diff);
  // Whether transform_last_batch would find nothing to rewrite.
  bool last_batch_is_empty() const;
  void clear();

  // A copy of the meta of the newest item of the newest segment that holds
  // one; none when no segment does.
  std::optional<UndoItemMeta> top_meta() const;
  // Replaces the newest segment's last item's meta; nothing when the newest
  // segment holds no item (it does not look further down).
  void set_top_meta(UndoItemMeta meta);

  uint64_t size() const { return size_; }
  bool is_empty() const { return size_ == 0; }
  const std::deque<StackSegment>& segments() const { return stack_; }

  // "Stack { stack: [..], size: n }"
  std::string debug_string() const;

 private:
  static StackSegment fresh_segment();

  std::deque<StackSegment> stack_;  // oldest first
  uint64_t size_ = 0;               // items in all segments
};

}  // namespace kelp

#endif  // KELP_INTERNAL_UNDO_STACK_H_
