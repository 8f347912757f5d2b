/*
 * Keeps style elements in step with a text's edits and answers which styles hold at a position or
 * over a range. Calls turn an entity index into a leaf through find, then read that leaf or walk
 * to its neighbours, rebuilding positions from element lengths. Once a style exists, insertions
 * and removals of text must be reported here too, or later indices would land on the wrong
 * elements.
 */
#include "kelp/internal/container/richtext/style_range_map.h"

#include <algorithm>

namespace kelp {

namespace {

using StyleFinder = LenFinder<StyleElems>;

// Allocated once and never freed, so references returned by insert_entities stay valid even during
// static destruction.
const Styles& empty_styles() {
  static const Styles* const kEmpty = new Styles();
  return *kEmpty;
}

}  // namespace

std::string StyleElems::elem_debug(const StyleElem& e) {
  std::string keys;
  for (const Styles::Entry& s : e.styles.entries()) keys += (keys.empty() ? "" : ", ") + s.first.to_string();
  return "Elem { styles: [" + keys + "], len: " + std::to_string(e.len) + " }";
}

StyleRangeMap::StyleRangeMap() { tree_.push(StyleElem{Styles(), kInitialLen}); }

StyleRangeMap StyleRangeMap::clone() const {
  StyleRangeMap m;
  m.tree_ = tree_.clone();
  // The flag must travel with the tree: without it the copy's lookups would return early and miss
  // its styles.
  m.ever_styled_ = ever_styled_;
  return m;
}

// An index that resolves to no element is fatal. Callers asking for pos - 1 first rule out 0,
// where the unsigned subtraction would wrap.
BTreeQueryResult StyleRangeMap::find(uint64_t pos) const {
  auto r = tree_.query<StyleFinder>(pos).first;
  if (!r) fatal("called `Option::unwrap()` on a `None` value");
  return *r;
}

void StyleRangeMap::add_style(uint64_t start, uint64_t end, const StyleOpRef& op,
                              const std::function<void(const Styles&, uint64_t)>& each) {
  auto r = tree_.range(start, end);
  if (!r) fatal("internal error: entered unreachable code");
  // Set before the empty-range return, so a call with start equal to end also ends the early
  // returns elsewhere.
  ever_styled_ = true;
  if (start >= end) return;
  tree_.update_between_cursors(r->first.cursor, r->second.cursor, [&](StyleElem& e) -> std::optional<int64_t> {
    e.styles.add(op);
    if (each) each(e.styles, static_cast<uint64_t>(e.len));
    return std::nullopt;
  });
}

const Styles& StyleRangeMap::insert_entities(uint64_t pos, uint64_t len) {
  if (!ever_styled_ || len == 0) return empty_styles();
  if (pos == 0) {
    tree_.prepend(StyleElem{Styles(), static_cast<int64_t>(len)});
    return empty_styles();
  }
  if (pos == static_cast<uint64_t>(tree_.root_cache())) {
    tree_.push(StyleElem{Styles(), static_cast<int64_t>(len)});
    return empty_styles();
  }
  // Entities pos - 1 and pos are the neighbours. If one leaf holds both, pos is inside an element,
  // which simply grows. Otherwise, with bold on the left and the same bold operation plus a link
  // on the right, the new element carries bold only.
  BTreeQueryResult right = find(pos);
  BTreeQueryResult left = find(pos - 1);
  if (left.cursor.leaf == right.cursor.leaf) {
    tree_.update_leaf(left.cursor.leaf, [&](StyleElem& e) {
      e.len += static_cast<int64_t>(len);
      return LeafUpdateResult<StyleElem>{true, std::nullopt, std::nullopt};
    });
    return tree_.get_elem(left.cursor.leaf)->styles;
  }
  Styles shared = tree_.get_elem(left.cursor.leaf)->styles;
  shared.intersect(tree_.get_elem(right.cursor.leaf)->styles);
  InsertResult ins = tree_.insert_at_cursor(right.cursor, StyleElem{std::move(shared), static_cast<int64_t>(len)});
  return tree_.get_elem(ins.cursor.leaf)->styles;
}

void StyleRangeMap::remove_entities(uint64_t start, uint64_t end) {
  if (!ever_styled_ || start >= end) return;
  BTreeQueryResult a = find(start);
  BTreeQueryResult b = find(end);
  if (a.cursor.leaf == b.cursor.leaf) {
    tree_.update_leaf(a.cursor.leaf, [&](StyleElem& e) {
      e.len -= static_cast<int64_t>(end - start);
      return LeafUpdateResult<StyleElem>{true, std::nullopt, std::nullopt};
    });
    return;
  }
  // The range reaches past one element here; the loop runs the drain to its end and discards what
  // it yields.
  Drain<StyleElems> d = tree_.drain(a, b);
  while (d.next()) {
  }
}

StyleMeta StyleRangeMap::styles_for_new_text(uint64_t pos) const {
  if (pos == 0 || !ever_styled_) return StyleMeta();
  BTreeCursor c = find(pos - 1).cursor;
  LeafIndex left = c.leaf;
  std::optional<BTreeCursor> next = tree_.cursor_next(c);
  const Styles& ls = tree_.get_elem(left)->styles;
  if (!next || next->leaf == left) return StyleMeta::from_styles(ls);
  Styles shared = ls;
  shared.intersect(tree_.get_elem(next->leaf)->styles);
  return StyleMeta::from_styles(shared);
}

// Null does not mean unstyled, as a range crossing elements gives it too: over [0,5) and [5,9),
// the range 2 to 5 returns the first element's styles, 2 to 6 returns null.
const Styles* StyleRangeMap::styles_of_range(uint64_t start, uint64_t end) const {
  if (!ever_styled_ || end <= start) return nullptr;
  LeafIndex a = find(end - 1).cursor.leaf;
  LeafIndex b = find(start).cursor.leaf;
  if (!(a == b)) return nullptr;
  return &tree_.get_elem(a)->styles;
}

bool StyleRangeMap::range_has_key(uint64_t start, uint64_t end, std::string_view key) const {
  if (start >= end || !ever_styled_) return false;
  BTreeCursor c = find(start).cursor;
  const StyleElem* e = tree_.get_elem(c.leaf);
  // The end of the first element: start 7 at offset 2 in an element of length 6 gives 11.
  uint64_t pos = start + (static_cast<uint64_t>(e->len) - c.offset);
  if (e->styles.contains_key(key)) return true;
  LeafIndex leaf = c.leaf;
  while (pos < end) {
    std::optional<BTreeCursor> n = tree_.next_leaf_start(leaf);
    if (!n) break;
    leaf = n->leaf;
    e = tree_.get_elem(leaf);
    if (e->styles.contains_key(key)) return true;
    pos += static_cast<uint64_t>(e->len);
  }
  return false;
}

uint64_t StyleRangeMap::remove_style_backward(const StyleOp& op, uint64_t pos) {
  BTreeCursor c = find(pos).cursor;
  LeafIndex leaf = c.leaf;
  uint64_t start = pos - c.offset;  // where the visited element starts
  // Where the run holding the operation starts; past pos when no element
  // holds it (an End anchor whose style was never recorded restyles
  // nothing).
  uint64_t run_start = pos + 1;
  for (;;) {
    // Styles can be edited in place because the tree sums only lengths. With the operation on
    // [3,8) and [8,10) and pos 9, run_start becomes 8, then 3.
    if (!tree_.get_elem_mut(leaf)->styles.remove(op)) break;
    run_start = start;
    std::optional<BTreeCursor> prev = tree_.prev_leaf_start(leaf);
    if (!prev) break;
    leaf = prev->leaf;
    start -= static_cast<uint64_t>(tree_.get_elem(leaf)->len);
  }
  return run_start;
}

uint64_t StyleRangeMap::remove_style_forward(const StyleOp& op, uint64_t pos) {
  BTreeCursor c = find(pos).cursor;
  LeafIndex leaf = c.leaf;
  // Holds the element's start until its length is added, so a run over [3,8) and [8,10) entered at
  // 3 returns the exclusive end 10.
  uint64_t end = pos - c.offset;  // where the visited element ends, once visited
  uint64_t run_end = pos;
  for (;;) {
    StyleElem* e = tree_.get_elem_mut(leaf);
    if (!e->styles.remove(op)) break;
    end += static_cast<uint64_t>(e->len);
    run_end = end;
    std::optional<BTreeCursor> next = tree_.next_leaf_start(leaf);
    if (!next) break;
    leaf = next->leaf;
  }
  return run_end;
}

std::vector<StyledRange> StyleRangeMap::styled_runs() const {
  std::vector<StyledRange> out;
  uint64_t pos = 0;
  for (const StyleElem& e : tree_.iter()) {
    uint64_t end = pos + static_cast<uint64_t>(e.len);
    // Unstyled elements are skipped but still advance pos; adjacent styled elements stay separate
    // entries.
    if (!e.styles.empty()) out.push_back(StyledRange{pos, end, &e.styles});
    pos = end;
  }
  return out;
}

std::vector<StyledRange> StyleRangeMap::elements_in_range(uint64_t start, uint64_t end) const {
  std::vector<StyledRange> out;
  if (start >= end) return out;
  BTreeCursor c = find(start).cursor;
  LeafIndex leaf = c.leaf;
  uint64_t pos = start - c.offset;
  for (;;) {
    const StyleElem* e = tree_.get_elem(leaf);
    uint64_t e_end = pos + static_cast<uint64_t>(e->len);
    // Unstyled elements are included. For 3 to 7 over [0,5) and [5,9) the entries are [3,5) and
    // [5,7).
    out.push_back(StyledRange{std::max(pos, start), std::min(e_end, end), &e->styles});
    if (e_end >= end) break;
    std::optional<BTreeCursor> n = tree_.next_leaf_start(leaf);
    if (!n) break;
    leaf = n->leaf;
    pos = e_end;
  }
  return out;
}

}  // namespace kelp
