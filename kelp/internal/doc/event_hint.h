// EventHint: what one local edit looks like in an event, as a handler hands
// it to Transaction::apply_local_op beside the op. The commit pairs each
// container's hints with its ops to build the event diffs, so over all hints
// of one container, in order, hint_len() adds up to the ops' atom lengths.
//
// Adjacent hints of one container merge as they are recorded (typing a word
// gives one InsertText): see EventHint::try_merge.
#ifndef KELP_INTERNAL_DOC_EVENT_HINT_H_
#define KELP_INTERNAL_DOC_EVENT_HINT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/common/internal_string.h"
#include "kelp/common/tree_diff.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/container/richtext/styles.h"

namespace kelp {

struct EventHint {
  struct Mark {
    uint32_t start = 0;
    uint32_t end = 0;
    InternalString style_key;
    KelpValue style_value;
  };
  struct InsertText {
    uint32_t pos = 0;        // event position
    uint32_t event_len = 0;  // length in the event's unit
    uint32_t unicode_len = 0;
    StyleMeta styles;  // those the text takes at its place; empty without styles
  };
  struct DeleteText {
    DeleteSpan span;  // event positions
    size_t unicode_len = 0;
  };
  struct InsertList {
    uint32_t len = 0;
    size_t pos = 0;
  };
  struct SetList {
    size_t index = 0;
    KelpValue value;
  };
  struct Move {
    KelpValue value;
    uint32_t from = 0;
    uint32_t to = 0;
  };
  struct DeleteList {
    DeleteSpanWithId span;
  };
  // A map op's: a transaction keeps none, the commit makes them from the
  // ops (the key and value each op sets).
  struct Map {
    InternalString key;
    std::optional<KelpValue> value;  // none: the key was deleted
  };
  // A tree op's event items, as the state before it gave them: none for a
  // node that stays among the deleted ones, several for one brought back
  // with its subtree.
  struct Tree {
    // Nearly every op gives one item: it sits inline, so recording one
    // takes no allocation; only a second and later ones go to the heap.
    class Items {
     public:
      void push_back(TreeDiffItem item) {
        if (!first_) {
          first_.emplace(std::move(item));
        } else {
          rest_.push_back(std::move(item));
        }
      }
      // The item of `target` with `action` (a Create, Move or Delete), made
      // in its place.
      template <typename Action>
      void emplace_back(TreeID target, Action&& action) {
        if (!first_) {
          first_.emplace(target, std::forward<Action>(action));
        } else {
          rest_.push_back(TreeDiffItem{target, std::forward<Action>(action)});
        }
      }
      size_t size() const { return first_ ? 1 + rest_.size() : 0; }
      bool empty() const { return !first_; }
      const TreeDiffItem& operator[](size_t i) const { return i == 0 ? *first_ : rest_[i - 1]; }
      // Appends the items to `out` in order, leaving these moved from.
      void move_into(std::vector<TreeDiffItem>& out) {
        if (!first_) return;
        out.reserve(out.size() + size());
        out.push_back(std::move(*first_));
        for (TreeDiffItem& item : rest_) out.push_back(std::move(item));
      }

     private:
      std::optional<TreeDiffItem> first_;
      std::vector<TreeDiffItem> rest_;
    };
    Items items;
  };
  struct MarkEnd {};

  using Variant = std::variant<Mark, InsertText, DeleteText, InsertList, SetList, Move, DeleteList, Map, Tree, MarkEnd>;
  Variant v;

  // Atoms the hint stands for: InsertText and DeleteText their unicode_len,
  // InsertList its len, DeleteList its span's length, the others 1.
  uint64_t hint_len() const;

  // Folds `next` into this hint when the two continue each other (text
  // inserts at adjacent positions with equal styles, continuing delete
  // runs, adjacent list inserts). Returns whether it folded.
  bool try_merge(const EventHint& next);

  // "Map { key: \"a\", value: Some(I64(1)) }" and so on.
  std::string debug_string() const;
};

// A transaction's hints, per container in recording order. Most
// transactions edit a container or two: the containers sit in a list in the
// order first edited, and only a long list gets an index by container.
//
// A map cleared with one short list keeps that entry parked (counted as
// none) for the next container entered, so the common one-container
// transaction neither frees nor allocates.
class EventHintMap {
 public:
  using Entry = std::pair<ContainerIdx, std::vector<EventHint>>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  EventHintMap() = default;
  EventHintMap(EventHintMap&& o) noexcept
      : entries_(std::move(o.entries_)), index_(std::move(o.index_)), parked_(std::exchange(o.parked_, false)) {
    o.entries_.clear();
    o.index_.clear();
  }
  EventHintMap& operator=(EventHintMap&& o) noexcept {
    entries_ = std::move(o.entries_);
    index_ = std::move(o.index_);
    parked_ = std::exchange(o.parked_, false);
    o.entries_.clear();
    o.index_.clear();
    return *this;
  }
  EventHintMap(const EventHintMap&) = delete;
  EventHintMap& operator=(const EventHintMap&) = delete;

  // The hints of `c`, an empty list entered when it has none.
  std::vector<EventHint>& operator[](ContainerIdx c) {
    if (parked_) {
      parked_ = false;
      entries_.front().first = c;
      return entries_.front().second;
    }
    if (entries_.size() == 1 && entries_.front().first == c) return entries_.front().second;
    return enter(c);
  }
  iterator find(ContainerIdx c);
  iterator begin() { return entries_.begin(); }
  iterator end() { return parked_ ? entries_.begin() : entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return parked_ ? entries_.begin() : entries_.end(); }
  bool empty() const { return parked_ || entries_.empty(); }
  size_t size() const { return parked_ ? 0 : entries_.size(); }
  // Empties the map; a single container's short list is parked for the
  // next one entered.
  [[gnu::always_inline]] void clear() {
    // Map edits keep no hints: nothing to let go (no entries, no index).
    if (parked_ || entries_.empty()) return;
    if (entries_.size() == 1 && entries_.front().second.capacity() <= kSpareCapacity) {
      entries_.front().second.clear();
      parked_ = true;
      return;
    }
    clear_all();
  }

 private:
  static constexpr size_t kIndexedFrom = 16;    // entries before an index pays
  static constexpr size_t kSpareCapacity = 16;  // the longest list kept parked
  std::vector<EventHint>& enter(ContainerIdx c);
  void clear_all();

  std::vector<Entry> entries_;
  std::unordered_map<ContainerIdx, size_t, ContainerIdxHash> index_;  // once entries_ is long
  bool parked_ = false;  // entries_ holds one emptied entry, counted as none
};

}  // namespace kelp

#endif  // KELP_INTERNAL_DOC_EVENT_HINT_H_
