// Random operations on a BTree checked step by step against a plain vector
// of units, for three element types (counting, run-merging, first/last keys
// without cache differences).
//
// KELP_BTREE_MODEL_STEPS (steps per seed, default 1000) and
// KELP_BTREE_MODEL_SEEDS (default 3) make longer runs by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/kelp/btree/test_elements.h"

namespace kelp {
namespace {

// Applies random edits to a BTree and to a flat vector of units, then compares the two after each
// step, so that a wrong position, cache, handle or node count shows up at the step that caused it.
// Units<B> turns elements into units and repeats each range update on the plain vector. Harness<B>
// owns both sides: run() draws an operation, the operation changes tree and vector together, and
// verify() compares them. run_seeds() repeats this with a new harness per seed. Everything random
// comes from the harness's one generator, so a seed and step number are enough to repeat a
// failure.
size_t env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  // Text that does not start with a number parses as 0. Zero seeds run nothing, and zero steps
  // fail the height expectation at the end of run().
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// How a test element type maps to units, and the range update each applies.
template <typename B>
struct Units;

template <>
struct Units<CountElem> {
  // Ids come from a running counter, so separate elements hold different units and a misplaced one
  // is visible. With next_id 1 and len 3 the units are 1, 2, 3 and the counter moves to 4.
  static IdRun make(std::mt19937_64&, uint32_t& next_id, uint32_t len) {
    IdRun r{next_id, len};
    next_id += len;
    return r;
  }
  static void append(const IdRun& r, std::vector<uint32_t>& out) {
    for (uint32_t i = 0; i < r.len; ++i) out.push_back(r.first + i);
  }
  static int64_t cache(const std::vector<uint32_t>& units) { return static_cast<int64_t>(units.size()); }
  // Empties the element (a deletion) or leaves it as it is.
  static std::optional<int64_t> update(IdRun& r, bool erase) {
    if (!erase) return std::nullopt;
    // Widened before the negation, so that the difference is a signed number: erasing 5 units
    // gives -5.
    int64_t d = -int64_t{r.len};
    r.len = 0;
    return d;
  }
  static void update_units(std::vector<uint32_t>& units, size_t a, size_t b, bool erase) {
    if (erase) units.erase(units.begin() + a, units.begin() + b);
  }
};

template <>
struct Units<RunElem> {
  // With just three tags, neighbouring elements often carry the same one, which gives the tree
  // many chances to merge runs.
  static Tagged make(std::mt19937_64& rng, uint32_t&, uint32_t len) {
    return Tagged{static_cast<uint32_t>(rng() % 3), len};
  }
  // A run of length 3 with tag 2 becomes 2, 2, 2. The model therefore does not depend on where the
  // tree splits or merges runs.
  static void append(const Tagged& t, std::vector<uint32_t>& out) { out.insert(out.end(), t.len, t.tag); }
  // Folds one single-unit cache per unit in order. The root cache must equal this however the
  // units are divided into elements.
  static RunCache cache(const std::vector<uint32_t>& units) {
    RunCache c;
    for (uint32_t u : units) c += RunCache{1, u};
    return c;
  }
  // Empties the element or moves its tag on by one.
  static std::optional<RunCache> update(Tagged& t, bool erase) {
    // Taken before the element is changed, because the result is the new cache minus the old one.
    RunCache before = RunElem::leaf_cache(t);
    if (erase) {
      t.len = 0;
    } else {
      t.tag = (t.tag + 1) % 3;
    }
    return RunElem::leaf_cache(t) - before;
  }
  static void update_units(std::vector<uint32_t>& units, size_t a, size_t b, bool erase) {
    if (erase) {
      units.erase(units.begin() + a, units.begin() + b);
    } else {
      for (size_t i = a; i < b; ++i) units[i] = (units[i] + 1) % 3;
    }
  }
};

template <>
struct Units<KeyElem> {
  // Ids count up from 1 and stay far below this bit, so flipping it in `first` moves a whole run
  // without a carry, and flipping it again restores the run. Units 5, 6, 7 become kShift + 5, + 6,
  // + 7, which is what update_units() gets by flipping each unit.
  static constexpr uint32_t kShift = 1u << 30;
  static IdRun make(std::mt19937_64& rng, uint32_t& next_id, uint32_t len) {
    return Units<CountElem>::make(rng, next_id, len);
  }
  static void append(const IdRun& r, std::vector<uint32_t>& out) { Units<CountElem>::append(r, out); }
  static KeyCache cache(const std::vector<uint32_t>& units) {
    KeyCache c;
    // With no units there is no first or last key, so the range stays unset and the length is 0.
    if (!units.empty()) c.range = std::make_pair(units.front(), units.back());
    c.len = units.size();
    return c;
  }
  // Empties the element or flips its keys into the upper half of the key space.
  static std::optional<NoDiff> update(IdRun& r, bool erase) {
    if (erase) {
      r.len = 0;
    } else {
      r.first ^= kShift;
    }
    return NoDiff{};
  }
  static void update_units(std::vector<uint32_t>& units, size_t a, size_t b, bool erase) {
    if (erase) {
      units.erase(units.begin() + a, units.begin() + b);
    } else {
      for (size_t i = a; i < b; ++i) units[i] ^= kShift;
    }
  }
};

// Between steps the units of tree_, read in order, equal model_. Each operation that moves or
// changes units must update both sides, and must read the positions and lengths it needs before
// the edit, since a leaf handle may be dead afterwards.
template <typename B>
class Harness {
 public:
  using Elem = typename B::Elem;
  using U = Units<B>;

