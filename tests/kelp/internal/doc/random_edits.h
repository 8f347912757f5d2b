// Random edits through the handlers over the roots "m" (a map), "l" (a
// list), "t" (a text), "ml" (a movable list) and "tr" (a tree), with
// containers of every kind nested under them: values set and deleted,
// children inserted, list runs deleted, elements moved and set, tree nodes
// created, moved and deleted (their meta maps edited as maps), text typed,
// deleted, styled and unstyled. And the document's value with every text
// read with its styles, the form the tests compare.
#ifndef TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_
#define TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/tree_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp::testing {

// The roots of every kind the random edits reach.
inline std::vector<Handler> every_kind_roots(const KelpDocImpl& doc) {
  return {Handler(doc.get_map("m")), Handler(doc.get_list("l")), Handler(doc.get_text("t")),
          Handler(doc.get_movable_list("ml")), Handler(doc.get_tree("tr"))};
}

// Every live container under the roots, roots first.
inline std::vector<Handler> live_containers_with_text(const KelpDocImpl& doc) {
  return with_live_children(every_kind_roots(doc));
}

KelpValue tree_styled_value(const TreeHandler& t, const TreeParentId& parent);

// A container's value with its children's contents and each text as its
// styled spans: equal for equal content whatever ids the children have. A
// tree is its nodes in order, each its meta map and its children (ids and
// positions left out: a replay recreates nodes under new ids).
inline KelpValue styled_value(const Handler& h) {
  if (const TextHandler* t = h.as_text()) return t->get_richtext_value();
  if (const MapHandler* m = h.as_map()) {
    KelpValueMap out;
    for (const InternalString& key : m->keys()) {
      std::optional<ValueOrHandler> v = m->get(key.as_str());
      if (v) out.emplace(std::string(key.as_str()), v->is_handler() ? styled_value(v->handler()) : v->value());
    }
    return KelpValue::from_map(std::move(out));
  }
  auto element = [](const std::optional<ValueOrHandler>& v) {
    return v->is_handler() ? styled_value(v->handler()) : v->value();
  };
  std::vector<KelpValue> out;
  if (const ListHandler* l = h.as_list()) {
    for (uint64_t k = 0, n = l->len(); k < n; ++k) out.push_back(element(l->get_value_or_handler(k)));
  } else if (const MovableListHandler* ml = h.as_movable_list()) {
    for (uint64_t k = 0, n = ml->len(); k < n; ++k) out.push_back(element(ml->get_value_or_handler(k)));
  } else if (const TreeHandler* t = h.as_tree()) {
    return tree_styled_value(*t, TreeParentId::root());
  } else {
    return KelpValue();
  }
  return KelpValue::from_values(std::move(out));
}

// The nodes under `parent`, in order, as styled_value gives them.
inline KelpValue tree_styled_value(const TreeHandler& t, const TreeParentId& parent) {
  std::vector<KelpValue> out;
  for (TreeID n : t.children(parent).value_or(std::vector<TreeID>{})) {
    KelpValueMap node;
    node.emplace("meta", styled_value(Handler(*t.get_meta(n))));
    node.emplace("children", tree_styled_value(t, TreeParentId::node_of(n)));
    out.push_back(KelpValue::from_map(std::move(node)));
  }
  return KelpValue::from_values(std::move(out));
}

// The roots' styled values, as a map by root name.
inline KelpValue styled_value(const KelpDocImpl& doc) {
  const char* const names[] = {"m", "l", "t", "ml", "tr"};
  std::vector<Handler> roots = every_kind_roots(doc);
  KelpValueMap out;
  for (size_t i = 0; i < roots.size(); ++i) out.emplace(names[i], styled_value(roots[i]));
  return KelpValue::from_map(std::move(out));
}

struct RandomEditor {
  std::mt19937 rng;

  explicit RandomEditor(uint32_t seed) : rng(seed) {}

