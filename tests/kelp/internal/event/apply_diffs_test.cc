/*
 * Checks how event diffs change plain values in place, either on the value itself or at a path
 * inside a larger one. Small builders turn short descriptions into text, list, map and tree diffs,
 * which are applied in order, so a later diff sees the result of the earlier ones. The shallow
 * form leaves child containers as references and the deep form puts empty values in their place. A
 * diff that does not fit its value ends the process, so those cases are death tests.
 */
#include "kelp/internal/event/apply_diffs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelp {
namespace {

KelpValue num(int64_t v) { return KelpValue::from_i64(v); }
KelpValue list_of(std::vector<int64_t> vs) {
  std::vector<KelpValue> out;
  for (int64_t v : vs) out.push_back(num(v));
  return KelpValue::from_list(std::move(out));
}

// A text delta from steps: {n, ""} retains n, {n, "t"} inserts t after
// deleting n.
struct TextStep {
  uint64_t n;
  const char* insert;
  bool retain;
};
Diff text_edit(std::vector<TextStep> steps) {
  TextDeltaRope r;
  for (const TextStep& s : steps) {
    if (s.retain) {
      r.push_retain(s.n, {});
      continue;
    }
    // The insertion is pushed before the deletion. The deletion counts only old text after the
    // cursor, so the inserted text stays. An empty string makes a pure deletion.
    r.push_insert(StringSlice(std::string(s.insert)), {});
    r.push_delete(s.n);
  }
  return Diff(TextEventDiff(std::move(r)));
}
TextStep keep(uint64_t n) { return {n, "", true}; }
TextStep put(const char* t, uint64_t del = 0) { return {del, t, false}; }

// Keeps some elements, inserts, then deletes old elements behind the insertion: list_edit(1, {9},
// 1) turns 1, 2, 3 into 1, 9, 3. Zero lengths are pushed like any others.
Diff list_edit(uint64_t retain, std::vector<KelpValue> insert, uint64_t del) {
  ListDeltaRope r;
  r.push_retain(retain, {});
  ListDeltaKind<KelpValue>::Value vs;
  for (KelpValue& v : insert) vs.push(std::move(v));
  r.push_insert(std::move(vs), {});
  r.push_delete(del);
  return Diff(ListEventDiff(std::move(r)));
}

// An empty optional means the key is deleted. All writes carry the same id, as the tests look only
// at the resulting values.
Diff map_writes(std::vector<std::pair<const char*, std::optional<ResolvedValue>>> entries) {
  ResolvedMapDelta d;
  for (auto& [k, v] : entries) d.updated.emplace(InternalString(k), ResolvedMapValue{v, IdLp{1, 1}});
  return Diff(std::move(d));
}

const ContainerID kChildMap = ContainerID::new_normal(ID{3, 1}, ContainerType::Map);
const ContainerID kChildText = ContainerID::new_normal(ID{3, 2}, ContainerType::Text);
// A container kind without an empty value of its own, for the cases where deep application has to
// fall back to Null.
const ContainerID kChildOdd = ContainerID::new_normal(ID{3, 3}, ContainerType::unknown(9));

TEST(ApplyDiffsTest, TextCountsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Diff> diffs;
    std::string want;
  };
  // Traced for the first case: keep h, put ü in place of é, keep l, insert Y, and the untouched
  // "lo" follows. The emoji counts as one character too, so keep(2) ends right after it.
  const Case cases[] = {
      {"characters, not bytes", "héllo", {text_edit({keep(1), put("ü", 1), keep(1), put("Y")})}, "hülYlo"},
      {"no diffs", "abc", {}, "abc"},
      {"two diffs in turn", "abc", {text_edit({keep(3), put("d")}), text_edit({put("", 1)})}, "bcd"},
      {"a deletion to the end", "añb", {text_edit({keep(1), put("", 2)})}, "a"},
      {"wide characters", "a😀b", {text_edit({keep(2), put("→")})}, "a😀→b"},
  };
  for (const Case& c : cases) {
    KelpValue v = KelpValue::from_text(c.text);
    apply_diffs_shallow(v, c.diffs);
    EXPECT_EQ(v.as_string(), c.want) << c.name;
  }
  KelpValue short_text = KelpValue::from_text("ab");
  // Keeping both characters leaves none to delete. A death test runs its statement in a child
  // process, so short_text is still "ab" for the next check.
  std::vector<Diff> beyond = {text_edit({keep(2), put("", 1)})};
  EXPECT_DEATH(apply_diffs_shallow(short_text, beyond), "beyond");
  std::vector<Diff> wrong = {list_edit(0, {num(1)}, 0)};
  EXPECT_DEATH(apply_diffs_shallow(short_text, wrong), "unreachable");
}