  explicit Harness(uint64_t seed) : rng_(seed) {}

  void run(size_t steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      // Grow while small, so that trees of three or four levels appear, and
      // let removals win now and then so that they empty out again.
      bool grow = model_.size() < target_;
      // `grow` was already decided with the old target, so a new one, from 50 to 2049 units,
      // counts from the next step.
      if (rng_() % 300 == 0) target_ = 50 + rng_() % 2000;
      int op = static_cast<int>(rng_() % 100);
      // While growing, draws 55 to 84 become 10 to 39: removals, range and batch updates and most
      // drains turn into insertions, cuts and read checks. A draw of 60 becomes 15, a push.
      if (grow && op >= 55 && op < 85) op -= 45;
      if (op < 14) {
        insert_at_query();
      } else if (op < 20) {
        push();
      } else if (op < 24) {
        prepend();
      } else if (op < 32) {
        insert_many();
      } else if (op < 36) {
        cut();
      } else if (op < 40) {
        read_checks();
      } else if (op < 55) {
        update_leaf();
      } else if (op < 65) {
        remove_leaf();
      } else if (op < 73) {
        range_update();
      } else if (op < 78) {
        batch_update();
      } else if (op < 86) {
        drain();
      } else if (op < 90) {
        purge();
      } else if (op < 93) {
        rebuild();
      } else {
        insert_at_query();
      }
      verify();
      // A failed ASSERT leaves just the function it stands in, so the loop has to look for the
      // failure itself. verify() still runs after an operation that failed.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The run must have reached trees of three internal levels.
    EXPECT_GE(max_height_, 3u);
  }

 private:
  // From 1 to 9 with extra weight on 1, and never 0, so a fresh element always holds at least one
  // unit.
  uint32_t rand_len() { return rng_() % 4 == 0 ? 1 : 1 + static_cast<uint32_t>(rng_() % 9); }
  Elem fresh() { return U::make(rng_, next_id_, rand_len()); }
  size_t rand_pos(size_t inclusive_end) { return rng_() % (inclusive_end + 1); }
  void add_units(std::vector<uint32_t>& out, const Elem& e) { U::append(e, out); }

  // A cursor at unit position `pos` (pos < size, or the end).
  std::optional<BTreeQueryResult> at(size_t pos) const { return tree_.template query<LenFinder<B>>(pos).first; }
  // The unit position where `leaf`'s element begins.
  size_t start_of(LeafIndex leaf) const {
    size_t pos = 0;
    // The visitor gets one argument for a cache that lies before the cursor and a further one for
    // the offset inside the leaf. Summing just the first kind gives the leaf's start: leaves of 3
    // and 4 units before it give 7.
    tree_.visit_previous_caches(BTreeCursor{leaf, 0}, [&](const auto& c, auto&&... rest) {
      if constexpr (sizeof...(rest) == 0) pos += B::cache_len(c);
    });
    return pos;
  }

