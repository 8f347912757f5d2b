/*
 * Checks how text style operations are compared, how one winner is picked per style key, and how a
 * configured expand rule becomes the flag byte an operation carries. Operations are built by a
 * small helper and put into a set of styles, from which the winners and then plain attributes are
 * derived. The configuration tests go the other way, from a key and an expand type to a flag. Each
 * test builds its own objects, so the order in which they run does not matter.
 */
#include <gtest/gtest.h>

#include "kelp/internal/container/richtext/style_config.h"
#include "kelp/internal/container/richtext/style_op.h"
#include "kelp/internal/container/richtext/styles.h"

namespace kelp {
namespace {

// The Lamport value doubles as the counter, so two operations with the same l and p can differ
// only in key, value or info.
StyleOpRef op(Lamport l, PeerID p, std::string key, KelpValue v = KelpValue::from_bool(true), uint8_t info = 0x84) {
  return std::make_shared<const StyleOp>(
      StyleOp{l, p, static_cast<Counter>(l), InternalString(key), std::move(v), TextStyleInfoFlag{info}});
}

size_t hash_of(const StyleOp& o) {
  Hasher h;
  hash_style_op(o, h);
  return h.finish();
}

TEST(StyleOpTest, OrderEqualityAndHash) {
  // The order looks at Lamport and peer but not at the key, so two operations can compare as equal
  // in order and still be unequal under ==.
  EXPECT_EQ(StyleOp::cmp(*op(5, 9, "bold"), *op(5, 9, "link")), std::strong_ordering::equal);
  EXPECT_FALSE(*op(5, 9, "bold") == *op(5, 9, "link"));
  // Lamport is compared before peer: (5, 9) sorts below (6, 1) although its peer is larger. The
  // peer decides only when the Lamports tie, as in the next check.
  EXPECT_EQ(StyleOp::cmp(*op(5, 9, "a"), *op(6, 1, "a")), std::strong_ordering::less);
  EXPECT_EQ(StyleOp::cmp(*op(5, 1, "a"), *op(5, 2, "a")), std::strong_ordering::less);
  EXPECT_TRUE(*op(5, 9, "bold") == *op(5, 9, "bold"));
  EXPECT_EQ(hash_of(*op(5, 9, "bold")), hash_of(*op(5, 9, "bold")));
  EXPECT_FALSE(*op(5, 9, "bold", KelpValue::from_bool(true), 0x84) ==
               *op(5, 9, "bold", KelpValue::from_bool(true), 0x80));
  EXPECT_NE(hash_of(*op(5, 9, "bold", KelpValue::from_bool(true), 0x84)),
            hash_of(*op(5, 9, "bold", KelpValue::from_bool(true), 0x80)));
}

TEST(StyleOpTest, InfoFlagTable) {
  struct Row {
    uint8_t data;
    bool before, after;
  };
  // Bit 0x02 turns on expanding before and bit 0x04 expanding after; 0x86 holds both, and 0x80
  // without them expands on neither side.
  const Row rows[] = {
      {0x80, false, false}, {0x82, true, false}, {0x84, false, true}, {0x86, true, true}, {0x00, false, false}};
  for (const Row& r : rows) {
    TextStyleInfoFlag f{r.data};
    EXPECT_EQ(f.expand_before(), r.before) << int(r.data);
    EXPECT_EQ(f.expand_after(), r.after) << int(r.data);
  }
  EXPECT_EQ(TextStyleInfoFlag{0x86}.debug_string(),
            "TextStyleInfo { data: 134, expand_before: true, expand_after: true }");
}

TEST(StyleMetaTest, WinnerPerKey) {
  Styles s;
  EXPECT_TRUE(StyleMeta::from_styles(s).empty());
  s.add(op(3, 1, "link", KelpValue::from_text("a")));
  // The null value wins over "a" because 7 beats 3. It stays in the StyleMeta as the winner, but
  // to_attributes drops it, which leaves bold as the single attribute.
  s.add(op(7, 1, "link", KelpValue::null()));
  s.add(op(2, 1, "bold"));
  StyleMeta m = StyleMeta::from_styles(s);
  ASSERT_NE(m.find("link"), nullptr);
  EXPECT_EQ(m.find("link")->lamport, 7u);
  EXPECT_TRUE(m.find("link")->value.is_null());
  EXPECT_TRUE(s.winning_value_equals("bold", KelpValue::from_bool(true)));
  EXPECT_FALSE(s.winning_value_equals("link", KelpValue::from_text("a")));
  KelpValueMap attrs = m.to_attributes();
  EXPECT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs.count("bold"), 1u);
  // The last operation of a key removed: the key goes.
  s.remove(*op(2, 1, "bold"));
  // The operation passed to remove was freshly built, so it is matched by content and not by
  // pointer.
  EXPECT_FALSE(s.contains_key("bold"));
  EXPECT_FALSE(s.winning_value_equals("bold", KelpValue::from_bool(true)));
}

TEST(StyleConfigTest, ExpandRulesOfEachConfiguration) {
  StyleConfigMap d = StyleConfigMap::with_default_styles();
  struct Case {
    const char* key;
    bool unmark;
    std::optional<uint8_t> flag;
  };
  // A key with a colon is looked up by the part before it: "comment:42" uses comment and "bold:"
  // uses bold, while ":bold" has an empty prefix and finds nothing.
  const Case cases[] = {
      {"bold", false, 0x84},           {"italic", false, 0x84},    {"underline", false, 0x84},
      {"link", false, 0x80},           {"highlight", false, 0x80}, {"comment", false, 0x80},
      {"code", false, 0x80},           {"link", true, 0x86},       {"bold", true, 0x84},
      {"comment:42", false, 0x80},     {"bold:", false, 0x84},     {":bold", false, std::nullopt},
      {"strike", false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    std::optional<TextStyleInfoFlag> f = k.unmark ? d.flag_for_unmark(k.key) : d.flag_for_mark(k.key);
    ASSERT_EQ(f.has_value(), k.flag.has_value());
    if (f) {
      EXPECT_EQ(f->data, *k.flag);
    }
  }
  // Each expand type, marked and unmarked.
  const std::tuple<ExpandType, uint8_t, uint8_t> table[] = {{ExpandType::Before, 0x82, 0x82},
                                                            {ExpandType::After, 0x84, 0x84},
                                                            {ExpandType::Both, 0x86, 0x80},
                                                            {ExpandType::None, 0x80, 0x86}};
  // Before and After give the same flag for mark and unmark. Both and None swap theirs: marking
  // with Both gives 0x86 and unmarking 0x80.
  for (const auto& [t, mark, unmark] : table) {
    StyleConfigMap m;
    m.set_config("x", StyleConfig{t});
    EXPECT_EQ(m.flag_for_mark("x")->data, mark);
    EXPECT_EQ(m.flag_for_unmark("x")->data, unmark);
  }
  // The default serves keys without a configuration of their own, so strike, which had no flag
  // above, now gets the one for Both.
  d.set_default(StyleConfig{ExpandType::Both});
  EXPECT_EQ(d.flag_for_mark("strike")->data, 0x86);
  // config_of looks the whole key up.
  StyleConfigMap e = StyleConfigMap::with_default_styles();
  EXPECT_EQ(e.config_of("comment:42"), std::nullopt);
  EXPECT_EQ(e.config_of("comment"), StyleConfig{ExpandType::None});
}

TEST(StyleConfigDeathTest, KeyWithColonIsRefused) {
  StyleConfigMap m;
  EXPECT_DEATH(m.set_config("a:b", StyleConfig{}), "style key should not contain ':'");
}

}  // namespace
}  // namespace kelp
