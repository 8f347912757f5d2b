#include "kelp/internal/state/tree_children.h"

#include <algorithm>

namespace kelp {

namespace {

std::string position_debug(const NodePosition& p) {
  return "NodePosition { position: " + p.position.debug_string() + ", idlp: " + p.idlp.to_string() + " }";
}

}  // namespace

ChildElems::CacheDiff ChildElems::calc_cache_internal(RangeLenCache& c, std::span<const Child<ChildElems>> children) {
  c.len = 0;
  c.range.reset();
  if (children.empty()) return {};
  for (const Child<ChildElems>& child : children) {
    if (!child.cache.range) fatal("called `Option::unwrap()` on a `None` value: a child without a range");
    c.len += child.cache.len;
  }
  c.range = std::make_pair(children.front().cache.range->first, children.back().cache.range->second);
  return {};
}

std::string ChildElems::elem_debug(const ChildEntry& e) {
  return "(" + position_debug(e.pos) + ", " + e.id.debug_string() + ")";
}

std::string ChildElems::cache_debug(const RangeLenCache& c) {
  std::string range = "None";
  if (c.range) range = "Some((" + position_debug(c.range->first) + ", " + position_debug(c.range->second) + "))";
  return "RangeLenCache { range: " + range + ", len: " + std::to_string(c.len) + " }";
}

QueryStep ChildPositionQuery::choose_child(const NodePosition& target, std::span<const Child<ChildElems>> children) {
  if (children.empty()) fatal("called `Option::unwrap()` on a `None` value: an empty B-tree node");
  auto range_of = [&](size_t i) -> const std::pair<NodePosition, NodePosition>& {
    if (!children[i].cache.range) fatal("called `Option::unwrap()` on a `None` value: a child without a range");
    return *children[i].cache.range;
  };
  size_t i = 0;
  if (children.size() > 1) {
    // The last child whose first position is at most the target.
    size_t lo = 0, hi = children.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (range_of(mid).first <= target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    i = lo == 0 ? 0 : lo - 1;
  }
  const auto& r = range_of(i);
  if (target < r.first) return QueryStep{i, false};
  if (target <= r.second) return QueryStep{i, true};
  return QueryStep{std::min(i + 1, children.size() - 1), false};
}

ChildrenList ChildrenList::clone() const {
  ChildrenList out;
  if (const Array* a = std::get_if<Array>(&v_)) {
    out.v_ = *a;
    return out;
  }
  const ChildTree& t = tree();
  out.v_ = std::make_unique<ChildTree>(ChildTree{t.tree.clone(), t.leaf_of});
  return out;
}

size_t ChildrenList::size() const {
  if (const Array* a = std::get_if<Array>(&v_)) return a->size();
  return tree().tree.root_cache().len;
}

void ChildrenList::tree_insert(ChildTree& t, ChildEntry e) {
  TreeID id = e.id;
  NodePosition pos = e.pos;
  InsertResult r = t.tree.insert<ChildPositionQuery>(pos, std::move(e));
  t.leaf_of.insert_or_assign(id, r.cursor.leaf);
}

void ChildrenList::convert_to_tree() {
  Array* a = std::get_if<Array>(&v_);
  if (!a) fatal("convert_to_tree on a tree-form children list");
  auto t = std::make_unique<ChildTree>();
  for (ChildEntry& e : *a) tree_insert(*t, std::move(e));
  v_ = std::move(t);
}

void ChildrenList::insert(NodePosition pos, TreeID id) {
  if (Array* a = std::get_if<Array>(&v_)) {
    if (a->size() >= kArrayMax) {
      convert_to_tree();
    } else {
      auto at = std::upper_bound(a->begin(), a->end(), pos,
                                 [](const NodePosition& p, const ChildEntry& e) { return p < e.pos; });
      if (at != a->begin() && std::prev(at)->pos == pos) {
        fatal("assertion failed: two children of one parent with equal positions");
      }
      a->insert(at, ChildEntry{std::move(pos), id});
      return;
    }
  }
  tree_insert(tree(), ChildEntry{std::move(pos), id});
}

bool ChildrenList::try_append_sorted(NodePosition pos, TreeID id) {
  if (Array* a = std::get_if<Array>(&v_)) {
    if (!a->empty() && !(a->back().pos < pos)) return false;
    if (a->size() < kArrayMax) {
      a->push_back(ChildEntry{std::move(pos), id});
      return true;
    }
    convert_to_tree();
  }
  ChildTree& t = tree();
  if (std::optional<LeafIndex> last = t.tree.last_leaf()) {
    if (!(t.tree.get_elem(*last)->pos < pos)) return false;
  }
  BTreeCursor c = t.tree.push(ChildEntry{std::move(pos), id});
  t.leaf_of.insert_or_assign(id, c.leaf);
  return true;
}

void ChildrenList::remove(TreeID id) {
  if (Array* a = std::get_if<Array>(&v_)) {
    std::erase_if(*a, [&](const ChildEntry& e) { return e.id == id; });
    return;
  }
  ChildTree& t = tree();
  const LeafIndex* leaf = t.leaf_of.find(id);
  if (!leaf) return;
  t.tree.remove_leaf(*leaf);
  t.leaf_of.erase(id);
}

const ChildEntry* ChildrenList::at(uint64_t index) const {
  if (const Array* a = std::get_if<Array>(&v_)) return index < a->size() ? &(*a)[index] : nullptr;
  const ChildTree& t = tree();
  if (index >= t.tree.root_cache().len) return nullptr;
  auto [r, q] = t.tree.query<LenFinder<ChildElems>>(index);
  if (!r || !r->found) return nullptr;
  return t.tree.get_elem(r->cursor.leaf);
}

std::optional<uint64_t> ChildrenList::index_of(TreeID id) const {
  if (const Array* a = std::get_if<Array>(&v_)) {
    for (size_t i = 0; i < a->size(); ++i) {
      if ((*a)[i].id == id) return i;
    }
    return std::nullopt;
  }
  const ChildTree& t = tree();
  const LeafIndex* leaf = t.leaf_of.find(id);
  if (!leaf) return std::nullopt;
  uint64_t n = 0;
  t.tree.visit_previous_caches(BTreeCursor{*leaf, 0}, [&](const auto& c, auto&&...) {
    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, RangeLenCache>) n += c.len;
  });
  return n;
}

uint64_t ChildrenList::index_for_position(const NodePosition& pos) const {
  if (const Array* a = std::get_if<Array>(&v_)) {
    auto at = std::lower_bound(a->begin(), a->end(), pos,
                               [](const ChildEntry& e, const NodePosition& p) { return e.pos < p; });
    return static_cast<uint64_t>(at - a->begin());
  }
  const ChildTree& t = tree();
  auto [r, q] = t.tree.query<ChildPositionQuery>(pos);
  if (!r) return 0;
  uint64_t n = 0;
  t.tree.visit_previous_caches(r->cursor, [&](const auto& c, auto&&...) {
    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, RangeLenCache>) n += c.len;
  });
  return n + r->cursor.offset;
}

}  // namespace kelp
