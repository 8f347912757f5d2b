// A history that two peers write while they exchange updates now and then:
// random edits of task-shaped maps under the root map "tasks" (children
// created, replaced and deleted, fields written), one change per commit.
// Each commit's version is recorded with its version vector.
#ifndef TESTS_KELP_INTERNAL_DOC_TWO_PEER_HISTORY_H_
#define TESTS_KELP_INTERNAL_DOC_TWO_PEER_HISTORY_H_

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "tests/kelp/internal/doc/doc_test_util.h"

namespace kelp::testing {

struct RecordedVersion {
  Frontiers frontiers;
  VersionVector vv;
};

class TwoPeerHistory {
 public:
  explicit TwoPeerHistory(uint32_t seed) : rng_(seed), peers_{doc_with_peer(1), doc_with_peer(2)} {}

  KelpDocImpl& peer(int i) { return peers_[i]; }
  const std::vector<RecordedVersion>& versions() const { return versions_; }

  // One commit of one to three edits on a random peer; a quarter of the
  // commits are followed by an exchange of updates both ways.
  void step() {
    KelpDocImpl& doc = peers_[rng_() % 2];
    int edits = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < edits; ++i) edit(doc);
    doc.commit_then_renew();
    versions_.push_back(RecordedVersion{doc.oplog_frontiers(), doc.oplog_vv()});
    if (rng_() % 4 == 0) exchange();
  }
  void run(int commits) {
    for (int i = 0; i < commits; ++i) step();
  }
  // Each peer imports what the other has.
  void exchange() {
    ASSERT_TRUE(peers_[0].import_from_doc(peers_[1]).ok());
    ASSERT_TRUE(peers_[1].import_from_doc(peers_[0]).ok());
  }

 private:
  std::string pick(const char* prefix, int n) { return prefix + std::to_string(rng_() % n); }

  void edit(KelpDocImpl& doc) {
    MapHandler tasks = doc.get_map("tasks");
    std::string key = pick("t", 8);
    switch (rng_() % 5) {
      case 0: {  // a new child, replacing whatever the key held
        auto child = tasks.insert_container(key, MapHandler::new_detached());
        ASSERT_TRUE(child.ok());
        ASSERT_TRUE(child->insert("title", KelpValue::from_text(pick("title ", 100))).ok());
        break;
      }
      case 1: ASSERT_TRUE(tasks.delete_(key).ok()); break;
      case 2: ASSERT_TRUE(tasks.insert(pick("n", 3), KelpValue::from_i64(rng_() % 1000)).ok()); break;
      default: {  // a field of an existing child, or a new child
        std::optional<ValueOrHandler> got = tasks.get(key);
        const MapHandler* child = got && got->is_handler() ? got->handler().as_map() : nullptr;
        if (!child) {
          auto made = tasks.insert_container(key, MapHandler::new_detached());
          ASSERT_TRUE(made.ok());
          ASSERT_TRUE(made->insert("status", KelpValue::from_text("open")).ok());
          break;
        }
        ASSERT_TRUE(child->insert(pick("f", 4), KelpValue::from_text(pick("v", 50))).ok());
        break;
      }
    }
  }

  std::mt19937 rng_;
  KelpDocImpl peers_[2];
  std::vector<RecordedVersion> versions_;
};

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_TWO_PEER_HISTORY_H_
