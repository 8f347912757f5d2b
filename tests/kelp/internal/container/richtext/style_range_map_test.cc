#include "kelp/internal/container/richtext/style_range_map.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

StyleOpRef op(Lamport l, std::string key = "bold") {
  return std::make_shared<const StyleOp>(
      StyleOp{l, 1, static_cast<Counter>(l), InternalString(key), KelpValue::from_bool(true), TextStyleInfoFlag{0x84}});
}

// Keys covering each of the first n entities, as "b" / "-" per entity.
std::string picture(const StyleRangeMap& m, uint64_t n, const std::string& key = "bold") {
  std::string out(n, '-');
  for (const StyledRange& r : m.styled_runs()) {
    if (!r.styles->contains_key(key)) continue;
    for (uint64_t i = r.start; i < std::min(r.end, n); ++i) out[i] = 'b';
  }
  return out;
}

TEST(StyleRangeMapTest, UnstyledMapChangesNothing) {
  StyleRangeMap m;
  EXPECT_TRUE(m.insert_entities(3, 2).empty());
  m.remove_entities(0, 2);
  EXPECT_TRUE(m.styles_for_new_text(4).empty());
  EXPECT_EQ(m.styles_of_range(0, 2), nullptr);
  EXPECT_FALSE(m.range_has_key(0, 9, "bold"));
  EXPECT_TRUE(m.styled_runs().empty());
}

TEST(StyleRangeMapTest, InsertionsInheritByPlace) {
  StyleOpRef bold = op(1);
  struct Case {
    const char* name;
    uint64_t styled_from;
    uint64_t pos;
    bool inherits;
    const char* after;
  };
  const Case cases[] = {
      {"at 0, even before a styled start", 0, 0, false, "--bbbbb----"},
      {"inside", 1, 3, true, "-bbbbbb----"},
      {"on the end boundary", 1, 5, false, "-bbbb------"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StyleRangeMap m;
    m.add_style(k.styled_from, 5, bold);
    const Styles& got = m.insert_entities(k.pos, 2);
    EXPECT_EQ(got.contains_key("bold"), k.inherits);
    EXPECT_EQ(picture(m, 11), k.after);
  }
  // On a boundary between two elements styled by the same operation (a
  // second style splits the run): the shared operation stays.
  StyleRangeMap m;
  m.add_style(0, 6, bold);
  m.add_style(3, 6, op(2, "italic"));
  EXPECT_TRUE(m.insert_entities(3, 1).contains_key("bold"));
  EXPECT_EQ(picture(m, 8), "bbbbbbb-");
}

TEST(StyleRangeMapTest, StylesForNewText) {
  StyleRangeMap m;
  m.add_style(2, 5, op(1));
  EXPECT_TRUE(m.styles_for_new_text(0).empty());
  EXPECT_TRUE(m.styles_for_new_text(5).empty());  // end of the range, plain text after
  EXPECT_TRUE(m.styles_for_new_text(2).empty());  // start of the range
  StyleMeta inside = m.styles_for_new_text(3);
  ASSERT_NE(inside.find("bold"), nullptr);
  EXPECT_EQ(inside.find("bold")->lamport, 1u);
}

TEST(StyleRangeMapTest, RangeQueries) {
  StyleRangeMap m;
  m.add_style(2, 5, op(1));
  EXPECT_FALSE(m.range_has_key(3, 3, "bold"));
  EXPECT_FALSE(m.range_has_key(0, 2, "bold"));
  EXPECT_TRUE(m.range_has_key(0, 3, "bold"));
  EXPECT_TRUE(m.range_has_key(4, 9, "bold"));
  EXPECT_FALSE(m.range_has_key(5, 9, "bold"));
  EXPECT_NE(m.styles_of_range(2, 5), nullptr);
  EXPECT_EQ(m.styles_of_range(1, 3), nullptr);
  std::vector<StyledRange> els = m.elements_in_range(1, 6);
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[0].start, 1u);
  EXPECT_EQ(els[1].start, 2u);
  EXPECT_EQ(els[1].end, 5u);
  EXPECT_EQ(els[2].end, 6u);
}

TEST(StyleRangeMapTest, Removals) {
  StyleRangeMap m;
  m.add_style(2, 6, op(1));
  m.remove_entities(3, 4);  // inside one element
  EXPECT_EQ(picture(m, 8), "--bbb---");
  m.remove_entities(1, 3);  // across elements
  EXPECT_EQ(picture(m, 8), "-bb-----");
}

TEST(StyleRangeMapTest, RemoveStyleBackward) {
  StyleRangeMap m;
  StyleOpRef bold = op(1);
  m.add_style(2, 7, bold);
  m.add_style(4, 7, op(2, "italic"));
  // Removed from both elements of the run back to its start.
  EXPECT_EQ(m.remove_style_backward(*bold, 6), 2u);
  EXPECT_EQ(picture(m, 8), "--------");
  EXPECT_EQ(picture(m, 8, "italic"), "----bbb-");
  // An operation the map does not hold: nothing before pos is restyled.
  EXPECT_EQ(m.remove_style_backward(*op(9), 6), 7u);
}

}  // namespace
}  // namespace kelp