  uint64_t pick(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  ContainerType child_kind() {
    static const ContainerType kKinds[] = {ContainerType::Map, ContainerType::List, ContainerType::Text,
                                           ContainerType::MovableList, ContainerType::Tree};
    return kKinds[pick(5)];
  }

  // One edit of a random live container in the open transaction (not
  // committed); `tag` is the value written.
  void edit(const KelpDocImpl& doc, int64_t tag) {
    std::vector<Handler> live = live_containers_with_text(doc);
    const Handler& h = live[pick(live.size())];
    const uint64_t what = pick(4);
    if (const MapHandler* m = h.as_map()) {
      std::string key = "k" + std::to_string(pick(3));
      if (what == 0) {
        EXPECT_TRUE(m->insert_container(key, *Handler::new_detached(child_kind())).ok());
      } else if (what == 1) {
        EXPECT_TRUE(m->delete_(key).ok());
      } else {
        EXPECT_TRUE(m->insert(key, KelpValue::from_i64(tag)).ok());
      }
    } else if (const ListHandler* l = h.as_list()) {
      if (what == 0) {
        EXPECT_TRUE(l->insert_container(pick(l->len() + 1), *Handler::new_detached(child_kind())).ok());
      } else if (what == 1 && l->len() > 0) {
        uint64_t at = pick(l->len());
        EXPECT_TRUE(l->delete_(at, 1 + pick(l->len() - at)).ok());
      } else {
        EXPECT_TRUE(l->insert(pick(l->len() + 1), KelpValue::from_i64(tag)).ok());
      }
    } else if (const TextHandler* t = h.as_text()) {
      edit_text(*t);
    } else if (const MovableListHandler* ml = h.as_movable_list()) {
      edit_movable_list(*ml, tag);
    } else if (const TreeHandler* t = h.as_tree()) {
      edit_tree(*t);
    }
  }

  // Moves and sets as often as inserts; a delete takes a run.
  void edit_movable_list(const MovableListHandler& l, int64_t tag) {
    const uint64_t len = l.len();
    const uint64_t what = len == 0 ? 5 : pick(6);
    if (what == 0) {
      EXPECT_TRUE(l.insert_container(pick(len + 1), *Handler::new_detached(child_kind())).ok());
    } else if (what == 1) {
      uint64_t at = pick(len);
      EXPECT_TRUE(l.delete_(at, 1 + pick(std::min<uint64_t>(len - at, 3))).ok());
    } else if (what == 2 || what == 3) {
      EXPECT_TRUE(l.move_element(pick(len), pick(len)).ok());
    } else if (what == 4) {
      EXPECT_TRUE(l.set(pick(len), KelpValue::from_i64(tag)).ok());
    } else {
      EXPECT_TRUE(l.insert(pick(len + 1), KelpValue::from_i64(tag)).ok());
    }
  }

  // Nodes created, moved (never into their own subtree) and deleted; their meta maps are edited as the maps they are.
  void edit_tree(const TreeHandler& t) {
    std::vector<TreeID> live;
    std::vector<TreeParentId> parents = {TreeParentId::root()};
    for (size_t i = 0; i < parents.size(); ++i) {
      for (TreeID n : t.children(parents[i]).value_or(std::vector<TreeID>{})) {
        live.push_back(n);
        parents.push_back(TreeParentId::node_of(n));
      }
    }
    const TreeParentId parent = parents[pick(parents.size())];
    const uint64_t index = pick(t.children_num(parent).value_or(0) + 1);
    const uint64_t what = live.empty() ? 0 : pick(5);
    if (what < 2) {
      EXPECT_TRUE(t.create_at(parent, index).ok());
    } else if (what < 4) {
      const TreeID target = live[pick(live.size())];
      for (std::optional<TreeParentId> up = parent; up && up->is_node(); up = t.get_node_parent(up->node)) {
        if (up->node == target) return;  // into its own subtree
      }
      uint64_t room = t.children_num(parent).value_or(0);
      if (t.get_node_parent(target) == parent) --room;  // it leaves its place among them
      EXPECT_TRUE(t.move_to(target, parent, std::min(index, room)).ok());
    } else {
      EXPECT_TRUE(t.delete_(live[pick(live.size())]).ok());
    }
  }

  // Typing (more often than the rest), deleting, styling and unstyling.
  void edit_text(const TextHandler& t) {
    static const char* const kWords[] = {"a", "bc", "é", "xyz", "€", "😀", " "};
    static const char* const kKeys[] = {"bold", "link"};
    const uint64_t len = t.len_unicode();
    const uint64_t what = pick(6);
    if (len == 0 || what < 3) {
      EXPECT_TRUE(t.insert(pick(len + 1), kWords[pick(7)], TextUnit::Unicode).ok());
      return;
    }
    const uint64_t start = pick(len);
    const uint64_t end = start + 1 + pick(len - start);
    if (what == 3) {
      EXPECT_TRUE(t.delete_(start, end - start, TextUnit::Unicode).ok());
    } else if (what == 4) {
      const char* key = kKeys[pick(2)];
      KelpValue v = key[0] == 'b' ? KelpValue::from_bool(true) : KelpValue::from_text("u" + std::to_string(pick(3)));
      EXPECT_TRUE(t.mark(start, end, key, std::move(v), TextUnit::Unicode).ok());
    } else {
      EXPECT_TRUE(t.unmark(start, end, kKeys[pick(2)], TextUnit::Unicode).ok());
    }
  }
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_RANDOM_EDITS_H_
