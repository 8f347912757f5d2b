// Helpers of the tree document tests: a mirror that rebuilds a tree and its
// node meta maps from a document's events alone, and the consistency check
// of a document's tree state.
#ifndef TESTS_KELP_INTERNAL_DOC_TREE_TEST_UTIL_H_
#define TESTS_KELP_INTERNAL_DOC_TREE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/tree_handler.h"
#include "kelp/internal/state/container_state.h"
#include "tests/kelp/internal/state/tree_check.h"

namespace kelp::testing {

// The live tree "t" of a document and the plain entries of its nodes' meta
// maps, as the events since the mirror was made describe them. A node's
// Create starts its meta map over: the events then carry its whole
// content. Every index an item names is checked against the mirror.
class TreeMirror {
 public:
  // Starts from the tree the document holds now.
  explicit TreeMirror(KelpDocImpl& doc) : tree_(ContainerID::new_root(InternalString("t"), ContainerType::Tree)) {
    // The mirror takes the present tree first and only then subscribes, so events are applied on
    // top of a full starting state. The callback keeps this mirror's address, so the object must
    // stay where it was built.
    load(*doc.get_tree("t").get_deep_value());
    sub_ = doc.subscribe_all(
        std::make_shared<std::function<void(const ObserverEvent&)>>([this](const ObserverEvent& e) { follow(e); }));
  }

  // The deep value the tree should have: node maps with "meta" expanded.
  KelpValue deep_value() const {
    // One level of an iterative post-order walk: the parent, the index of the child in progress,
    // and the finished values of the children before it.
    struct Frame {
      TreeParentId parent;
      size_t next = 0;
      std::vector<KelpValue> done;
    };
    std::vector<Frame> stack{{TreeParentId::root(), 0, {}}};
    for (;;) {
      Frame& top = stack.back();
      const std::vector<TreeID>& kids = children_of(top.parent);
      if (top.next < kids.size()) {
        // Pushing may move the stack's storage and leave top dangling, so the loop starts over.
        // next is not advanced yet: it keeps naming this child until its value is done.
        stack.push_back(Frame{TreeParentId::node_of(kids[top.next]), 0, {}});
        continue;
      }
      // Only the root frame is left and its children are used up; an empty tree gives an empty
      // list here.
      if (stack.size() == 1) return KelpValue::from_list(std::move(top.done));
      // Children and id are taken out before the pop destroys their frame; up is fetched after it.
      std::vector<KelpValue> children = std::move(top.done);
      TreeID id = top.parent.node;
      stack.pop_back();
      Frame& up = stack.back();
      KelpValueMap m;
      m.emplace("id", KelpValue::from_string(id.to_string()));
      m.emplace("parent", up.parent.is_node() ? KelpValue::from_string(up.parent.node.to_string()) : KelpValue::null());
      KelpValueMap meta;
      if (auto it = metas_.find(TreeState::meta_of(id)); it != metas_.end()) {
        for (const auto& [k, v] : it->second) meta.emplace(k, v);
      }
      m.emplace("meta", KelpValue::from_map(std::move(meta)));
      // With roots A and B and C under A, C closes first with index 0, then A with 0; that raises
      // the root frame's next to 1, which B gets.
      m.emplace("index", KelpValue::from_i64(static_cast<int64_t>(up.next)));
      m.emplace("fractional_index", KelpValue::from_string(positions_.at(id).to_string()));
      m.emplace("children", KelpValue::from_list(std::move(children)));
      up.done.push_back(KelpValue::from_map(std::move(m)));
      ++up.next;
    }
  }