  void insert_at_query() {
    size_t pos = rand_pos(model_.size());
    Elem e = fresh();
    std::vector<uint32_t> units;
    add_units(units, e);
    InsertResult r = tree_.template insert<LenFinder<B>>(pos, e);
    model_.insert(model_.begin() + pos, units.begin(), units.end());
    // The cursor names where the element begins.
    if (model_.size() > units.size() || r.cursor.offset == 0) {
      // If the element merged into an existing leaf, the offset counts the units before it there:
      // a leaf starting at 10 and an offset of 4 must mean position 14. A nonzero offset is let
      // through unchecked when the tree held no units before.
      ASSERT_EQ(start_of(r.cursor.leaf) + r.cursor.offset, pos) << "step " << step_;
    }
  }

  void push() {
    Elem e = fresh();
    add_units(model_, e);
    tree_.push(e);
  }

  void prepend() {
    Elem e = fresh();
    std::vector<uint32_t> units;
    add_units(units, e);
    BTreeCursor c = tree_.prepend(e);
    model_.insert(model_.begin(), units.begin(), units.end());
    // The new units come first whether or not the element merged with the old first one, so the
    // cursor must be the start of the first leaf.
    ASSERT_EQ(c.offset, 0u);
    ASSERT_EQ(tree_.first_leaf(), std::optional<LeafIndex>(c.leaf));
  }

  void insert_many() {
    // Zero is possible, so inserting an empty list is covered too.
    size_t n = rng_() % 30;
    std::vector<Elem> elems;
    std::vector<uint32_t> units;
    for (size_t i = 0; i < n; ++i) {
      elems.push_back(fresh());
      add_units(units, elems.back());
    }
    // An empty tree has no cursor to pass. Half the time this is called directly, otherwise the
    // code below reaches the same call through a query that finds nothing.
    if (tree_.is_empty() && rng_() % 2 == 0) {
      tree_.insert_many_at_cursor(std::nullopt, elems);
      model_ = units;
      return;
    }
    size_t pos = rand_pos(model_.size());
    if (rng_() % 4 == 0) pos = model_.size();  // the very end, after merging into the last leaf
    std::optional<BTreeQueryResult> q = at(pos);
    if (!q.has_value()) {
      tree_.insert_many_at_cursor(std::nullopt, elems);
    } else {
      BTreeCursor c = q->cursor;
      // Now and then the same place as the end of the previous leaf.
      if (c.offset == 0 && rng_() % 2 == 0) {
        // At the start of the first leaf there is no left cursor, and c stays as it was.
        if (std::optional<BTreeCursor> left = tree_.prefer_left(c)) c = *left;
      }
      tree_.insert_many_at_cursor(c, elems);
    }
    model_.insert(model_.begin() + pos, units.begin(), units.end());
  }

  // Cutting a leaf moves no units, so the model is left alone and verify() shows that the order
  // survived. An empty tree is skipped because at() would have no cursor to dereference.
  void cut() {
    if (model_.empty()) return;
    BTreeCursor c = at(rand_pos(model_.size()))->cursor;
    LeafSplit s = tree_.split_leaf_at_cursor(c);
    if (s.new_leaf.has_value()) {
      ASSERT_TRUE(s.right.has_value());
      ASSERT_EQ(s.right->leaf, *s.new_leaf);
    }
  }

  void read_checks() {
    if (model_.empty()) {
      ASSERT_FALSE(at(0).has_value());
      ASSERT_FALSE(tree_.first_leaf().has_value());
      return;
    }
    // Both positions are below the size, so each cursor stands before an existing unit and not at
    // the end.
    size_t a = rng_() % model_.size();
    size_t b = rng_() % model_.size();
    BTreeCursor ca = at(a)->cursor;
    BTreeCursor cb = at(b)->cursor;
    ASSERT_EQ(tree_.compare_pos(ca, cb), a <=> b) << a << " vs " << b;
    // One unit on, through leaf and node boundaries, also from the end of
    // the previous leaf (the other cursor of a boundary).
    BTreeCursor next = ca;
    if (ca.offset == 0 && rng_() % 2 == 0) {
      if (std::optional<BTreeCursor> left = tree_.prefer_left(ca)) next = *left;
    }
    std::optional<BTreeCursor> moved = tree_.cursor_next(next);
    if (a + 1 == model_.size()) {
      ASSERT_FALSE(moved.has_value());
    } else {
      ASSERT_TRUE(moved.has_value());
      ASSERT_EQ(start_of(moved->leaf) + moved->offset, a + 1);
      ASSERT_EQ(tree_.compare_pos(ca, *moved), std::strong_ordering::less);
      // cursor_next() advances the cursor it is given as well as returning it, so the two must
      // agree.
      ASSERT_EQ(next, *moved);
    }
    // The end of the previous leaf is the same place.
    if (ca.offset == 0) {
      std::optional<BTreeCursor> left = tree_.prefer_left(ca);
      // Position 0 alone has nothing to its left.
      ASSERT_EQ(left.has_value(), a > 0);
      if (left.has_value()) {
        ASSERT_EQ(start_of(left->leaf) + left->offset, a);
      }
    }
    // A slice of the range between the two positions.
    size_t lo = std::min(a, b);
    size_t hi = std::max(a, b);
    std::vector<uint32_t> seen;
    auto it = tree_.iter_range(at(lo)->cursor, RangeEnd{at(hi)->cursor, false});
    while (auto s = it.next()) {
      std::vector<uint32_t> units;
      add_units(units, *s->elem);
      // A missing start or end means the slice reaches that edge of the leaf. In a leaf of 4
      // units, start 1 without an end covers units 1 to 3.
      size_t from = s->start.value_or(0);
      size_t to = s->end.value_or(units.size());
      seen.insert(seen.end(), units.begin() + from, units.begin() + to);
    }
    ASSERT_EQ(seen, std::vector<uint32_t>(model_.begin() + lo, model_.begin() + hi));
  }