TEST(ApplyDiffsTest, TextWalksForwardOnce) {
  // A long text edited at many places: the cursor runs forward, so this
  // stays linear in the text's length.
  std::string text(50000, 'a');
  TextDeltaRope r;
  // Each round uses up ten characters, nine kept and one deleted, so 5000 rounds end exactly at
  // the end of the text.
  for (int i = 0; i < 5000; ++i) {
    r.push_retain(9, {});
    r.push_insert(StringSlice(std::string("é")), {});
    r.push_delete(1);
  }
  KelpValue v = KelpValue::from_text(text);
  std::vector<Diff> diffs = {Diff(TextEventDiff(std::move(r)))};
  apply_diffs_deep(v, diffs);
  // Sizes are in bytes: each replaced "a" grows from one byte to the two of "é". The first 12
  // bytes are therefore nine "a", one "é" and one "a".
  EXPECT_EQ(v.as_string().size(), 50000u + 5000u);
  EXPECT_EQ(v.as_string().substr(0, 12), "aaaaaaaaaéa");
}

TEST(ApplyDiffsTest, ListsAndMaps) {
  struct Case {
    const char* name;
    KelpValue value;
    std::vector<Diff> diffs;
    KelpValue want;
  };
  KelpValueMap a1{{"a", num(1)}};
  KelpValueMap a2{{"a", num(2)}};
  // The map case also deletes "b", which is not there, and that must be harmless.
  const Case cases[] = {
      {"replace one element", list_of({1, 2, 3}), {list_edit(1, {num(9)}, 1)}, list_of({1, 9, 3})},
      {"delete everything", list_of({1, 2, 3}), {list_edit(0, {}, 3)}, list_of({})},
      {"two diffs in turn", list_of({1}), {list_edit(1, {num(2)}, 0), list_edit(0, {num(0)}, 0)}, list_of({0, 1, 2})},
      {"map set and delete",
       KelpValue::from_map(KelpValueMap(a1)),
       {map_writes({{"b", std::nullopt}, {"a", ResolvedValue(num(2))}})},
       KelpValue::from_map(KelpValueMap(a2))},
      {"an unknown kind's diff is nothing", list_of({1}), {Diff(UnknownEventDiff{})}, list_of({1})},
  };
  for (const Case& c : cases) {
    KelpValue v = c.value;
    KelpValue before = v;  // another holder of the same payload
    apply_diffs_shallow(v, c.diffs);
    EXPECT_EQ(v, c.want) << c.name;
    // Copies of a value share their payload, so applying a diff has to copy it before the first
    // change, or other holders would see the edit.
    EXPECT_EQ(before, c.value) << c.name;
  }
  KelpValue l = list_of({1, 2});
  // After keeping one of two elements only one is left, so deleting two runs past the end.
  std::vector<Diff> past = {list_edit(1, {}, 2)};
  EXPECT_DEATH(apply_diffs_shallow(l, past), "beyond");
  KelpValue m = KelpValue::from_map({});
  std::vector<Diff> wrong = {list_edit(0, {num(1)}, 0)};
  EXPECT_DEATH(apply_diffs_shallow(m, wrong), "internal error: entered unreachable code");
  KelpValue n = num(1);
  // Even a map diff without entries is refused on a number: the kind of the value is checked, not
  // just the entries.
  std::vector<Diff> any = {map_writes({})};
  EXPECT_DEATH(apply_diffs_shallow(n, any), "unreachable");
}

