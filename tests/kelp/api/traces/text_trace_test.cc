// Recorded editing sessions replayed through the public text handle: each
// sequential trace, one transaction per trace transaction, must end with
// its end content, also after an export and reload; the concurrent trace,
// replayed by its agents each on the merge of its transaction's parents,
// must end with it on every agent.
#include <cctype>
#include <cstdint>
#include <map>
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
  ASSERT_TRUE(other.import(*updates).ok());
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

// Each agent edits its own document. Before a transaction it takes, from
// the documents that wrote them, exactly the ops its parents hold that it
// lacks; an agent whose next transaction leaves out something it saw starts
// over in a new document, as a new peer, from its parents.
TEST(ConcurrentTraceTest, EveryAgentEndsWithTheEndContent) {
  std::optional<bench::Trace> trace = trace_or_skip(bench::kConcurrentTrace);
  if (!trace) GTEST_SKIP() << "the trace cannot be read";
  std::vector<KelpDoc> docs;         // the agents' documents, and those given up
  std::vector<size_t> doc_of_agent;  // into `docs`
  std::map<PeerID, size_t> author;   // into `docs`
  auto new_doc = [&]() -> size_t {
    docs.push_back(KelpDoc::new_public());
    PeerID peer = docs.size();
    EXPECT_TRUE(docs.back().set_peer_id(peer).ok());
    author[peer] = docs.size() - 1;
    return docs.size() - 1;
  };
  for (uint32_t a = 0; a < trace->num_agents; ++a) doc_of_agent.push_back(new_doc());
  std::vector<VersionVector> after;  // per transaction, its version
  after.reserve(trace->txns.size());
  for (size_t i = 0; i < trace->txns.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "transaction " << i);
    VersionVector want;
    for (uint32_t p : trace->parents[i]) want.merge(after[p]);
    size_t& at = doc_of_agent[trace->agents[i]];
    if (!want.includes_vv(docs[at].oplog_vv())) at = new_doc();
    KelpDoc& doc = docs[at];
    std::vector<IdSpan> missing;
    want.sub_spans(doc.oplog_vv(), missing);
    for (const IdSpan& span : missing) {
      auto bytes = docs[author.at(span.peer)].export_public(ExportMode::updates_in_range({span}));
      ASSERT_TRUE(bytes.ok());
      ASSERT_TRUE(doc.import(*bytes).ok());
    }
    ASSERT_EQ(doc.oplog_vv(), want);
    apply_patches(doc.get_text("text"), trace->txns[i]);
    if (::testing::Test::HasFatalFailure()) return;
    doc.commit();
    after.push_back(doc.oplog_vv());
  }
  const std::string end = bench::utf8(trace->end);
  for (size_t a : doc_of_agent) {
    for (const KelpDoc& other : docs) ASSERT_TRUE(docs[a].import_from_doc(other).ok());
    EXPECT_EQ(docs[a].get_text("text").to_string(), end);
  }
}

}  // namespace
}  // namespace kelp