  void update_leaf() {
    if (model_.empty()) return;
    LeafIndex leaf = at(rng_() % model_.size())->cursor.leaf;
    // Start and length are read first, because the update may remove the leaf or change its
    // length.
    size_t start = start_of(leaf);
    size_t len = B::rle_len(*tree_.get_elem(leaf));
    int kind = static_cast<int>(rng_() % 5);
    std::vector<uint32_t> replacement;  // the units in the leaf's place afterwards
    auto [present, made] = tree_.update_leaf(leaf, [&](Elem& e) {
      LeafUpdateResult<Elem> r;
      r.changed = kind != 0;
      if (kind == 0) {  // untouched
        add_units(replacement, e);
      } else if (kind == 1) {  // emptied
        U::update(e, true);
      } else if (kind == 2) {  // emptied, new elements in its place
        U::update(e, true);
        r.first = fresh();
        add_units(replacement, *r.first);
        if (rng_() % 2 == 0) {
          r.second = fresh();
          add_units(replacement, *r.second);
        }
      } else if (len < 2) {
        // A single unit cannot be cut, so the element stays as it is although the result reports a
        // change.
        add_units(replacement, e);
      } else {  // cut in two or three, the later parts handed back
        // The cut point lies from 1 to len - 1, so neither part is empty: for 5 units it is 1 to
        // 4. The front stays in e and the rest is returned.
        Elem rest = B::split(e, 1 + rng_() % (len - 1));
        add_units(replacement, e);
        size_t rl = B::rle_len(rest);
        if (kind == 4 && rl > 1) {
          // This second cut leaves the middle part in `rest`, so the order is e, rest, third, the
          // same order in which first and second are handed back.
          Elem third = B::split(rest, 1 + rng_() % (rl - 1));
          add_units(replacement, rest);
          add_units(replacement, third);
          r.first = rest;
          r.second = third;
        } else {
          add_units(replacement, rest);
          r.first = rest;
        }
      }
      return r;
    });
    // The leaf goes away just when it was emptied with nothing to replace it. In kind 2 the first
    // new element takes over the emptied leaf.
    ASSERT_EQ(present, kind != 1) << "step " << step_;
    for (LeafIndex l : made) ASSERT_NE(tree_.get_elem(l), nullptr);
    // The whole old span is replaced in every case. For an untouched leaf the replacement holds
    // the same units.
    model_.erase(model_.begin() + start, model_.begin() + start + len);
    model_.insert(model_.begin() + start, replacement.begin(), replacement.end());
  }

  void remove_leaf() {
    if (model_.empty()) return;
    LeafIndex leaf = at(rng_() % model_.size())->cursor.leaf;
    size_t start = start_of(leaf);
    // start_of() has to come before this, as it needs the leaf to be in the tree.
    std::optional<Elem> e = tree_.remove_leaf(leaf);
    ASSERT_TRUE(e.has_value());
    model_.erase(model_.begin() + start, model_.begin() + start + B::rle_len(*e));
    ASSERT_FALSE(tree_.remove_leaf(leaf).has_value());  // the handle is dead now
  }

