// A text container inside a document: edits through the transaction, the
// document's value, checkouts, forks, and updates that stay refused at
// import.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelp/internal/container/richtext/text_chunk.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "tests/kelp/internal/doc/doc_test_util.h"
#include "tests/kelp/internal/text_event_replay.h"

namespace kelp {
namespace text_doc_test {

using testing::doc_with_peer;
using testing::export_ok;
using testing::map_set;

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);

// Text edits in entity positions (characters and style anchors count one
// each), each in the open transaction.
struct Writer {
  KelpDocImpl& doc;
  ContainerIdx idx = doc.arena().register_container(kText);

  Result<void> insert(uint32_t pos, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(unicode_len_of(text));
    return doc.with_txn([&](Transaction& t) {
      return t.apply_local_op(idx, RawOpContent(ListOp(ListOp::Insert{ListSlice::raw_str(text), pos})),
                              EventHint{EventHint::InsertText{pos, n, n, {}}}, doc);
    });
  }
  Result<void> erase(uint32_t pos, uint32_t len, ID first) {
    DeleteSpanWithId span{first, DeleteSpan{pos, len}};
    return doc.with_txn([&](Transaction& t) {
      return t.apply_local_op(idx, RawOpContent(ListOp(span)), EventHint{EventHint::DeleteText{span.span, len}}, doc);
    });
  }
  Result<void> mark(uint32_t start, uint32_t end, const std::string& key) {
    InternalString k(key);
    uint8_t info = StyleConfigMap::with_default_styles().get_expand_for_key(k, false)->data;
    return doc.with_txn([&](Transaction& t) -> Result<void> {
      KELP_TRY(t.apply_local_op(
          idx, RawOpContent(ListOp(ListOp::StyleStart{start, end, k, KelpValue::from_bool(true), info})),
          EventHint{EventHint::Mark{start, end, k, KelpValue::from_bool(true)}}, doc));
      return t.apply_local_op(idx, RawOpContent(ListOp(ListOp::StyleEnd{})), EventHint{EventHint::MarkEnd{}}, doc);
    });
  }
};

std::string text_of(const KelpDocImpl& doc) {
  KelpValue v = doc.get_deep_value();
  auto it = v.as_map().find("t");
  return it == v.as_map().end() ? std::string() : it->second.as_string();
}

TEST(TextDocTest, EditsCheckoutsAndForks) {
  KelpDocImpl doc = doc_with_peer(1);
  Writer w{doc};
  struct Step {
    const char* name;
    std::function<Result<void>()> edit;
    std::string want;
  };
  const Step steps[] = {
      {"type", [&] { return w.insert(0, "hello"); }, "hello"},
      {"type more", [&] { return w.insert(5, " wörld"); }, "hello wörld"},
      {"bold over hello", [&] { return w.mark(0, 5, "bold"); }, "hello wörld"},
      // The anchors count: "hello" sits between them, the blank after them.
      {"delete the blank",
       [&] {
         return w.erase(7, 1, ID{1, 5});
       },
       "hellowörld"},
      {"type inside the bold", [&] { return w.insert(4, "XY"); }, "helXYlowörld"},
  };
  std::vector<Frontiers> versions;
  std::vector<std::string> texts;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.edit().ok());
    doc.commit();
    EXPECT_EQ(text_of(doc), s.want);
    versions.push_back(doc.oplog_frontiers());
    texts.push_back(s.want);
  }
  // Back to every version and forward again, from the kept calculator.
  for (size_t i = versions.size(); i-- > 0;) {
    SCOPED_TRACE("version " + std::to_string(i));
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
  }
  for (size_t i = 0; i < versions.size(); ++i) {
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
  }
  ASSERT_TRUE(doc.checkout_to_latest().ok());
  EXPECT_EQ(text_of(doc), texts.back());
  // A fork carries the text state over its snapshot, styles included, and
  // a copy of the style configuration.
  doc.set_default_text_style(StyleConfig{ExpandType::Both});
  auto fork = doc.fork();
  ASSERT_TRUE(fork.ok());
  EXPECT_EQ(fork->get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(fork->config().text_styles().config_of(InternalString("strike")), StyleConfig{ExpandType::Both});
  doc.set_default_text_style(std::nullopt);
  EXPECT_TRUE(fork->config().text_styles().config_of(InternalString("strike")).has_value());
}

TEST(TextDocTest, CheckoutEventsDescribeTheTextChange) {
  KelpDocImpl doc = doc_with_peer(1);
  Writer w{doc};
  std::vector<Frontiers> versions;
  std::vector<std::string> texts;
  auto keep = [&] {
    doc.commit();
    versions.push_back(doc.oplog_frontiers());
    texts.push_back(text_of(doc));
  };
  ASSERT_TRUE(w.insert(0, "añb").ok());
  keep();
  ASSERT_TRUE(w.mark(1, 3, "bold").ok());
  keep();
  ASSERT_TRUE(w.insert(2, "€€").ok());
  keep();
  ASSERT_TRUE(w.erase(5, 2, ID{1, 2}).ok());
  keep();
  std::string seen = texts.back();
  int events = 0;
  Subscription sub =
      doc.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([&](const ObserverEvent& e) {
        for (const TargetDiff* d : e.diffs) {
          const TextEventDiff* t = std::get_if<TextEventDiff>(&d->diff);
          ASSERT_NE(t, nullptr);
          seen = apply_text_event(seen, *t);
          ++events;
        }
      }));
  const size_t order[] = {0, 3, 1, 2, 0, 2};
  for (size_t i : order) {
    SCOPED_TRACE("version " + std::to_string(i));
    ASSERT_TRUE(doc.checkout(versions[i]).ok());
    EXPECT_EQ(text_of(doc), texts[i]);
    EXPECT_EQ(seen, texts[i]);
  }
  EXPECT_GT(events, 0);
}

TEST(TextDocTest, TextUpdatesStayRefusedAtImport) {
  KelpDocImpl doc = doc_with_peer(1);
  Writer w{doc};
  ASSERT_TRUE(w.insert(0, "abc").ok());
  doc.commit();
  std::vector<uint8_t> update = export_ok(doc, ExportMode::updates(VersionVector()));
  EXPECT_FALSE(export_ok(doc, ExportMode::snapshot()).empty());

  KelpDocImpl other = doc_with_peer(2);
  ASSERT_TRUE(map_set(other, "m", "k", KelpValue::from_i64(1)).ok());
  other.commit();
  const KelpValue before = other.get_deep_value();
  const VersionVector vv = other.oplog_vv();
  auto r = other.import(update);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KelpError::Kind::NotImplemented);
  // (The refused blob's root names stay registered: "t" reads as an empty
  // text.)
  EXPECT_EQ(other.get_deep_value().as_map().at("m"), before.as_map().at("m"));
  EXPECT_EQ(text_of(other), "");
  EXPECT_EQ(other.oplog_vv(), vv);
}

}  // namespace text_doc_test
}  // namespace kelp