TEST(ApplyDiffsTest, ChildrenAreReferencesOrEmptyValues) {
  struct Case {
    const char* name;
    ContainerID child;
    KelpValue deep;
  };
  const Case cases[] = {
      {"a map", kChildMap, KelpValue::from_map({})},
      {"a text", kChildText, KelpValue::from_text("")},
      {"an unknown kind reads as Null", kChildOdd, KelpValue()},
  };
  for (const Case& c : cases) {
    // A child reaches a list as a container value but reaches a map as a ResolvedChild, so both
    // routes need checking.
    std::vector<Diff> in_list = {list_edit(0, {KelpValue::from_container(c.child)}, 0)};
    std::vector<Diff> in_map = {map_writes({{"c", ResolvedValue(ResolvedChild{c.child, {}})}})};
    KelpValue shallow = list_of({}), deep = list_of({});
    apply_diffs_shallow(shallow, in_list);
    apply_diffs_deep(deep, in_list);
    EXPECT_EQ(shallow, KelpValue::from_values(std::vector<KelpValue>{KelpValue::from_container(c.child)})) << c.name;
    EXPECT_EQ(deep, KelpValue::from_values(std::vector<KelpValue>{c.deep})) << c.name;
    KelpValue shallow_map = KelpValue::from_map({}), deep_map = KelpValue::from_map({});
    apply_diffs_shallow(shallow_map, in_map);
    apply_diffs_deep(deep_map, in_map);
    EXPECT_EQ(*shallow_map.get_by_key("c"), KelpValue::from_container(c.child)) << c.name;
    EXPECT_EQ(*deep_map.get_by_key("c"), c.deep) << c.name;
  }
}

TEST(ApplyDiffsTest, AtPathCreatesWhatIsMissing) {
  // "tasks" and then a task's id, with a map diff, on an empty root.
  KelpValue root = KelpValue::from_map({});
  // Shares the payload of the empty root; it must still be empty after the maps are created below.
  KelpValue other = root;
  std::vector<Index> path = {Index::key(InternalString("tasks")), Index::key(InternalString("01HX"))};
  std::vector<Diff> set_title = {map_writes({{"title", ResolvedValue(KelpValue::from_text("t"))}})};
  // Both keys are missing. A map is made for "tasks", another for the id inside it, and the title
  // is written into the inner one.
  apply_diffs_at_path(root, path, set_title);
  EXPECT_EQ(root.get_by_key("tasks")->get_by_key("01HX")->get_by_key("title")->as_string(), "t");
  EXPECT_TRUE(other.as_map().empty());

  // A path ending at a missing key, with a text diff: an empty text first.
  std::vector<Index> to_text = {Index::key(InternalString("doc"))};
  // Here the kind of the diff decides what is created at the end of the path: a text and not a
  // map.
  std::vector<Diff> type = {text_edit({put("hi")})};
  apply_diffs_at_path(root, to_text, type);
  EXPECT_EQ(root.get_by_key("doc")->as_string(), "hi");

  // A list position on the way.
  root.map_mut().insert_or_assign("l", KelpValue::from_values(std::vector<KelpValue>{KelpValue::from_map({})}));
  std::vector<Index> into_list = {Index::key(InternalString("l")), Index::seq(0)};
  apply_diffs_at_path(root, into_list, set_title);
  EXPECT_EQ(root.get_by_key("l")->as_list()[0].get_by_key("title")->as_string(), "t");
  // The list has one element, so position 1 does not exist. Unlike a missing map key, a missing
  // list position is not created but ends the process.
  std::vector<Index> past_end = {Index::key(InternalString("l")), Index::seq(1)};
  EXPECT_DEATH(apply_diffs_at_path(root, past_end, set_title), "beyond");

  // No diffs, or an unknown kind's, change nothing.
  KelpValue before = root;
  apply_diffs_at_path(root, path, {});
  std::vector<Diff> unknown = {Diff(UnknownEventDiff{})};
  apply_diffs_at_path(root, path, unknown);
  EXPECT_EQ(root, before);
}

