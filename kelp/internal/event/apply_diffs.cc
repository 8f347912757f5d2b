#include "kelp/internal/event/apply_diffs.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/base/fatal.h"

namespace kelp {

namespace {

constexpr const char* kUnreachable = "internal error: entered unreachable code";
constexpr const char* kBeyond = "internal error: a diff reaches beyond its value";

enum class ChildForm : uint8_t { Shallow, Deep };

// What an inserted child reads as in the value.
KelpValue child_value(const ContainerID& id, ChildForm form) {
  if (form == ChildForm::Shallow) return KelpValue::from_container(id);
  if (id.container_type().kind == ContainerType::Unknown) return KelpValue();
  return id.container_type().empty_value();
}

KelpValue inserted(const KelpValue& v, ChildForm form) {
  return v.is_container() ? child_value(v.as_container(), form) : v;
}

KelpValue inserted(const ResolvedValue& v, ChildForm form) {
  if (const auto* child = std::get_if<ResolvedChild>(&v)) return child_value(child->id, form);
  return std::get<KelpValue>(v);
}

// The byte length of the UTF-8 character that starts with `lead`.
size_t utf8_char_len(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4; }

// Per kind, one function: the text, list and map arms (each diff must be of
// the value's kind).

// The text in one pass per diff: a cursor runs forward through the old
// text (in bytes, counting characters) while the new one is written.
void apply_text(KelpValue& value, std::span<const Diff* const> diffs) {
  std::string text = value.as_string();
  std::string next;
  for (const Diff* d : diffs) {
    const auto* t = std::get_if<TextEventDiff>(d);
    if (!t) fatal(kUnreachable);
    next.clear();
    next.reserve(text.size());
    size_t at = 0;  // byte offset into `text`
    // Moves `at` forward by `chars` characters, copying them when `keep`.
    auto pass = [&](uint64_t chars, bool keep) {
      size_t from = at;
      for (uint64_t i = 0; i < chars; ++i) {
        if (at >= text.size()) fatal(kBeyond);
        at += utf8_char_len(static_cast<uint8_t>(text[at]));
      }
      if (at > text.size()) fatal(kBeyond);
      if (keep) next.append(text, from, at - from);
    };
    for (const TextDeltaItem& item : t->delta.tree().iter()) {
      if (const auto* r = item.as_retain()) {
        pass(r->len, true);
        continue;
      }
      const auto* rep = item.as_replace();
      pass(rep->delete_, false);
      next.append(rep->value.bytes());
    }
    next.append(text, at, std::string::npos);
    std::swap(text, next);
  }
  value = KelpValue::from_string(std::move(text));
}

// The list in one pass per diff, like the text.
void apply_list(KelpValue& value, std::span<const Diff* const> diffs, ChildForm form) {
  if (diffs.empty()) return;
  for (const Diff* d : diffs) {
    if (!std::holds_alternative<ListEventDiff>(*d)) fatal(kUnreachable);
  }
  std::vector<KelpValue>& list = value.list_mut();
  std::vector<KelpValue> next;
  for (const Diff* d : diffs) {
    next.clear();
    next.reserve(list.size());
    size_t at = 0;
    for (const auto& item : std::get<ListEventDiff>(*d).delta.tree().iter()) {
      if (const auto* r = item.as_retain()) {
        if (r->len > list.size() - at) fatal(kBeyond);
        for (uint64_t i = 0; i < r->len; ++i) next.push_back(std::move(list[at++]));
        continue;
      }
      const auto* rep = item.as_replace();
      if (rep->delete_ > list.size() - at) fatal(kBeyond);
      at += rep->delete_;
      for (const KelpValue& v : rep->value) next.push_back(inserted(v, form));
    }
    for (; at < list.size(); ++at) next.push_back(std::move(list[at]));
    std::swap(list, next);
  }
}

void apply_map(KelpValue& value, std::span<const Diff* const> diffs, ChildForm form) {
  for (const Diff* d : diffs) {
    const auto* m = std::get_if<ResolvedMapDelta>(d);
    if (!m) fatal(kUnreachable);
    KelpValueMap& map = value.map_mut();
    for (const auto& [key, entry] : m->updated) {
      if (!entry.value) {
        if (auto it = map.find(key.as_str()); it != map.end()) map.erase(it);
      } else {
        map.insert_or_assign(std::string(key.as_str()), inserted(*entry.value, form));
      }
    }
  }
}

// The node map of tree node `id` anywhere in a tree's value (a list of
// node maps, each with its children's); null when it is gone. Walked with
// a work list, whatever the depth.
KelpValue* find_tree_node(KelpValue& tree, TreeID id) {
  if (!tree.is_list()) fatal(kUnreachable);
  const std::string text = id.to_string();
  std::vector<std::vector<KelpValue>*> pending{&tree.list_mut()};
  while (!pending.empty()) {
    std::vector<KelpValue>& nodes = *pending.back();
    pending.pop_back();
    for (KelpValue& node : nodes) {
      const KelpValue* node_id = node.is_map() ? node.get_by_key("id") : nullptr;
      if (!node_id || !node_id->is_string()) fatal(kUnreachable);
      if (node_id->as_string() == text) return &node;
      KelpValueMap& fields = node.map_mut();
      auto children = fields.find("children");
      if (children == fields.end()) continue;  // a node map without children
      if (!children->second.is_list()) fatal(kUnreachable);
      pending.push_back(&children->second.list_mut());
    }
  }
  return nullptr;
}

// The list of node maps under `parent`: the tree's own list at the root
// level, a node's "children" below it.
std::vector<KelpValue>& tree_children(KelpValue& tree, const TreeParentId& parent) {
  if (parent.kind == TreeParentId::Root) return tree.list_mut();
  if (!parent.is_node()) fatal(kUnreachable);
  KelpValue* node = find_tree_node(tree, parent.node);
  if (!node) fatal(kBeyond);
  KelpValueMap& fields = node->map_mut();
  auto children = fields.find("children");
  if (children == fields.end()) children = fields.emplace("children", KelpValue::from_list({})).first;
  if (!children->second.is_list()) fatal(kUnreachable);
  return children->second.list_mut();
}

// Each node map's "index" from `from` on: its place among its siblings.
void renumber(std::vector<KelpValue>& siblings, size_t from) {
  for (size_t i = from; i < siblings.size(); ++i) {
    siblings[i].map_mut().insert_or_assign("index", KelpValue::from_i64(static_cast<int64_t>(i)));
  }
}

KelpValue take_tree_node(KelpValue& tree, const TreeParentId& parent, uint64_t index, TreeID target) {
  std::vector<KelpValue>& siblings = tree_children(tree, parent);
  if (index >= siblings.size()) fatal(kBeyond);
  const KelpValue* id = siblings[index].get_by_key("id");
  if (!id || !id->is_string() || id->as_string() != target.to_string()) fatal(kUnreachable);
  KelpValue node = std::move(siblings[index]);
  siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(index));
  renumber(siblings, index);
  return node;
}

void put_tree_node(KelpValue& tree, const TreeParentId& parent, uint64_t index, const FractionalIndex& position,
                   KelpValue node) {
  KelpValueMap& fields = node.map_mut();
  fields.insert_or_assign("parent", parent.is_node() ? KelpValue::from_string(parent.node.to_string()) : KelpValue());
  fields.insert_or_assign("fractional_index", KelpValue::from_string(position.to_string()));
  std::vector<KelpValue>& siblings = tree_children(tree, parent);
  if (index > siblings.size()) fatal(kBeyond);
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(index), std::move(node));
  renumber(siblings, index);
}

