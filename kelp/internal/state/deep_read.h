// DeepRead: the deep value of containers (every child container replaced by
// its own deep value), read with a work list instead of recursion and each
// container once. A document's containers form a forest, but stored state
// can say otherwise: a child that several containers name is read once and
// its value shared by every place that names it (so a chain of such shares
// costs one read per container, not one per path), and a container met
// again while its own value is still being read (a cycle), or nesting
// deeper than the bound, is an error.
//
// `Source` tells how one read finds containers:
//   using Key = ...;  the handle of a container in this read
//   DeepEntry* entry(const Key&): the container's entry, kept for the whole
//       read; nullptr when the container has nothing to read (it reads as
//       empty(key))
//   Result<std::optional<KelpValue>> read(const Key&, DeepEntry&): its own
//       value, children as Container values; none reads as empty(key)
//   KelpValue empty(const Key&): the value of a container without state
//   Key key_of(const ContainerID&): the handle of a child
//   KelpValue finish(const Key&, KelpValue): what a read value becomes once
//       its children are in (not called for an empty one)
#ifndef KELP_INTERNAL_STATE_DEEP_READ_H_
#define KELP_INTERNAL_STATE_DEEP_READ_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kelp/base/result.h"
#include "kelp/common/error.h"
#include "kelp/common/value.h"
#include "kelp/internal/arena/container_idx.h"
#include "kelp/internal/state/tree_state.h"

namespace kelp {

// One container's place in a deep read.
struct DeepEntry {
  enum class State : uint8_t { kUnread, kReading, kRead };
  State state = State::kUnread;
  KelpValue value;  // kRead: the deep value (a Source may keep the shallow one here before)
};

// Whether a key names a tree, whose value nests its children's meta maps
// (TreeState::fill_meta_deep replaces them at every depth).
inline bool holds_tree(const ContainerID& id) { return id.container_type().kind == ContainerType::Tree; }
inline bool holds_tree(ContainerIdx idx) { return idx.get_type().kind == ContainerType::Tree; }

inline KelpError deep_read_too_deep() {
  return KelpError::DecodeError("Container nesting is too deep or its parent links form a cycle");
}

template <class Source>
class DeepRead {
 public:
  using Key = typename Source::Key;

  DeepRead(Source& source, size_t max_depth) : source_(source), max_depth_(max_depth) {}

  // The deep value of `top`; containers read by earlier calls of this
  // object are not read again.
  Result<KelpValue> of(const Key& top) {
    stack_.clear();
    KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> first, start(top));
    if (first) return std::move(*first);
    for (;;) {
      Frame& f = stack_.back();
      if (f.next < f.children.size()) {
        KelpValue* slot = f.children[f.next];
        KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> child, start(source_.key_of(slot->as_container())));
        // Nothing was pushed when the child's value is at hand: `f` holds.
        if (child) {
          *slot = std::move(*child);
          ++f.next;
        }
        continue;
      }
      Frame done = std::move(f);
      stack_.pop_back();
      done.entry->value = source_.finish(done.key, std::move(done.value));
      done.entry->state = DeepEntry::State::kRead;
      if (stack_.empty()) return done.entry->value;
      Frame& parent = stack_.back();
      *parent.children[parent.next++] = done.entry->value;
    }
  }

 private:
  struct Frame {
    Key key;
    DeepEntry* entry;
    KelpValue value;                   // its payload made exclusive when it has children
    std::vector<KelpValue*> children;  // its Container items, replaced in turn
    size_t next = 0;
  };

  // The value of `key` when it needs no frame (no child to read, or read
  // before); else none, and its frame is on the stack.
  Result<std::optional<KelpValue>> start(const Key& key) {
    DeepEntry* e = source_.entry(key);
    if (e == nullptr) return std::optional<KelpValue>(source_.empty(key));
    if (e->state == DeepEntry::State::kRead) return std::optional<KelpValue>(e->value);
    if (e->state == DeepEntry::State::kReading || stack_.size() >= max_depth_) return deep_read_too_deep();
    KELP_ASSIGN_OR_RETURN(std::optional<KelpValue> own, source_.read(key, *e));
    e->state = DeepEntry::State::kRead;
    if (!own) {
      e->value = source_.empty(key);
      return std::optional<KelpValue>(e->value);
    }
    Frame f{key, e, std::move(*own), {}, 0};
    collect_children(f, holds_tree(key));
    if (f.children.empty()) {
      e->value = source_.finish(key, std::move(f.value));
      return std::optional<KelpValue>(e->value);
    }
    e->state = DeepEntry::State::kReading;
    stack_.push_back(std::move(f));
    return std::optional<KelpValue>();
  }

  // A value without children is not touched, so a payload it shares is not
  // copied. A tree's children are the meta maps of its nodes at every depth.
  static void collect_children(Frame& f, bool tree) {
    KelpValue& v = f.value;
    if (tree) {
      if (v.is_list() && !v.as_list().empty())
        for_each_tree_meta(v, [&](KelpValue& meta) { f.children.push_back(&meta); });
      return;
    }
    if (v.is_list()) {
      bool has_child = false;
      for (const KelpValue& item : v.as_list()) has_child = has_child || item.is_container();
      if (!has_child) return;
      for (KelpValue& item : v.list_mut()) {
        if (item.is_container()) f.children.push_back(&item);
      }
    } else if (v.is_map()) {
      bool has_child = false;
      for (const auto& [k, item] : v.as_map()) has_child = has_child || item.is_container();
      if (!has_child) return;
      for (auto& [k, item] : v.map_mut()) {
        if (item.is_container()) f.children.push_back(&item);
      }
    }
  }

  Source& source_;
  size_t max_depth_;
  std::vector<Frame> stack_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_DEEP_READ_H_
