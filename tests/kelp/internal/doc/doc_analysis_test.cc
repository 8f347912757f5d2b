// The document size analysis.
#include <gtest/gtest.h>

#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/doc/doc_analysis.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp {
namespace {

using testing::doc_with_peer;
using testing::export_ok;

// Two commits at times 100 and 250 give the root and its deleted child different edit times, and
// the same figures must come from the live document and from one loaded from its snapshot.
TEST(DocAnalysisTest, CountsOpsEditTimesAndDroppedContainers) {
  KelpDocImpl doc = doc_with_peer(7);
  // A copied Configure shares its cells with the source, so setting the interval here also changes
  // the document's own.
  Configure settings = doc.config();
  settings.set_merge_interval(0);  // two changes, not one
  MapHandler tasks = doc.get_map("tasks");
  auto gone = tasks.insert_container("gone", MapHandler::new_detached());
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(gone->insert("a", KelpValue::from_i64(1)).ok());
  ASSERT_TRUE(gone->insert("b", KelpValue::from_i64(2)).ok());
  doc.set_next_commit_timestamp(100);
  doc.commit();
  // The child's two inserts stay in the history after this deletion, so it is still analysed, as
  // dropped, with its last edit at 100.
  ASSERT_TRUE(tasks.delete_("gone").ok());
  // The 2000-character text alone carries the root past the 1023 bytes checked below.
  ASSERT_TRUE(tasks.insert("big", KelpValue::from_text(std::string(2000, 'x'))).ok());
  doc.set_next_commit_timestamp(250);
  doc.commit();
  // A root whose state a snapshot carries; the analysis of a loaded
  // document reads the blocks still encoded.
  auto loaded = KelpDocImpl::from_snapshot_public(export_ok(doc, ExportMode::snapshot()));
  ASSERT_TRUE(loaded.ok());
  for (KelpDocImpl* d : {&doc, &*loaded}) {
    auto a = d->analyze();
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    const ContainerAnalysisInfo& root =
        a->containers.at(ContainerID::new_root(InternalString("tasks"), ContainerType::Map));
    EXPECT_EQ(root.ops_num, 3u);  // insert of "gone", its deletion, "big"
    // Both commits touch the root, at 100 and 250, and the later time counts.
    EXPECT_EQ(root.last_edit_time, 250);
    EXPECT_EQ(root.depth, 1u);
    EXPECT_FALSE(root.dropped);
    EXPECT_GT(root.size, 1023u);
    const ContainerAnalysisInfo& child = a->containers.at(gone->id());
    EXPECT_TRUE(child.dropped);
    EXPECT_EQ(child.ops_num, 2u);
    EXPECT_EQ(child.last_edit_time, 100);
    EXPECT_EQ(child.depth, 2u);
    EXPECT_EQ(a->dropped_count(), 1u);
    EXPECT_EQ(a->large_container_count(), 1u);
    EXPECT_EQ(a->tiny_container_count(), 1u);
  }
}

TEST(DocAnalysisTest, ARootWithoutOpsCountsNone) {
  KelpDocImpl doc = doc_with_peer(7);
  doc.get_map("empty");  // registered, never written
  ASSERT_TRUE(doc.get_map("m").insert("k", KelpValue::from_i64(1)).ok());
  doc.commit();
  {
    // Puts the unwritten root into the state, so the analysis has an entry for it and the lookup
    // by `at` below does not throw.
    auto s = doc.with_state([&](DocState& state) {
      return state.store().ensure_container(ContainerID::new_root(InternalString("empty"), ContainerType::Map));
    });
    ASSERT_TRUE(s.ok());
  }
  auto a = doc.analyze();
  ASSERT_TRUE(a.ok());
  const ContainerAnalysisInfo& empty =
      a->containers.at(ContainerID::new_root(InternalString("empty"), ContainerType::Map));
  // With no op to take a time from, the last edit time stays 0.
  EXPECT_EQ(empty.ops_num, 0u);
  EXPECT_EQ(empty.last_edit_time, 0);
}

}  // namespace
}  // namespace kelp