  void range_update() {
    if (model_.empty()) return;
    size_t a = rand_pos(model_.size());
    size_t b = rand_pos(model_.size());
    if (a > b) std::swap(a, b);
    bool erase = rng_() % 3 == 0;
    // Both ends may fall inside an element, and just the units from a up to b may change. With a
    // equal to b nothing may change.
    tree_.update_between_cursors(at(a)->cursor, at(b)->cursor, [&](Elem& e) { return U::update(e, erase); });
    U::update_units(model_, a, b, erase);
  }

  void batch_update() {
    if (model_.empty()) return;
    std::vector<LeafRangeUpdate<int>> updates;
    struct Span {
      size_t from, to;
    };
    std::vector<Span> spans;
    // Counts down to 0 inclusive, so there are one to four attempts, some of which may be dropped
    // below.
    for (int i = static_cast<int>(rng_() % 4); i >= 0; --i) {
      BTreeCursor c = at(rng_() % model_.size())->cursor;
      size_t len = B::rle_len(*tree_.get_elem(c.leaf));
      size_t s = rng_() % (len + 1);
      // Gives an end from s to len: with len 5 and s 2 it is 2 to 5. An end equal to s is an empty
      // range and is dropped below.
      size_t e = s + rng_() % (len - s + 1);
      if (rng_() % 3 == 0) {
        s = 0;
        e = len;
      }
      size_t base = start_of(c.leaf);
      bool overlaps = false;
      // Both spans are half-open, so touching ones do not overlap: [3, 5) and [5, 8) fail the
      // second test, since 5 < 5 is false.
      for (const Span& sp : spans) overlaps = overlaps || (base + s < sp.to && sp.from < base + e);
      if (overlaps || s == e) continue;  // each unit is changed at most once here
      updates.push_back(LeafRangeUpdate<int>{c.leaf, s, e, 0});
      spans.push_back(Span{base + s, base + e});
    }
    if (updates.empty()) return;
    tree_.update_leaves_batch(updates, [](Elem& e, int) { U::update(e, false); });
    // The positions noted earlier still hold, because an update without erasing changes no
    // lengths.
    for (const Span& sp : spans) U::update_units(model_, sp.from, sp.to, false);
  }

  void drain() {
    // On an empty tree both ends stay unset and a and b stay 0, so the drain must yield nothing.
    std::optional<BTreeQueryResult> qa;
    std::optional<BTreeQueryResult> qb;
    size_t a = 0;
    size_t b = 0;
    if (!model_.empty()) {
      a = rand_pos(model_.size());
      b = rand_pos(model_.size());
      if (a > b) std::swap(a, b);
      if (rng_() % 5 == 0) a = 0;
      if (rng_() % 5 == 0) b = model_.size();
      qa = at(a);
      qb = at(b);
    }
    std::vector<uint32_t> got;
    bool take_all = rng_() % 3 != 0;
    {
      // The inner scope destroys the Drain before anything is compared. The whole range must be
      // gone by then, even if next() was called just a few times or not at all.
      Drain<B> d = tree_.drain(qa, qb);
      size_t limit = take_all ? SIZE_MAX : rng_() % 4;
      for (size_t i = 0; i < limit; ++i) {
        std::optional<Elem> e = d.next();
        if (!e.has_value()) break;
        add_units(got, *e);
      }
    }
    std::vector<uint32_t> expect(model_.begin() + a, model_.begin() + b);
    if (take_all) {
      ASSERT_EQ(got, expect);
    } else {
      // A drain given up early must have yielded a prefix of the range. The min keeps the end
      // iterator inside `expect`, and since this form of std::equal compares lengths too, yielding
      // too many units fails.
      ASSERT_TRUE(
          std::equal(got.begin(), got.end(), expect.begin(), expect.begin() + std::min(got.size(), expect.size())));
    }
    model_.erase(model_.begin() + a, model_.begin() + b);
  }