// A tree's value is its list of root-level node maps, each with "id",
// "parent", "meta", "index", "fractional_index" and "children" (the form
// the tree's value reads in). The items take effect in order, at the
// indexes they name; a created node's meta map is its reference
// (shallow) or an empty map (deep), its entries arriving as diffs of
// their own.
void apply_tree(KelpValue& value, std::span<const Diff* const> diffs, ChildForm form) {
  for (const Diff* d : diffs) {
    const auto* t = std::get_if<TreeDiff>(d);
    if (!t) fatal(kUnreachable);
    for (const TreeDiffItem& item : t->diff) {
      if (const auto* c = std::get_if<TreeDiffItem::Create>(&item.action)) {
        KelpValueMap node;
        node.emplace("id", KelpValue::from_string(item.target.to_string()));
        const ContainerID meta = ContainerID::new_normal(item.target.id(), ContainerType::Map);
        node.emplace("meta", form == ChildForm::Shallow ? KelpValue::from_container(meta) : KelpValue::from_map({}));
        node.emplace("children", KelpValue::from_list({}));
        put_tree_node(value, c->parent, c->index, c->position, KelpValue::from_map(std::move(node)));
      } else if (const auto* m = std::get_if<TreeDiffItem::Move>(&item.action)) {
        KelpValue node = take_tree_node(value, m->old_parent, m->old_index, item.target);
        put_tree_node(value, m->parent, m->index, m->position, std::move(node));
      } else {
        const auto& del = std::get<TreeDiffItem::Delete>(item.action);
        (void)take_tree_node(value, del.old_parent, del.old_index, item.target);
      }
    }
  }
}

