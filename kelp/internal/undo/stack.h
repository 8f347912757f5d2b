// The undo manager's stacks (its undo and redo stacks). Items are grouped;
// each group carries the batch of container diffs that belongs to it,
// shared by reference count behind its own plain mutex (outside the
// document's lock order). Pushing, popping, merging and limits belong to the
// undo manager, which instantiates the stack with its item and diff-batch
// types; this file fixes the record and how a fresh stack looks.
#ifndef KELP_INTERNAL_UNDO_STACK_H_
#define KELP_INTERNAL_UNDO_STACK_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace kelp {

// A value behind its own mutex, shared by reference count.
template <typename T>
struct Locked {
  std::mutex mu;
  T value;
};

template <typename Item, typename DiffBatch>
struct UndoGroup {
  std::deque<Item> items;
  std::shared_ptr<Locked<DiffBatch>> diff;
};

template <typename Item, typename DiffBatch>
struct UndoStack {
  using Group = UndoGroup<Item, DiffBatch>;

  std::deque<Group> stack;
  size_t size = 0;  // kept by the undo manager as it pushes and removes items

  // One empty group with a fresh, empty diff batch held once; size 0.
  static UndoStack new_stack() {
    UndoStack s;
    s.stack.push_back(fresh_group());
    return s;
  }
  // Back to the state of a new stack, with a fresh shared batch.
  void clear() {
    stack.clear();
    stack.push_back(fresh_group());
    size = 0;
  }

  static Group fresh_group() { return Group{{}, std::make_shared<Locked<DiffBatch>>()}; }
};

}  // namespace kelp

#endif  // KELP_INTERNAL_UNDO_STACK_H_