TEST(ApplyDiffsTest, AtPathThroughTreeNodes) {
  // Builds just the two fields this path walk needs: the id to find a node by, and the meta map
  // that the diffs go to.
  auto node = [](const char* id, KelpValue meta) {
    KelpValueMap m{{"id", KelpValue::from_text(id)}, {"meta", std::move(meta)}};
    return KelpValue::from_map(std::move(m));
  };
  KelpValueMap roots;
  roots.emplace("tree", KelpValue::from_values(std::vector<KelpValue>{node("0@1", KelpValue::from_container(kChildMap)),
                                                                      node("1@1", KelpValue::from_map({}))}));
  KelpValue root = KelpValue::from_map(std::move(roots));
  std::vector<Diff> set = {map_writes({{"k", ResolvedValue(num(1))}})};
  // A node that is gone drops the diffs.
  KelpValue before = root;
  // TreeID{1, 5} is written "5@1", and the list holds only "0@1" and "1@1". A missing node is
  // skipped quietly, where a missing list position would be fatal.
  std::vector<Index> gone = {Index::key(InternalString("tree")), Index::node(TreeID{1, 5})};
  apply_diffs_at_path(root, gone, set);
  EXPECT_EQ(root, before);
  // A node whose meta is still a reference gets an empty map first.
  std::vector<Index> first = {Index::key(InternalString("tree")), Index::node(TreeID{1, 0})};
  apply_diffs_at_path(root, first, set);
  const KelpValue& meta = *root.get_by_key("tree")->as_list()[0].get_by_key("meta");
  EXPECT_EQ(*meta.get_by_key("k"), num(1));
  EXPECT_EQ(meta.as_map().size(), 1u);
}

// Tree items create, move and delete node maps at the indexes they name,
// nested under their parents, each sibling's "index" kept.
TEST(ApplyDiffsTest, TreeItemsReshapeTheNodeMaps) {
  // Traced by item: a goes to the root, b goes in before it, c goes under a, and b moves under c.
  // That leaves a(c(b)), written "0@1(2@1(1@1()))". The move also names the old place, root index
  // 0.
  const TreeID a{1, 0}, b{1, 1}, c{1, 2};
  const FractionalIndex p = FractionalIndex::default_();
  const TreeParentId root = TreeParentId::root();
  TreeDiff items{{{a, TreeDiffItem::Create{root, 0, p}},
                  {b, TreeDiffItem::Create{root, 0, p}},
                  {c, TreeDiffItem::Create{TreeParentId::node_of(a), 0, p}},
                  {b, TreeDiffItem::Move{TreeParentId::node_of(c), 0, p, root, 0}}}};
  // The shape as "id(children)", and each node's fields.
  auto shape = [](const KelpValue& nodes) {
    // Besides building the string, the walk checks that each node's "index" equals its place among
    // its siblings, so one that was not renumbered after an insert or removal fails here.
    std::string out;
    std::function<void(const KelpValue&)> walk = [&](const KelpValue& list) {
      for (size_t i = 0; i < list.as_list().size(); ++i) {
        const KelpValue& n = list.as_list()[i];
        EXPECT_EQ(*n.get_by_key("index"), num(static_cast<int64_t>(i)));
        out += n.get_by_key("id")->as_string() + "(";
        walk(*n.get_by_key("children"));
        out += ")";
      }
    };
    walk(nodes);
    return out;
  };
  // Both forms must give the same shape; only "meta" differs, an empty map when deep and a
  // reference to the node's map container when shallow.
  for (bool deep : {true, false}) {
    SCOPED_TRACE(deep ? "deep" : "shallow");
    KelpValue tree = KelpValue::from_list({});
    std::vector<Diff> diffs = {Diff(items)};
    deep ? apply_diffs_deep(tree, diffs) : apply_diffs_shallow(tree, diffs);
    EXPECT_EQ(shape(tree), "0@1(2@1(1@1()))");
    const KelpValue& first = tree.as_list()[0];
    EXPECT_EQ(*first.get_by_key("parent"), KelpValue());
    EXPECT_EQ(*first.get_by_key("fractional_index"), KelpValue::from_text(p.to_string()));
    EXPECT_EQ(*first.get_by_key("meta"),
              deep ? KelpValue::from_map({})
                   : KelpValue::from_container(ContainerID::new_normal(a.id(), ContainerType::Map)));
    // Out again: the subtree goes with its top; the siblings close up.
    std::vector<Diff> more = {Diff(TreeDiff{
        {{b, TreeDiffItem::Move{root, 0, p, TreeParentId::node_of(c), 0}}, {a, TreeDiffItem::Delete{root, 1}}}})};
    // The move puts b at root index 0 and pushes a to 1, which is why the deletion names index 1:
    // indexes hold at the moment their item is applied. Moving b out first saves it from going
    // with a and c.
    deep ? apply_diffs_deep(tree, more) : apply_diffs_shallow(tree, more);
    EXPECT_EQ(shape(tree), "1@1()");
  }
}

}  // namespace
}  // namespace kelp