void apply_diffs_as(KelpValue& value, std::span<const Diff> diffs, ChildForm form) {
  // Diffs of an unknown kind change nothing and are left out first.
  std::vector<const Diff*> known;
  known.reserve(diffs.size());
  for (const Diff& d : diffs) {
    if (!std::holds_alternative<UnknownEventDiff>(d)) known.push_back(&d);
  }
  if (known.empty() && !value.is_string()) return;
  switch (value.kind()) {
    case KelpValue::Kind::String: apply_text(value, known); return;
    case KelpValue::Kind::List:
      if (!known.empty() && std::holds_alternative<TreeDiff>(*known[0])) {
        apply_tree(value, known, form);
      } else {
        apply_list(value, known, form);
      }
      return;
    case KelpValue::Kind::Map: apply_map(value, known, form); return;
    default: fatal(kUnreachable);
  }
}

// The kind of value a path step, or the diffs at its end, expects.
enum class ContainerHint : uint8_t { Map, Text, List, Tree };

ContainerHint hint_of(const Index& step) {
  switch (step.kind()) {
    case Index::Kind::Key: return ContainerHint::Map;
    case Index::Kind::Seq: return ContainerHint::List;
    case Index::Kind::Node: return ContainerHint::Tree;
  }
  fatal(kUnreachable);
}

KelpValue empty_of(ContainerHint hint) {
  switch (hint) {
    case ContainerHint::Map: return KelpValue::from_map({});
    case ContainerHint::Text: return KelpValue::from_text("");
    case ContainerHint::List:
    case ContainerHint::Tree: return KelpValue::from_list({});
  }
  fatal(kUnreachable);
}

}  // namespace

void apply_diffs_shallow(KelpValue& value, std::span<const Diff> diffs) {
  apply_diffs_as(value, diffs, ChildForm::Shallow);
}

void apply_diffs_deep(KelpValue& value, std::span<const Diff> diffs) { apply_diffs_as(value, diffs, ChildForm::Deep); }

void apply_diffs_at_path(KelpValue& root, std::span<const Index> path, std::span<const Diff> diffs) {
  if (diffs.empty()) return;
  ContainerHint last;
  switch (diffs[0].index()) {
    case 0: last = ContainerHint::List; break;
    case 1: last = ContainerHint::Text; break;
    case 2: last = ContainerHint::Map; break;
    case 3: last = ContainerHint::Tree; break;
    default: return;  // an unknown kind: nothing to apply
  }
  KelpValue* at = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    const Index& step = path[i];
    ContainerHint next = i + 1 < path.size() ? hint_of(path[i + 1]) : last;
    switch (step.kind()) {
      case Index::Kind::Key: {
        if (!at->is_map()) fatal(kUnreachable);
        KelpValueMap& map = at->map_mut();
        auto it = map.find(step.as_key().as_str());
        if (it == map.end()) it = map.emplace(std::string(step.as_key().as_str()), empty_of(next)).first;
        at = &it->second;
        break;
      }
      case Index::Kind::Seq: {
        if (!at->is_list()) fatal(kUnreachable);
        std::vector<KelpValue>& list = at->list_mut();
        if (step.as_seq() >= list.size()) fatal(kBeyond);
        at = &list[static_cast<size_t>(step.as_seq())];
        break;
      }
      case Index::Kind::Node: {
        KelpValue* node = find_tree_node(*at, step.as_node());
        if (!node) return;  // the node is gone from this value
        KelpValueMap& fields = node->map_mut();
        auto meta = fields.find("meta");
        if (meta == fields.end()) fatal(kUnreachable);
        if (meta->second.is_container()) meta->second = KelpValue::from_map({});
        at = &meta->second;
        break;
      }
    }
  }
  apply_diffs_deep(*at, diffs);
}

}  // namespace kelp