 private:
  // Walks in pre-order with siblings pushed in reverse: for roots A and B the stack holds B, A, so
  // A is popped first and the push_back below keeps the document's order.
  void load(const KelpValue& deep) {
    struct Item {
      TreeParentId parent;
      // Points into deep, which outlives the walk.
      const KelpValue* node;
    };
    std::vector<Item> stack;
    for (const KelpValue& n : deep.as_list()) stack.push_back({TreeParentId::root(), &n});
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      const KelpValueMap& m = it.node->as_map();
      ID id = *ID::try_from_str(m.at("id").as_string());
      TreeID t{id.peer, id.counter};
      kids_[it.parent].push_back(t);
      positions_[t] = *FractionalIndex::from_hex_string(m.at("fractional_index").as_string());
      for (const auto& [k, v] : m.at("meta").as_map()) metas_[TreeState::meta_of(t)][k] = v;
      const std::vector<KelpValue>& kids = m.at("children").as_list();
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({TreeParentId::node_of(t), &*k});
    }
  }
  const std::vector<TreeID>& children_of(const TreeParentId& p) const {
    // Static, so that the reference returned for a childless parent stays valid.
    static const std::vector<TreeID> none;
    auto it = kids_.find(p);
    return it == kids_.end() ? none : it->second;
  }
  void take_out(const TreeParentId& p, uint64_t index, TreeID target) {
    std::vector<TreeID>& kids = kids_[p];
    // The index must name an existing child. A failed ASSERT returns from this helper alone, and
    // the caller carries on.
    ASSERT_LT(index, kids.size()) << target.to_string() << " leaves " << p.debug_string();
    ASSERT_EQ(kids[index], target) << "old index of " << target.to_string();
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void put(const TreeParentId& p, uint64_t index, TreeID target, const FractionalIndex& position) {
    std::vector<TreeID>& kids = kids_[p];
    // An index equal to the size is allowed and appends.
    ASSERT_LE(index, kids.size()) << target.to_string() << " enters " << p.debug_string();
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(index), target);
    positions_[target] = position;
  }
  // A deleted subtree leaves the mirror; its Creates bring it back.
  void drop_below(TreeID top) {
    // Only child lists are dropped. Positions and metas of deleted nodes stay behind but are
    // unreachable from the root, and a later Create resets both.
    std::vector<TreeID> stack{top};
    while (!stack.empty()) {
      TreeID n = stack.back();
      stack.pop_back();
      auto it = kids_.find(TreeParentId::node_of(n));
      if (it == kids_.end()) continue;
      // The children are copied to the stack before the erase frees their list.
      stack.insert(stack.end(), it->second.begin(), it->second.end());
      kids_.erase(it);
    }
  }
  void follow(const ObserverEvent& e) {
    for (const TargetDiff* d : e.diffs) {
      if (d->id == tree_) {
        const auto* t = std::get_if<TreeDiff>(&d->diff);
        ASSERT_NE(t, nullptr);
        for (const TreeDiffItem& item : t->diff) apply(item);
      } else if (const auto* m = std::get_if<ResolvedMapDelta>(&d->diff)) {
        // Takes in every map's delta, whether or not it is a node's meta; deep_value looks up only
        // the ids of live nodes.
        auto& entries = metas_[d->id];
        for (const auto& [key, v] : m->updated) {
          // An update without a value is a removed key.
          if (!v.value) {
            entries.erase(key.to_string());
          } else if (const KelpValue* plain = std::get_if<KelpValue>(&*v.value)) {
            entries[key.to_string()] = *plain;
          }
        }
      }
    }
  }
  void apply(const TreeDiffItem& item) {
    if (const auto* c = std::get_if<TreeDiffItem::Create>(&item.action)) {
      // This wipes what was gathered so far, so within one event the tree's diff has to come
      // before the meta entries of the nodes it creates.
      metas_.erase(TreeState::meta_of(item.target));
      put(c->parent, c->index, item.target, c->position);
    } else if (const auto* m = std::get_if<TreeDiffItem::Move>(&item.action)) {
      // The new index counts after the node has left: in A, B, C, moving A to the end takes out
      // index 0 and puts at 2. Its subtree follows untouched, since child lists are keyed by node.
      take_out(m->old_parent, m->old_index, item.target);
      put(m->parent, m->index, item.target, m->position);
    } else {
      const auto& d = std::get<TreeDiffItem::Delete>(item.action);
      take_out(d.old_parent, d.old_index, item.target);
      drop_below(item.target);
    }
  }

  ContainerID tree_;
  std::unordered_map<TreeParentId, std::vector<TreeID>, TreeParentIdHash> kids_;
  std::unordered_map<TreeID, FractionalIndex, TreeIDHash> positions_;
  std::unordered_map<ContainerID, std::map<std::string, KelpValue>, ContainerIDHash> metas_;
  // Declared last and so destroyed first, while the maps the callback writes to still exist.
  Subscription sub_;
};

// The tree "t" of `doc` holds every invariant.
inline void check_doc_tree(KelpDocImpl& doc) {
  TreeHandler t = doc.get_tree("t");
  doc.with_state([&](DocState& s) {
    Result<const ContainerState*> st = s.store().get_container(t.idx());
    ASSERT_TRUE(st.ok());
    // A null state is accepted: there is no tree to check.
    if (*st == nullptr) return;
    check_tree_consistent(**(*st)->as_tree());
  });
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_TREE_TEST_UTIL_H_