  // Frees a random subtree below the root and unlinks it, as draining does.
  void purge() {
    NodeIndex n = tree_.root();
    const InternalNode<B>* node = tree_.get_internal(n.arena_index());
    // Purging needs an internal node below the root, so an empty tree or a root directly over
    // leaves is skipped.
    if (node->children.empty() || node->children[0].index.is_leaf()) return;
    // Goes down at least once, so n is not the root and has a parent to be unlinked from.
    do {
      n = node->children[rng_() % node->children.size()].index;
      node = tree_.get_internal(n.arena_index());
    } while (node->children[0].index.is_internal() && rng_() % 2 == 0);
    NodeIndex first = n;
    while (first.is_internal()) first = tree_.get_internal(first.arena_index())->children[0].index;
    size_t start = start_of(LeafIndex::from_node(first));
    // Parent, slot and length are read while the node exists, because purge_subtree() frees it.
    ArenaIndex parent = node->parent->unwrap_internal();
    size_t slot = node->parent_slot;
    size_t len = B::cache_len(tree_.get_internal(parent)->children[slot].cache);
    tree_.purge_subtree(n);
    InternalNode<B>* p = tree_.get_internal_mut(parent);
    // The parent still lists the freed child until this line. Later siblings then move down one
    // slot, so their stored slots are reset from here on, and the caches above are recomputed
    // before the shape is repaired.
    p->remove_children(slot, slot + 1);
    tree_.reset_parent_slots(NodeIndex::internal(parent), slot);
    tree_.recursive_update_cache(NodeIndex::internal(parent), true, std::nullopt);
    if (p->children.empty()) {
      tree_.remove_node_upward(parent);
    } else if (p->children.size() < kMinChildren) {
      // Repairing one node may leave another to repair, which the call returns, so this goes on
      // until it returns nothing.
      std::optional<NodeIndex> next = NodeIndex::internal(parent);
      while (next.has_value()) next = tree_.fix_underfull_node(*next);
    }
    model_.erase(model_.begin() + start, model_.begin() + start + len);
  }

  // Continues on a bulk-built tree or on a clone of the current one.
  void rebuild() {
    // Both ways keep the units, so the model is unchanged. The following steps then edit a tree
    // that was not built by single operations.
    if (rng_() % 2 == 0) {
      tree_ = BTree<B>::from_elements(elems_of(tree_));
    } else {
      BTree<B> copy = tree_.clone();
      tree_ = std::move(copy);
    }
  }

  void verify() {
    tree_.check();
    std::vector<uint32_t> units;
    for (const Elem& e : tree_.iter()) add_units(units, e);
    ASSERT_EQ(units, model_) << "step " << step_;
    // Each item names the leaf its element lives in, every leaf once.
    size_t walked = 0;
    auto it = tree_.iter();
    while (auto item = it.next()) {
      ASSERT_EQ(tree_.get_elem(item->leaf), item->elem) << "step " << step_;
      ++walked;
    }
    ASSERT_EQ(walked, tree_.leaf_count()) << "step " << step_;
    // Computed from the flat units, not from the nodes, so a stale cache along some path to the
    // root shows up here.
    ASSERT_EQ(tree_.root_cache(), U::cache(model_)) << "step " << step_;
    Reachable r = reachable_nodes(tree_);
    // Compares the nodes found by walking from the root with the number the tree counts as its
    // own. A node that was unlinked but not freed makes the second larger.
    ASSERT_EQ(r.internal, tree_.internal_node_count()) << "leaked internal nodes, step " << step_;
    ASSERT_EQ(r.leaves, tree_.leaf_count()) << "leaked leaves, step " << step_;
    ASSERT_LT(r.max_children, kMaxChildren) << "a full node was left, step " << step_;
    // Kept for the check at the end of run(), as the tree may have shrunk again by then.
    max_height_ = std::max(max_height_, height(tree_));
  }

  std::mt19937_64 rng_;
  BTree<B> tree_;
  std::vector<uint32_t> model_;
  uint32_t next_id_ = 1;
  size_t target_ = 400;
  // A member and not a local of run(), so that assertion messages in the operations can name the
  // step.
  size_t step_ = 0;
  size_t max_height_ = 0;
};

template <typename B>
void run_seeds() {
  size_t steps = env_or("KELP_BTREE_MODEL_STEPS", 1000);
  size_t seeds = env_or("KELP_BTREE_MODEL_SEEDS", 3);
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The product wraps at 64 bits, and because the factor is odd, different seeds stay different.
    // The trace above shows the small seed number.
    Harness<B> h(seed * 0x9E3779B97F4A7C15ull);
    h.run(steps);
    // Stops at the first seed with a fatal failure, so its messages are not buried under those of
    // later seeds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The three element types run as separate tests, so a failure in one does not keep the others from
// running.
TEST(BTreeModelTest, CountingElements) { run_seeds<CountElem>(); }
TEST(BTreeModelTest, RunMergingElements) { run_seeds<RunElem>(); }
TEST(BTreeModelTest, KeyedElementsWithoutCacheDiffs) { run_seeds<KeyElem>(); }

}  // namespace
}  // namespace kelp
