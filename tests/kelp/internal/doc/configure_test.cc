#include "kelp/internal/doc/configure.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace kelp {
namespace {

ContainerID root(const char* name) { return ContainerID::new_root(InternalString(name), ContainerType::Map); }

TEST(Configure, Defaults) {
  Configure c;
  EXPECT_FALSE(c.record_timestamp());
  EXPECT_EQ(c.merge_interval(), 1000);
  EXPECT_FALSE(c.editable_detached_mode());
  EXPECT_FALSE(c.hide_empty_root_containers());
  EXPECT_FALSE(c.is_deleted_root(root("tasks")));
  // The text styles: bold, italic and underline expand after; link,
  // highlight, comment and code neither way; other keys have none.
  const StyleConfigMap styles = c.text_styles();
  struct Style {
    const char* key;
    std::optional<ExpandType> expand;
  };
  const Style want[] = {{"bold", ExpandType::After}, {"italic", ExpandType::After},   {"underline", ExpandType::After},
                        {"link", ExpandType::None},  {"highlight", ExpandType::None}, {"comment", ExpandType::None},
                        {"code", ExpandType::None},  {"strike", std::nullopt}};
  for (const Style& s : want) {
    std::optional<StyleConfig> got = styles.config_of(InternalString(s.key));
    EXPECT_EQ(got.has_value(), s.expand.has_value()) << s.key;
    if (got && s.expand) EXPECT_EQ(got->expand, *s.expand) << s.key;
  }
}

// A default text style configures every key the table does not name.
TEST(Configure, DefaultTextStyle) {
  Configure c;
  c.set_default_text_style(StyleConfig{ExpandType::Both});
  EXPECT_EQ(c.text_styles().config_of(InternalString("strike")), StyleConfig{ExpandType::Both});
  EXPECT_EQ(c.text_styles().config_of(InternalString("link")), StyleConfig{ExpandType::None});
  c.set_default_text_style(std::nullopt);
  EXPECT_FALSE(c.text_styles().config_of(InternalString("strike")).has_value());
}

// A copy shares every cell with its source; a fork shares none.
TEST(Configure, CopySharesForkSeparates) {
  Configure src;
  Configure copy = src;
  Configure fork = src.fork();
  src.set_record_timestamp(true);
  src.set_merge_interval(7);
  src.set_editable_detached_mode(true);
  src.set_hide_empty_root_containers(true);
  src.add_deleted_root(root("a"));
  src.set_default_text_style(StyleConfig{ExpandType::Before});
  for (const Configure* c : {&copy, &fork}) {
    bool shared = c == &copy;
    SCOPED_TRACE(shared ? "copy" : "fork");
    EXPECT_EQ(c->record_timestamp(), shared);
    EXPECT_EQ(c->merge_interval(), shared ? 7 : 1000);
    EXPECT_EQ(c->editable_detached_mode(), shared);
    EXPECT_EQ(c->hide_empty_root_containers(), shared);
    EXPECT_EQ(c->is_deleted_root(root("a")), shared);
    EXPECT_EQ(c->text_styles().config_of(InternalString("strike")).has_value(), shared);
  }
  // A fork takes the values current at the time, and later edits of the
  // fork stay in the fork.
  Configure fork2 = src.fork();
  EXPECT_TRUE(fork2.record_timestamp());
  EXPECT_TRUE(fork2.is_deleted_root(root("a")));
  fork2.set_merge_interval(1);
  fork2.add_deleted_root(root("b"));
  EXPECT_EQ(fork2.text_styles().config_of(InternalString("strike")), StyleConfig{ExpandType::Before});
  fork2.set_default_text_style(std::nullopt);
  EXPECT_TRUE(src.text_styles().config_of(InternalString("strike")).has_value());
  EXPECT_EQ(src.merge_interval(), 7);
  EXPECT_FALSE(src.is_deleted_root(root("b")));
  EXPECT_EQ(copy.merge_interval_cell(), src.merge_interval_cell());
}

// What the op log and the state read is the document's own cells.
TEST(Configure, EngineSettingsShareCells) {
  Configure c;
  OpLogSettings log = c.oplog_settings();
  StateConfig state = c.state_config();
  c.set_record_timestamp(true);
  c.set_merge_interval(5);
  c.set_editable_detached_mode(true);
  c.set_hide_empty_root_containers(true);
  c.add_deleted_root(root("x"));
  EXPECT_TRUE(log.record_timestamp->load());
  EXPECT_EQ(log.merge_interval_in_s->load(), 5);
  EXPECT_TRUE(log.editable_detached_mode->load());
  EXPECT_TRUE(state.hide_empty_root_containers->load());
  EXPECT_EQ(state.deleted_root_containers->ids.count(root("x")), 1u);
  EXPECT_EQ(state.text_style_config, c.text_style_config());
}

TEST(DefaultRandom, DrawsDistinctPeers) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 16; i++) seen.insert(DefaultRandom::next_u64());
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace kelp
