/*
 * Checks that reading a document through DocumentTree gives the same tasks, or the same error, as
 * going through the document's deep value. Builders write a document, forms_of brings it into six
 * states, and expect_loads_alike reads each state with several size hints through load_both_ways
 * and holds the outcome against a Case. A builder must give the same result when run over its own
 * earlier output, since two of the states run it a second time. The last two tests pin exact
 * fields and the raw tree interface, because comparing two routes cannot show a mistake that both
 * share.
 */
#include "src/db/document_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/db/document_value.h"

namespace ko {
namespace {
// Its own names: compiled together with the reader's and the store's tests.
namespace document_tree_test {

// The five ids are in ascending text order, kT1 lowest and kL2 highest. Tests that write them out
// of order rely on this to tell sorted results from insertion order.
constexpr const char* kT1 = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kT2 = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr const char* kT3 = "01BX5ZZKBKACTAV9WEVGEMMVS0";
constexpr const char* kL1 = "01BX5ZZKBKACTAV9WEVGEMMVS1";
constexpr const char* kL2 = "01BX5ZZKBKACTAV9WEVGEMMVS2";

// Joins the whole error chain, outermost message first, so one string comparison covers the causes
// too: a bad task id reads "invalid task id 'ko-1' / invalid length".
std::string error_text(const AppError& e) {
  std::string out;
  for (const std::string& m : e.chain()) out += (out.empty() ? "" : " / ") + m;
  return out;
}

// A failed insert is recorded without stopping the builder, so the test fails with the key named
// while the rest of the document is still written.
void put(const kelp::KelpMap& map, std::string_view key, kelp::KelpValue v) {
  EXPECT_TRUE(map.insert(key, std::move(v)).ok()) << key;
}
void put(const kelp::KelpMap& map, std::string_view key, std::string_view text) {
  put(map, key, kelp::KelpValue::from_text(text));
}

// Puts a new, empty map under the key, taking the place of whatever was there, be it text or an
// older map. On failure it hands back the parent, which gives callers something to write to after
// the failure is recorded.
kelp::KelpMap child(const kelp::KelpMap& map, std::string_view key) {
  auto c = map.insert_container(key, kelp::KelpMap::create());
  EXPECT_TRUE(c.ok()) << key;
  return c.ok() ? *c : map;
}

// A live task under `id` holding every text field, as ProjectStore writes it.
kelp::KelpMap add_task(kelp::KelpDoc& doc, std::string_view id, std::string_view title) {
  // Calling this again for the same id starts the task afresh. The labels, blockers and logs maps
  // are not made here; callers that want them add them. The empty deleted_at is what makes the
  // task live, and any text there turns it into a tombstone.
  kelp::KelpMap task = child(kelp::KelpMap(doc.get_map("tasks")), id);
  put(task, "title", title);
  put(task, "description", "");
  put(task, "type", "task");
  put(task, "status", "open");
  put(task, "priority", "medium");
  put(task, "effort", "low");
  put(task, "parent", "");
  put(task, "created_at", "2026-01-01T00:00:00Z");
  put(task, "updated_at", "2026-01-02T00:00:00Z");
  put(task, "deleted_at", "");
  return task;
}

// Replaces a log already stored under this id. All logs share one timestamp, so their order in a
// result can come only from their ids.
void add_log(const kelp::KelpMap& logs, std::string_view id, std::string_view message) {
  kelp::KelpMap log = child(logs, id);
  put(log, "timestamp", "2026-01-03T00:00:00Z");
  put(log, "message", message);
}

using Build = std::function<void(kelp::KelpDoc&)>;

// Everything is written against the sorted order: task kT2 before kT1, log kL2 before kL1, labels
// zeta, alpha, Mid. A reader that kept insertion order would be caught.
void full_tasks(kelp::KelpDoc& doc) {
  put(kelp::KelpMap(doc.get_map("meta")), "schema_version", kelp::KelpValue::from_i64(1));
  kelp::KelpMap t1 = add_task(doc, kT2, "second");
  put(t1, "priority", "high");
  put(t1, "parent", kT1);
  kelp::KelpMap labels = child(t1, "labels");
  for (const char* l : {"zeta", "alpha", "Mid"}) put(labels, l, kelp::KelpValue::from_bool(true));
  put(child(t1, "blockers"), kT1, kelp::KelpValue::from_bool(true));
  kelp::KelpMap logs = child(t1, "logs");
  add_log(logs, kL2, "later");
  add_log(logs, kL1, "earlier");
  kelp::KelpMap t2 = add_task(doc, kT1, "first");
  put(child(t2, "labels"), "alpha", kelp::KelpValue::from_bool(true));
  child(t2, "blockers");
  child(t2, "logs");
}

// One line of JSON for each task, used only to make a mismatch readable.
std::string as_json(const std::vector<Task>& tasks) {
  std::string out;
  for (const Task& t : tasks) out += t.to_json().dump() + "\n";
  return out;
}

// The old load path and the tree over the same document: the same tasks or
// the same error, with and without tombstones.
struct Loaded {
  std::string error;  // empty: loaded
  // Tasks found when tombstones are left out; the next field counts them in. Both stay 0 when
  // loading fails.
  size_t live = 0;
  size_t all = 0;
};

// The deep value route supplies the expected result and the tree route is measured against it.
// Callers get back the counts or the error text, so that they can also check that the shared
// outcome is the intended one.
Loaded load_both_ways(const kelp::KelpDoc& doc, size_t size_hint, const std::string& where) {
  Loaded out;
  for (bool include_deleted : {false, true}) {
    SCOPED_TRACE(where + (include_deleted ? ", with tombstones" : ", live only"));
    auto want = tasks_from_document_value(doc.get_deep_value().value(), include_deleted);
    // Read anew in each pass. A tree that cannot be read at all ends the comparison, because even
    // documents with bad tasks must give a tree; their errors are due from tasks_from_tree.
    auto tree = DocumentTree::read(doc, size_hint);
    if (!tree.ok()) {
      ADD_FAILURE() << error_text(tree.error());
      return out;
    }
    auto got = tasks_from_tree(*tree, include_deleted);
    EXPECT_EQ(got.ok(), want.ok())
        << "tree: " << (got.ok() ? as_json(*got) : error_text(got.error()))
        << "\nvalue: " << (want.ok() ? as_json(*want) : error_text(want.error()));
    if (got.ok() && want.ok()) {
      // Compared as a bool so that a failure prints both lists as JSON.
      EXPECT_TRUE(*got == *want) << "tree:\n" << as_json(*got) << "value:\n" << as_json(*want);
      (include_deleted ? out.all : out.live) = want->size();
    } else if (!got.ok() && !want.ok()) {
      // The full chains must match, so a different cause under the same outer message also counts
      // as a difference.
      EXPECT_EQ(error_text(got.error()), error_text(want.error()));
      out.error = error_text(want.error());
    }
  }
  return out;
}

// The document is handed over without a commit, which leaves its last writes pending; forms_of
// relies on that for its first state.
kelp::KelpDoc built(const Build& build) {
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  build(doc);
  return doc;
}

// Taken by value because the export is called on a document of its own, while callers such as
// forms_of pass temporaries. A failed export gives an empty buffer after the failure is recorded.
std::vector<uint8_t> snapshot_of(kelp::KelpDoc doc) {
  auto bytes = doc.export_public(kelp::ExportMode::snapshot());
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>();
}

kelp::KelpDoc loaded(const std::vector<uint8_t>& snapshot) {
  // The shared-buffer form, as ProjectStore loads base.kelp.
  auto doc = kelp::KelpDoc::from_snapshot_public(kelp::Bytes(snapshot));
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? std::move(*doc) : kelp::KelpDoc::new_public();
}

// The document of `build` in every state a command may find it in.
std::vector<std::pair<std::string, kelp::KelpDoc>> forms_of(const Build& build) {
  // The name beside each document goes into failure messages, so a mismatch can be traced to the
  // state that caused it.
  std::vector<std::pair<std::string, kelp::KelpDoc>> forms;
  forms.emplace_back("in memory, uncommitted", built(build));
  kelp::KelpDoc committed = built(build);
  committed.commit_then_renew();
  forms.emplace_back("in memory, committed", committed);

  const std::vector<uint8_t> snapshot = snapshot_of(built(build));
  forms.emplace_back("loaded snapshot", loaded(snapshot));

  // Edited again on top: every child map is replaced by a new one, so the
  // stored state also holds maps nothing refers to any more.
  kelp::KelpDoc edited = loaded(snapshot);
  build(edited);
  forms.emplace_back("loaded snapshot, edited", edited);

  // Both start from the same snapshot, so they share its history. The export below is cut at the
  // importer's version and carries only what the writer's second build added, which makes the
  // import merge new maps into loaded state.
  kelp::KelpDoc importer = loaded(snapshot);
  kelp::KelpDoc writer = loaded(snapshot);
  build(writer);
  auto update = writer.export_public(kelp::ExportMode::updates(importer.oplog_vv()));
  EXPECT_TRUE(update.ok());
  if (update.ok()) {
    EXPECT_TRUE(importer.import(*update).ok());
  }
  forms.emplace_back("loaded snapshot, update imported", importer);

  // Starts empty and gets the full history as updates, from an empty version vector, so no
  // snapshot is involved in its state.
  kelp::KelpDoc from_updates = kelp::KelpDoc::new_public();
  auto all = built(build).export_public(kelp::ExportMode::updates({}));
  EXPECT_TRUE(all.ok());
  if (all.ok()) {
    EXPECT_TRUE(from_updates.import(*all).ok());
  }
  forms.emplace_back("updates only", from_updates);
  return forms;
}

struct Case {
  const char* name;
  // Runs on fresh documents and also on one that already holds its result, so it must set or
  // delete fixed keys and not depend on starting empty.
  Build build;
  const char* error;  // nullptr: loads
  // Cases that expect an error leave both counts at 0, and they are not checked then.
  size_t live = 0;
  size_t all = 0;
};

// Six states, four hints and two passes make 48 comparisons for each case. The expected error or
// counts come on top, since two readers that fail in the same wrong way would still agree.
void expect_loads_alike(const Case& c) {
  // The size of a snapshot of the freshly built document serves as the fitting hint for all six
  // states, although the edited ones hold more.
  const size_t real = snapshot_of(built(c.build)).size();
  for (auto& [form, doc] : forms_of(c.build)) {
    // Reservations from none to the right size: a short one must only
    // cost growth.
    for (size_t hint : {size_t{0}, size_t{1}, size_t{7}, real}) {
      const std::string where =
          std::string(c.name) + ", " + form + ", hint " + std::to_string(hint);
      Loaded got = load_both_ways(doc, hint, where);
      EXPECT_EQ(got.error, c.error ? c.error : "") << where;
      if (!c.error) {
        EXPECT_EQ(got.live, c.live) << where;
        EXPECT_EQ(got.all, c.all) << where;
      }
    }
  }
}

TEST(DocumentTreeTest, LoadsWhatTheDocumentValueLoads) {
  const Case cases[] = {
      {"labels, blockers and logs", full_tasks, nullptr, 2, 2},
      {"a deleted task",
       [](kelp::KelpDoc& doc) {
         // Two live tasks and one tombstone: the live count is 2 and the full count 3.
         full_tasks(doc);
         put(add_task(doc, kT3, "gone"), "deleted_at", "2026-02-01T00:00:00Z");
       },
       nullptr, 2, 3},
      {"a field that is not text",
       [](kelp::KelpDoc& doc) {
         // The later write wins over the valid "open" from add_task, so the key is there but holds
         // a number. Missing and wrongly typed fields share one message.
         put(add_task(doc, kT1, "t"), "status", kelp::KelpValue::from_i64(1));
       },
       "missing or non-string key 'status'"},
      {"a field that is a child map",
       [](kelp::KelpDoc& doc) { child(add_task(doc, kT1, "t"), "title"); },
       "missing or non-string key 'title'"},
      {"a field deleted",
       [](kelp::KelpDoc& doc) {
         kelp::KelpMap t = add_task(doc, kT1, "t");
         EXPECT_TRUE(t.delete_("effort").ok());
       },
       "missing or non-string key 'effort'"},
      {"a task that is text",
       [](kelp::KelpDoc& doc) {
         // The two good tasks do not rescue the load: one bad entry fails all of it, and the
         // message names that entry's id.
         full_tasks(doc);
         put(kelp::KelpMap(doc.get_map("tasks")), kT3, "not a map");
       },
       "task '01BX5ZZKBKACTAV9WEVGEMMVS0' is not an object"},
      {"a task that is a number",
       [](kelp::KelpDoc& doc) {
         put(kelp::KelpMap(doc.get_map("tasks")), kT1, kelp::KelpValue::from_i64(3));
       },
       "task '01ARZ3NDEKTSV4RRFFQ69G5FAV' is not an object"},
      {"a log that is not a map",
       [](kelp::KelpDoc& doc) { put(child(add_task(doc, kT1, "t"), "logs"), kL1, "x"); },
       "log '01BX5ZZKBKACTAV9WEVGEMMVS1' on task '01ARZ3NDEKTSV4RRFFQ69G5FAV' is not an object"},
      {"a log without its message",
       [](kelp::KelpDoc& doc) {
         // The timestamp is just "t" and draws no complaint; the absent message is what fails.
         put(child(child(add_task(doc, kT1, "t"), "logs"), kL1), "timestamp", "t");
       },
       "missing or non-string key 'message'"},
      {"child maps registered but empty",
       [](kelp::KelpDoc& doc) {
         // An empty child map must still be read as a map. If the empty log were lost or taken for
         // another kind, the error would be "is not an object" and not the missing timestamp.
         kelp::KelpMap t = add_task(doc, kT1, "t");
         child(t, "labels");
         child(t, "blockers");
         child(child(t, "logs"), kL1);
       },
       "missing or non-string key 'timestamp'"},
      {"deleted entries are not read",
       [](kelp::KelpDoc& doc) {
         // Removing a key from the tasks map differs from setting deleted_at: kT3 is in neither
         // count, so both are 2. The entry "bogus" would fail the load if it were still seen, as
         // it is text and no ULID.
         full_tasks(doc);
         kelp::KelpMap tasks(doc.get_map("tasks"));
         add_task(doc, kT3, "dropped");
         EXPECT_TRUE(tasks.delete_(kT3).ok());
         put(tasks, "bogus", "x");
         EXPECT_TRUE(tasks.delete_("bogus").ok());
       },
       nullptr, 2, 2},
      {"task ids in lower case",
       [](kelp::KelpDoc& doc) {
         // ULIDs may be written in either case. The lower-case id here spells kT2, so it stays
         // distinct from the upper-case kT1 and two tasks load. How ids are normalized is covered
         // by the comparison of the two routes.
         kelp::KelpMap t = add_task(doc, "01bx5zzkbkactav9wevgemmvrz", "lower");
         put(t, "parent", "01arz3ndektsv4rrffq69g5fav");
         put(child(t, "blockers"), "01bx5zzkbkactav9wevgemmvs0", kelp::KelpValue::from_bool(true));
         add_log(child(t, "logs"), "01bx5zzkbkactav9wevgemmvs1", "m");
         add_task(doc, kT1, "upper");
       },
       nullptr, 2, 2},
      {"a task id that is not a ULID", [](kelp::KelpDoc& doc) { add_task(doc, "ko-1", "t"); },
       "invalid task id 'ko-1' / invalid length"},
      {"no tasks root",
       [](kelp::KelpDoc& doc) {
         put(kelp::KelpMap(doc.get_map("meta")), "schema_version", kelp::KelpValue::from_i64(1));
       },
       "missing root tasks map"},
      {"an empty document", [](kelp::KelpDoc&) {}, "missing root tasks map"},
      {"an emptied tasks root",
       [](kelp::KelpDoc& doc) {
         // A write followed by a delete leaves a tasks root that exists but has no entries. That
         // loads as zero tasks, unlike a root that was never written, which is an error.
         kelp::KelpMap tasks(doc.get_map("tasks"));
         put(tasks, "k", "v");
         EXPECT_TRUE(tasks.delete_("k").ok());
       },
       nullptr, 0, 0},
      {"non-ASCII text",
       [](kelp::KelpDoc& doc) {
         // Characters of two, three and four bytes in UTF-8, so that lengths counted in characters
         // would cut the text short.
         kelp::KelpMap t = add_task(doc, kT1, "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80");
         // The length is given because a plain literal would end at the NUL: 3 bytes before it,
         // the NUL itself and 6 after make 10.
         put(t, "description", std::string("nul\0inside", 10));
         kelp::KelpMap labels = child(t, "labels");
         put(labels, "\xc3\xbcml\xc3\xa4ut", kelp::KelpValue::from_bool(true));
         put(labels, "a label longer than sixteen bytes \xe2\x9c\x93",
             kelp::KelpValue::from_bool(true));
         add_log(child(t, "logs"), kL1, "\xe6\x97\xa5\xe6\x9c\xac");
       },
       nullptr, 1, 1},
      {"many short keys",
       [](kelp::KelpDoc& doc) {
         // More distinct short keys than the reader keeps shared.
         for (const char* id : {kT1, kT2, kT3}) {
           kelp::KelpMap labels = child(add_task(doc, id, id), "labels");
           // The labels l0 to l599 are at most four bytes long, and the same 600 come back under
           // each of the three tasks, so keys are both numerous and repeated.
           for (int i = 0; i < 600; ++i)
             put(labels, "l" + std::to_string(i), kelp::KelpValue::from_bool(true));
         }
       },
       nullptr, 3, 3},
  };
  for (const auto& c : cases) expect_loads_alike(c);
}

// Merges everything `from` holds into `into`, as a sync would.
void merge(const kelp::KelpDoc& from, kelp::KelpDoc& into) {
  // Export is called on a copy because the source arrives as const. The version vector of the
  // target limits the update to what it does not have yet.
  kelp::KelpDoc source = from;
  auto update = source.export_public(kelp::ExportMode::updates(into.oplog_vv()));
  ASSERT_TRUE(update.ok());
  ASSERT_TRUE(into.import(*update).ok());
}

// Writes made after this call are counted under the given peer. ASSERT needs a void function and
// leaves only this helper, so the caller carries on after a failure.
void set_peer(kelp::KelpDoc& doc, kelp::PeerID peer) {
  ASSERT_TRUE(doc.set_peer_id(peer).ok()) << peer;
}

// A task with labels, a blocker and a log, so it owns four child maps.
kelp::KelpMap add_linked_task(kelp::KelpDoc& doc, std::string_view id, const std::string& tag) {
  kelp::KelpMap t = add_task(doc, id, "task of " + tag);
  put(child(t, "labels"), tag, kelp::KelpValue::from_bool(true));
  // The blocker is kT1 even when the task is kT1 itself. Such a task still loads, so a
  // self-reference is no error to either reader.
  put(child(t, "blockers"), kT1, kelp::KelpValue::from_bool(true));
  add_log(child(t, "logs"), kL1, "log of " + tag);
  return t;
}

// Tasks written on separate documents by three peers (each with the same
// counters, so a join that mixed up peers would find another peer's map),
// merged, then edited across peers on the merged document.
void tasks_of_several_peers(kelp::KelpDoc& doc) {
  const char* ids[] = {kT1, kT2, kT3};
  for (int p = 0; p < 3; ++p) {
    kelp::KelpDoc writer = kelp::KelpDoc::new_public();
    // Fixed peers 100, 101 and 102 for kT1, kT2 and kT3, each on an empty document with the same
    // sequence of writes, which is what makes their counters coincide.
    set_peer(writer, 100 + p);
    add_linked_task(writer, ids[p], "peer " + std::to_string(100 + p));
    merge(writer, doc);
  }
  // A peer edits another peer's task: its new child map hangs off a map of
  // the other peer, the old one is left unreferenced.
  set_peer(doc, 7);
  // The task is fetched as the existing map that peer 101 made. Going through add_task or child
  // would replace it with a new one and lose the cross-peer link under test.
  auto t2_of =
      kelp::KelpMap::try_from_container(kelp::KelpMap(doc.get_map("tasks")).get(kT2)->container());
  ASSERT_TRUE(t2_of);
  kelp::KelpMap t2 = *t2_of;
  put(child(t2, "labels"), "relabelled by 7", kelp::KelpValue::from_bool(true));
  put(t2, "title", "retitled by 7");
  // Tasks of their own under peers of very different numbers.
  set_peer(doc, UINT64_MAX - 1);
  add_linked_task(doc, kL2, "the largest peer");
  set_peer(doc, 0);
  add_linked_task(doc, "01BX5ZZKBKACTAV9WEVGEMMVS3", "peer 0");
  // Peers 100, 101, 102, 7, the one near the top of the range and 0 make six. The check allows
  // more because the document may have been written by others before. The task count is 3 plus 2.
  EXPECT_GE(doc.oplog_vv().size(), 6u);
}

// Thousands of writes of one scalar between task creations, so one peer's
// counters jump by thousands from one task map to the next: too sparse for
// a table indexed by counter.
void sparse_counters(kelp::KelpDoc& doc) {
  kelp::KelpMap meta(doc.get_map("meta"));
  std::vector<int32_t> counters;
  for (const char* id : {kT1, kT2, kT3, kL1}) {
    // Each write overwrites the same key, so the stored state keeps a single number while the
    // counter moves on by 3000.
    for (int i = 0; i < 3000; ++i) put(meta, "edits", kelp::KelpValue::from_i64(i));
    kelp::KelpMap t = add_linked_task(doc, id, id);
    counters.push_back(t.id().counter());
    // Takes the place of the filled blockers map that add_linked_task made.
    child(t, "blockers");  // empty: a reference that finds no stored map
  }
  // Proves that the gaps are really there: between two task maps lie the 3000 edits plus the
  // writes that fill the first task.
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i] - counters[i - 1], 3000);
}

TEST(DocumentTreeTest, JoinsChildMapsAcrossPeersAndSparseCounters) {
  const Case cases[] = {
      {"tasks of several peers", tasks_of_several_peers, nullptr, 5, 5},
      {"sparse counters", sparse_counters, nullptr, 4, 4},
      {"sparse counters of one peer next to dense ones of others",
       [](kelp::KelpDoc& doc) {
         kelp::KelpDoc dense = kelp::KelpDoc::new_public();
         set_peer(dense, 42);
         for (int i = 0; i < 30; ++i) {
           // The prefix has 23 characters and the number three, which gives the 26 of a ULID.
           // Counting from 100 keeps the number at three digits for all 30 ids.
           std::string id = "01BX5ZZKBKACTAV9WEVGEMM" + std::to_string(100 + i);
           add_linked_task(dense, id, "dense " + std::to_string(i));
         }
         merge(dense, doc);
         // A separate peer for the sparse part, so one document holds closely spaced and widely
         // spaced counters side by side. The 30 dense tasks and the 4 sparse ones make 34.
         set_peer(doc, 43);
         sparse_counters(doc);
       },
       nullptr, 34, 34},
  };
  for (const auto& c : cases) expect_loads_alike(c);
}

// The document value reads a plain map value (not a child map) as a map,
// so the tree must too.
TEST(DocumentTreeTest, PlainMapValuesLoadAsMaps) {
  const Case cases[] = {
      {"a task that is a plain map value",
       [](kelp::KelpDoc& doc) {
         // No parent, deleted_at, labels, blockers or logs are given and the task still loads, so
         // both readers treat these as optional.
         kelp::KelpValueMap fields;
         for (const char* k : {"title", "description", "type", "created_at", "updated_at"}) {
           fields.emplace(k, kelp::KelpValue::from_text("x"));
         }
         // These three need real words, unlike the "x" above, because they are read into enums;
         // type and the two timestamps are taken as plain text.
         fields.emplace("status", kelp::KelpValue::from_text("open"));
         fields.emplace("priority", kelp::KelpValue::from_text("low"));
         fields.emplace("effort", kelp::KelpValue::from_text("low"));
         put(kelp::KelpMap(doc.get_map("tasks")), kT1,
             kelp::KelpValue::from_map(std::move(fields)));
       },
       nullptr, 1, 1},
      {"labels that are a plain map value",
       [](kelp::KelpDoc& doc) {
         // Here the task is a child map and only its labels are a plain value, so a reader has to
         // switch from one form to the other partway down.
         kelp::KelpValueMap labels;
         labels.emplace("a", kelp::KelpValue::from_bool(true));
         put(add_task(doc, kT1, "t"), "labels", kelp::KelpValue::from_map(std::move(labels)));
       },
       nullptr, 1, 1},
      {"logs nested two levels deep in plain map values",
       [](kelp::KelpDoc& doc) {
         // Neither the logs map nor the log inside it is a container of its own. Both must be read
         // out of the value stored in the task, one inside the other.
         kelp::KelpValueMap log;
         log.emplace("timestamp", kelp::KelpValue::from_text("2024-01-03T00:00:00Z"));
         log.emplace("message", kelp::KelpValue::from_text("deep"));
         kelp::KelpValueMap logs;
         logs.emplace(kL1, kelp::KelpValue::from_map(std::move(log)));
         put(add_task(doc, kT1, "t"), "logs", kelp::KelpValue::from_map(std::move(logs)));
       },
       nullptr, 1, 1},
  };
  for (const auto& c : cases) expect_loads_alike(c);
}

TEST(DocumentTreeTest, ReadsEveryFieldOfAStoredDocument) {
  // The document is a temporary that is gone after this statement, so the tree must hold all it
  // needs for the reads below. Hint 0 leaves every reservation to growth.
  auto tree = DocumentTree::read(loaded(snapshot_of(built(full_tasks))), 0);
  ASSERT_TRUE(tree.ok());
  auto tasks = tasks_from_tree(*tree, false);
  ASSERT_TRUE(tasks.ok()) << error_text(tasks.error());
  ASSERT_EQ(tasks->size(), 2u);
  // kT1 was written last and comes first, as tasks are ordered by id.
  EXPECT_EQ((*tasks)[0].id, kT1);
  EXPECT_EQ((*tasks)[0].labels, std::vector<std::string>{"alpha"});
  const Task& t = (*tasks)[1];
  EXPECT_EQ(t.id, kT2);
  EXPECT_EQ(t.title, "second");
  EXPECT_EQ(t.priority, Priority::High);
  EXPECT_EQ(t.effort, Effort::Low);
  EXPECT_EQ(t.parent, kT1);
  // Labels sort by byte value, so the capital M comes before the lower-case a.
  EXPECT_EQ(t.labels, (std::vector<std::string>{"Mid", "alpha", "zeta"}));
  EXPECT_EQ(t.blockers, std::vector<std::string>{kT1});
  ASSERT_EQ(t.logs.size(), 2u);
  EXPECT_EQ(t.logs[0].id, kL1);
  EXPECT_EQ(t.logs[0].message, "earlier");
  EXPECT_EQ(t.logs[1].message, "later");
}

// Lacks most task fields, so it suits only direct tree access and would not pass tasks_from_tree.
void small_document(kelp::KelpDoc& doc) {
  put(kelp::KelpMap(doc.get_map("meta")), "schema_version", kelp::KelpValue::from_i64(1));
  kelp::KelpMap t = child(kelp::KelpMap(doc.get_map("tasks")), kT1);
  put(t, "title", "caf\xc3\xa9");
  put(t, "title_of_a_longer_key", "long");
  put(t, "empty", "");
  put(t, "flag", kelp::KelpValue::from_bool(true));
  put(child(t, "labels"), "x", kelp::KelpValue::from_bool(true));
  child(t, "logs");
}

TEST(DocumentTreeTest, FindEntriesAndText) {
  for (const auto& [form, d] : forms_of(small_document)) {
    SCOPED_TRACE(form);
    auto tree = DocumentTree::read(d, 0);
    ASSERT_TRUE(tree.ok());
    using K = DocumentTree::Kind;
    const DocumentTree::Node& root = tree->root();
    EXPECT_EQ(root.kind, K::Map);
    // Sorted before comparing, so the test does not depend on the order in which the tree lists
    // the roots.
    std::vector<std::string> roots;
    for (const auto& e : tree->entries(root)) roots.emplace_back(tree->key(e));
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (std::vector<std::string>{"meta", "tasks"}));
    EXPECT_EQ(tree->find(root, "nothing"), nullptr);

    const auto* meta = tree->find(root, "meta");
    ASSERT_NE(meta, nullptr);
    const auto* version = tree->find(*meta, "schema_version");
    ASSERT_NE(version, nullptr);
    // Numbers and booleans share the kind Other; the tree tells only maps and text apart from the
    // rest.
    EXPECT_EQ(version->kind, K::Other);

    const auto* tasks = tree->find(root, "tasks");
    ASSERT_NE(tasks, nullptr);
    ASSERT_EQ(tasks->kind, K::Map);
    ASSERT_EQ(tree->entries(*tasks).size(), 1u);
    EXPECT_EQ(tree->key(tree->entries(*tasks)[0]), kT1);
    const auto* t = tree->find(*tasks, kT1);
    ASSERT_NE(t, nullptr);
    // Four plain fields and the two child maps. In the edited states the task map was replaced,
    // and entries of the old one must not be added to these six.
    EXPECT_EQ(tree->entries(*t).size(), 6u);

    struct Field {
      const char* key;
      K kind;
      const char* text;
    };
    const Field fields[] = {
        {"title", K::Text, "caf\xc3\xa9"},
        {"title_of_a_longer_key", K::Text, "long"},
        {"empty", K::Text, ""},
        {"flag", K::Other, ""},
    };
    for (const auto& f : fields) {
      const auto* n = tree->find(*t, f.key);
      ASSERT_NE(n, nullptr) << f.key;
      EXPECT_EQ(n->kind, f.kind) << f.key;
      EXPECT_EQ(tree->key(*n), f.key);
      // Text is compared only for nodes of kind Text. The empty string is one of them and must not
      // be mistaken for a missing value.
      if (f.kind == K::Text) {
        EXPECT_EQ(tree->text(*n), f.text) << f.key;
      }
    }
    // A prefix of a key is not the key.
    EXPECT_EQ(tree->find(*t, "titl"), nullptr);
    const auto* labels = tree->find(*t, "labels");
    ASSERT_NE(labels, nullptr);
    ASSERT_EQ(labels->kind, K::Map);
    ASSERT_EQ(tree->entries(*labels).size(), 1u);
    EXPECT_EQ(tree->key(tree->entries(*labels)[0]), "x");
    const auto* logs = tree->find(*t, "logs");
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->kind, K::Map);
    // A map without entries is still found and still a map, with an empty list and not a null
    // node.
    EXPECT_TRUE(tree->entries(*logs).empty());
  }
}

}  // namespace document_tree_test
}  // namespace
}  // namespace ko
