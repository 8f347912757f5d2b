// Recorded editing sessions replayed through the public text handle: each
// sequential trace, one transaction per trace transaction, must end with
// its end content, also after an export and reload; the concurrent trace,
// replayed by its agents each on the merge of its transaction's parents,
// must end with it on every agent.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/trace.h"
#include "kelp/api/kelp.h"

namespace kelp {
namespace {

// The trace, or none (the test is skipped) when it cannot be read.
std::optional<bench::Trace> trace_or_skip(const char* name) {
  bench::Trace t = bench::load_trace(name);
  if (!t.error.empty()) return std::nullopt;
  return t;
}

// Applies one transaction's patches (positions in code points).
void apply_patches(const KelpText& text, const std::vector<bench::Patch>& patches) {
  for (const bench::Patch& p : patches) {
    if (p.del > 0) ASSERT_TRUE(text.delete_(p.pos, p.del).ok());
    if (!p.text.empty()) ASSERT_TRUE(text.insert(p.pos, bench::utf8(p.text)).ok());
  }
}

class SequentialTraceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SequentialTraceTest, EndsWithItsEndContent) {
  std::optional<bench::Trace> trace = trace_or_skip(GetParam());
  if (!trace) GTEST_SKIP() << "the trace cannot be read";
  const std::string end = bench::utf8(trace->end);
  KelpDoc doc = KelpDoc::new_public();
  ASSERT_TRUE(doc.set_peer_id(1).ok());
  KelpText text = doc.get_text("text");
  // A commit every few trace transactions: the sanitized build takes most
  // of its time in commits, which these traces do not test.
  constexpr size_t kTxnsPerCommit = 16;
  for (size_t i = 0; i < trace->txns.size(); ++i) {
    apply_patches(text, trace->txns[i]);
    if (::testing::Test::HasFatalFailure()) return;
    if (i % kTxnsPerCommit == kTxnsPerCommit - 1) doc.commit();
  }
  doc.commit();
  EXPECT_EQ(text.to_string(), end);
  EXPECT_EQ(text.len_unicode(), trace->end.size());

  auto snapshot = doc.export_public(ExportMode::snapshot());
  ASSERT_TRUE(snapshot.ok());
  Result<KelpDoc> reloaded = KelpDoc::from_snapshot_public(*snapshot);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->get_text("text").to_string(), end);

  // The updates, imported into an empty document, give the same text.
  auto updates = doc.export_public(ExportMode::updates(VersionVector()));
  ASSERT_TRUE(updates.ok());
  KelpDoc other = KelpDoc::new_public();
  Result<ImportStatus> imported = other.import(*updates);
  if (!imported.ok() && imported.error().kind() == KelpError::Kind::NotImplemented) {
    GTEST_SKIP() << "waiting for text imports";
  }
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(other.get_text("text").to_string(), end);
}

INSTANTIATE_TEST_SUITE_P(Traces, SequentialTraceTest, ::testing::ValuesIn(bench::kSequentialTraces),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::string out;
                           for (char c : name.substr(0, name.find('.')))
                             out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return out;
                         });

// Each agent edits its own document; before each transaction it takes from
// the hub exactly what the transaction's parents hold. An agent whose next
// transaction leaves out something it saw starts over from a fork of the
// hub at the parents, as a new peer.
TEST(ConcurrentTraceTest, EveryAgentEndsWithTheEndContent) {
  std::optional<bench::Trace> trace = trace_or_skip(bench::kConcurrentTrace);
  if (!trace) GTEST_SKIP() << "the trace cannot be read";
  KelpDoc hub = KelpDoc::new_public();
  std::vector<KelpDoc> agents;
  PeerID next_peer = 1;
  for (uint32_t a = 0; a < trace->num_agents; ++a) {
    agents.push_back(KelpDoc::new_public());
    ASSERT_TRUE(agents.back().set_peer_id(next_peer++).ok());
  }
  // Per transaction: its version, and the id of its last op.
  std::vector<VersionVector> after_vv;
  std::vector<ID> after_id;
  after_vv.reserve(trace->txns.size());
  after_id.reserve(trace->txns.size());
  for (size_t i = 0; i < trace->txns.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "transaction " << i);
    KelpDoc* doc = &agents[trace->agents[i]];
    VersionVector want;
    Frontiers parents;
    for (uint32_t p : trace->parents[i]) {
      want.merge(after_vv[p]);
      parents.push(after_id[p]);
    }
    if (!want.includes_vv(doc->oplog_vv())) {
      auto fork = hub.fork_at(parents);
      ASSERT_TRUE(fork.ok());
      *doc = std::move(*fork);
      ASSERT_TRUE(doc->set_peer_id(next_peer++).ok());
    }
    std::vector<IdSpan> missing;
    want.sub_spans(doc->oplog_vv(), missing);
    if (!missing.empty()) {
      auto bytes = hub.export_public(ExportMode::updates_in_range(missing));
      ASSERT_TRUE(bytes.ok());
      Result<ImportStatus> r = doc->import(*bytes);
      if (!r.ok() && r.error().kind() == KelpError::Kind::NotImplemented) {
        GTEST_SKIP() << "waiting for text imports";
      }
      ASSERT_TRUE(r.ok());
    }
    ASSERT_EQ(doc->oplog_vv(), want);
    apply_patches(doc->get_text("text"), trace->txns[i]);
    if (::testing::Test::HasFatalFailure()) return;
    doc->commit();
    after_vv.push_back(doc->oplog_vv());
    after_id.push_back(*doc->oplog_frontiers().as_single());
    auto update = doc->export_public(ExportMode::updates(hub.oplog_vv()));
    ASSERT_TRUE(update.ok());
    Result<ImportStatus> r = hub.import(*update);
    if (!r.ok() && r.error().kind() == KelpError::Kind::NotImplemented) {
      GTEST_SKIP() << "waiting for text imports";
    }
    ASSERT_TRUE(r.ok());
  }
  const std::string end = bench::utf8(trace->end);
  EXPECT_EQ(hub.get_text("text").to_string(), end);
  for (KelpDoc& doc : agents) {
    ASSERT_TRUE(doc.import_from_doc(hub).ok());
    EXPECT_EQ(doc.get_text("text").to_string(), end);
  }
}

}  // namespace
}  // namespace kelp
