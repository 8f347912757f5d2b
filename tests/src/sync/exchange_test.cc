// The exchanges of two sides run in one process: each side on its own
// thread with its own data directory, joined by an in-memory channel that
// records every message sent.
#include "src/sync/exchange.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/api/kelp.h"
#include "src/db/bindings.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/files.h"
#include "src/db/ulid.h"
#include "src/output/palette.h"
#include "tests/wormhole/test_processes.h"

namespace ko {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One direction of the in-memory channel.
struct Pipe {
  // Guards queue. The sender and the receiver are on different threads, and cv tells the receiver
  // that a message has been added.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
};

// One end of the connection, with a Pipe to read and a Pipe to write. It holds references, so both
// pipes must outlive it.
class MemoryChannel final : public SyncChannel {
 public:
  MemoryChannel(Pipe& in, Pipe& out) : in_(in), out_(out) {}

  AppResult<void> send(std::span<const uint8_t> bytes) override {
    // Kept apart from the queue, whose messages vanish once they are received. No lock covers it:
    // the thread using this end writes it, and the tests look at it after the threads have joined
    // or from that same thread.
    sent.emplace_back(bytes.begin(), bytes.end());
    std::lock_guard lock(out_.mu);
    out_.queue.emplace_back(bytes.begin(), bytes.end());
    // The queue has no limit, so send never waits for the peer to read; both sides can send first
    // without a deadlock.
    out_.cv.notify_all();
    return {};
  }
  AppResult<Bytes> receive() override {
    // The lock is released during the wait and held again when the queue is examined. A message
    // that arrived before this call is returned without waiting.
    std::unique_lock lock(in_.mu);
    // Far beyond what any exchange here takes: a wait this long means the
    // peer left us waiting.
    if (!in_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !in_.queue.empty(); })) {
      return AppError("timed out waiting for the peer");
    }
    Bytes b = std::move(in_.queue.front());
    in_.queue.pop_front();
    return b;
  }
  AppResult<void> close() override {
    // Just a flag on this end. The peer is not woken by it and would wait out its timeout, so a
    // failing side has to send a message to be noticed sooner.
    closed_ = true;
    return {};
  }
  bool closed() const override { return closed_; }

  std::vector<Bytes> sent;

 private:
  Pipe& in_;
  Pipe& out_;
  bool closed_ = false;
};

// One machine in a test: its own temporary home, the environment that collects its output, and the
// outcome of its last sync. When selected is empty the side runs as if no project had been chosen.
struct Side {
  wormhole::testing::TempDir home;
  fs::path root() const { return fs::path(home.path()) / "data"; }
  CommandEnv env;
  std::optional<std::string> selected;  // project name
  AppResult<void> result;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Copies by iterator, so nul bytes inside a message survive in both directions.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Both sides of one sync, each as `ko sync` would run it.
struct Wire {
  // The pipes are declared before the channels because the channels take references to them. They
  // are crossed: a reads ba and writes ab, b the reverse. Each sync gets a new Wire, so sent[0] is
  // that sync's handshake.
  Pipe ab, ba;
  MemoryChannel a{ba, ab};
  MemoryChannel b{ab, ba};
};

AppResult<void> run_side(Side& side, SyncChannel& channel) {
  // The plain palette keeps escape codes out of err, which the tests compare as plain text. It is
  // set on each run because share() resets env.
  side.env.err_palette = &plain_palette();
  if (side.selected) {
    // The project is opened afresh for each run and closed on return, so a sync sees what earlier
    // steps left on disk. A failure to open returns before anything is sent.
    auto store = ProjectStore::open(side.root(), *side.selected);
    if (!store.ok()) return std::move(store).error();
    return sync_selected_project(channel, **store, false, side.env);
  }
  auto entries = collect_project_entries(side.root());
  if (!entries.ok()) return std::move(entries).error();
  return sync_without_selection(channel, side.root(), side.home.path(), *entries, false, side.env);
}

void sync_pair(Side& a, Side& b, Wire& run) {
  // Side b runs on its own thread and side a on the caller's. Each touches its own Side and
  // channel end, and after the join the caller can read both without a lock.
  std::thread t([&] { b.result = run_side(b, run.b); });
  a.result = run_side(a, run.a);
  t.join();
}

// A peer scripted by the test against side `b`.
void scripted(Side& b, Wire& run, const std::function<void(MemoryChannel&)>& peer) {
  std::thread t([&] { b.result = run_side(b, run.b); });
  // The script runs on the test's thread. A failed ASSERT inside it leaves the lambda only, so the
  // join below still happens before b goes out of scope.
  peer(run.a);
  t.join();
}

void add_task(Side& s, const std::string& project, const std::string& title);

// A new project with one task (an empty "tasks" map is not part of any
// update, so a copy bootstrapped from a project without tasks lacks it).
std::string init_project(Side& s, const std::string& name) {
  auto store = ProjectStore::init(s.root(), name);
  EXPECT_TRUE(store.ok()) << store.error().message();
  auto id = (*store)->project_id();
  // Replacing the result destroys the open store, so the project is closed before add_task opens
  // it for writing.
  store = AppResult<std::unique_ptr<ProjectStore>>(nullptr);
  add_task(s, name, "seed");
  return id.ok() ? *id : "";
}

void add_task(Side& s, const std::string& project, const std::string& title) {
  auto store = ProjectStore::open(s.root(), project, ProjectOpenMode::Write);
  ASSERT_TRUE(store.ok()) << store.error().message();
  NewTask t;
  // A fresh id for each task, while the timestamp is the same everywhere; the tests tell tasks
  // apart by title.
  t.id = new_ulid().to_string();
  t.title = title;
  t.task_type = "task";
  t.timestamp = "2026-01-02T03:04:05Z";
  auto r = (*store)->create_task(t);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// The tasks of a project as freshly loaded from disk, as JSON.
std::string tasks_json(const Side& s, const std::string& project) {
  auto store = ProjectStore::open(s.root(), project);
  // A failure is returned as text in place of the JSON, so a mismatch in a comparison prints its
  // cause.
  if (!store.ok()) return "open failed: " + store.error().message();
  auto tasks = (*store)->load_tasks(true);
  if (!tasks.ok()) return "load failed: " + tasks.error().message();
  std::string out;
  serialize_tasks(*tasks, out);
  return out;
}

std::vector<fs::path> change_files(const Side& s, const std::string& project) {
  auto files = list_delta_files(project_dir(s.root(), project));
  if (!files.ok()) return {};
  // The order matters to newest_change, which takes the last file as the newest. A directory that
  // cannot be listed counts as having no files.
  sort_delta_files(*files);
  return *files;
}

std::string newest_change(const Side& s, const std::string& project) {
  auto files = change_files(s, project);
  if (files.empty()) return "";
  auto content = read_file(files.back());
  return content.ok() ? *content : "";
}

std::string chain(const AppResult<void>& r) {
  if (r.ok()) return "ok";
  std::string s;
  // The separator follows each message, the last one too, which is why the expected texts end in "
  // / ".
  for (const std::string& m : r.error().chain()) s += m + " / ";
  return s;
}

// Gives `b` a copy of `a`'s project through a bootstrap.
void share(Side& a, Side& b, const std::string& project) {
  Wire run;
  // Only a selects the project; b has no selection and so receives it as a copy. Afterwards
  // a.selected still names the project and b.selected is empty, so tests set both as they need.
  a.selected = project;
  b.selected.reset();
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  // Drops the messages of this preparatory sync, so that a test later sees just the output of its
  // own.
  a.env = {};
  b.env = {};
}

TEST(SyncExchange, BootstrapIntoAnEmptyDataDirectory) {
  Side a, b;
  init_project(a, "alpha");
  add_task(a, "alpha", "first");
  a.selected = "alpha";
  Wire run;
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  EXPECT_EQ(tasks_json(a, "alpha"), tasks_json(b, "alpha"));
  EXPECT_NE(tasks_json(b, "alpha").find("first"), std::string::npos);
  // B sent an empty message and keeps the update only in its new snapshot.
  ASSERT_EQ(run.b.sent.size(), 2u);
  EXPECT_TRUE(run.b.sent[1].empty());
  EXPECT_TRUE(change_files(b, "alpha").empty());
  // The count b reports as received must equal the size of what a sent, and the line for a shows
  // the same number from the other end.
  EXPECT_EQ(b.env.err, "synced: alpha (sent 0 bytes, received " +
                           std::to_string(run.a.sent[1].size()) +
                           " bytes)\ninfo: imported peer changes\n");
  EXPECT_EQ(a.env.err, "synced: alpha (sent " + std::to_string(run.a.sent[1].size()) +
                           " bytes, received 0 bytes)\ninfo: peer had no new changes\n");
  // Nothing bound the working directory to the new project.
  EXPECT_FALSE(path_exists(b.root() / "bindings.json"));
}

TEST(SyncExchange, SelectedOnBothSidesConvergesBothWays) {
  Side a, b;
  init_project(a, "alpha");
  add_task(a, "alpha", "shared");
  share(a, b, "alpha");
  // Both sides change their copies after the share, so neither holds the whole history and updates
  // have to travel both ways.
  add_task(a, "alpha", "from a");
  add_task(b, "alpha", "from b");
  a.selected = b.selected = "alpha";
  Wire run;
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  std::string ta = tasks_json(a, "alpha");
  EXPECT_EQ(ta, tasks_json(b, "alpha"));
  EXPECT_NE(ta.find("from a"), std::string::npos);
  EXPECT_NE(ta.find("from b"), std::string::npos);
  // Each side saved exactly what the other sent.
  EXPECT_EQ(newest_change(a, "alpha"), text(run.b.sent[1]));
  EXPECT_EQ(newest_change(b, "alpha"), text(run.a.sent[1]));
  EXPECT_NE(a.env.err.find("info: imported peer changes"), std::string::npos);
}

TEST(SyncExchange, MismatchedProjectIdsFailOnBothSides) {
  Side a, b;
  std::string ia = init_project(a, "alpha");
  // Same name, but each init made its own id, and the id decides whether two projects are one.
  std::string ib = init_project(b, "alpha");
  a.selected = b.selected = "alpha";
  const size_t files_a = change_files(a, "alpha").size();
  const size_t files_b = change_files(b, "alpha").size();
  Wire run;
  sync_pair(a, b, run);
  const std::string tail =
      " If this is the same logical project, remove the accidentally initted local copy and "
      "bootstrap with 'ko sync' instead of running 'ko project init <project>' on both machines";
  ASSERT_FALSE(a.result.ok());
  ASSERT_FALSE(b.result.ok());
  EXPECT_EQ(a.result.error().message(), "project identity mismatch: local 'alpha' (" + ia +
                                            ") vs peer 'alpha' (" + ib + ")." + tail);
  EXPECT_EQ(b.result.error().message(), "project identity mismatch: local 'alpha' (" + ib +
                                            ") vs peer 'alpha' (" + ia + ")." + tail);
  // One message in the chain: each side finds the mismatch by itself from the handshake, and does
  // not merely pass on an abort from its peer.
  EXPECT_EQ(a.result.error().chain().size(), 1u);
  EXPECT_EQ(change_files(a, "alpha").size(), files_a);
  EXPECT_EQ(change_files(b, "alpha").size(), files_b);
}

TEST(SyncExchange, SyncAllPairsProjectsById) {
  Side a, b;
  // Names sort one way, ids (creation order) the other.
  init_project(a, "zeta");
  init_project(a, "mid");
  init_project(a, "alpha");
  for (const char* p : {"zeta", "mid", "alpha"}) share(a, b, p);
  init_project(a, "only-a");
  add_task(a, "zeta", "z on a");
  add_task(b, "alpha", "alpha on b");
  // The loop above left the last shared project selected; clearing it makes both sides offer all
  // their projects.
  a.selected.reset();
  Wire run;
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  for (const char* p : {"zeta", "mid", "alpha"}) EXPECT_EQ(tasks_json(a, p), tasks_json(b, p)) << p;
  EXPECT_FALSE(path_exists(project_dir(b.root(), "only-a")));
  // Reports in ascending project-id order: zeta was created first.
  auto zeta = a.env.err.find("synced: zeta");
  auto mid = a.env.err.find("synced: mid");
  auto alpha = a.env.err.find("synced: alpha");
  // Checking alpha is enough. A missing report gives npos, the largest value, so if zeta or mid
  // were absent one of the comparisons below would fail.
  ASSERT_NE(alpha, std::string::npos) << a.env.err;
  EXPECT_LT(zeta, mid);
  EXPECT_LT(mid, alpha);
  // Handshake, then one update per shared project each way.
  ASSERT_EQ(run.a.sent.size(), 4u);
  EXPECT_EQ(newest_change(b, "zeta"), text(run.a.sent[1]));
  EXPECT_EQ(newest_change(a, "alpha"), text(run.b.sent[3]));
}

TEST(SyncExchange, ProjectIdListedTwicePairsOnce) {
  Side a, b;
  std::string id = init_project(a, "alpha");
  share(a, b, "alpha");
  // A copied project directory: two local names, one id.
  fs::copy(project_dir(a.root(), "alpha"), project_dir(a.root(), "copy"),
           fs::copy_options::recursive);
  a.selected.reset();
  Wire run;
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  // A handshake and one update; pairing the copied directory as well would have made a third
  // message.
  EXPECT_EQ(run.a.sent.size(), 2u);
  EXPECT_EQ(run.b.sent.size(), 2u);
  EXPECT_NE(a.env.err.find("warning: projects share the id " + id +
                           "; syncing only the first of them, not 'copy'\n"),
            std::string::npos)
      << a.env.err;
  EXPECT_NE(a.env.err.find("synced: alpha"), std::string::npos);
}

TEST(SyncExchange, SelectedSideAnswersAnOlderBootstrap) {
  Side b;
  init_project(b, "alpha");
  b.selected = "alpha";
  Wire run;
  // Filled by the script with b's second message, the one after its handshake. The script then
  // answers with an empty message, which tells b that the peer has nothing to send.
  Bytes full;
  scripted(b, run, [&](MemoryChannel& peer) {
    (void)peer.send(bytes_of(SyncHandshake{SyncHandshake::Bootstrap{}}.serialize()));
    (void)peer.receive();
    auto update = peer.receive();
    if (update.ok()) full = std::move(*update);
    (void)peer.send({});
  });
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  // From an empty version: the whole history.
  auto store = ProjectStore::open(b.root(), "alpha");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(full, (*store)->export_updates_since({}).value());
  EXPECT_EQ(b.env.err, "synced: alpha (sent " + std::to_string(full.size()) +
                           " bytes, received 0 bytes)\ninfo: peer had no new changes\n");
}

TEST(SyncExchange, NoSharedProject) {
  // Without projects there is nothing to pair; with them the names agree but the ids do not. Both
  // count as success with a notice, not as an error.
  for (bool with_projects : {false, true}) {
    Side a, b;
    if (with_projects) {
      init_project(a, "alpha");
      init_project(b, "alpha");  // same name, other id: not shared
    }
    Wire run;
    sync_pair(a, b, run);
    ASSERT_TRUE(a.result.ok()) << chain(a.result);
    ASSERT_TRUE(b.result.ok()) << chain(b.result);
    EXPECT_EQ(a.env.err, "info: no shared projects to sync\n");
    CommandEnv json_env;
    report_no_shared_projects(true, json_env);
    EXPECT_EQ(json_env.out, "{\"reason\":\"no_shared_projects\",\"synced\":false}\n");
  }
}

TEST(SyncExchange, SelectedProjectFoundUnderAnotherName) {
  Side a, b;
  std::string id = init_project(a, "alpha");
  share(a, b, "alpha");
  ASSERT_TRUE(fs::exists(project_dir(b.root(), "alpha")));
  // The directory name is the local project name, so the rename leaves b with the same id under
  // "beta".
  fs::rename(project_dir(b.root(), "alpha"), project_dir(b.root(), "beta"));
  add_task(a, "alpha", "new on a");
  a.selected = "alpha";
  Wire run;
  sync_pair(a, b, run);
  ASSERT_TRUE(a.result.ok()) << chain(a.result);
  ASSERT_TRUE(b.result.ok()) << chain(b.result);
  // B synced its copy instead of building a second, partial one.
  EXPECT_FALSE(path_exists(project_dir(b.root(), "alpha")));
  EXPECT_EQ(tasks_json(a, "alpha"), tasks_json(b, "beta"));
  // Compares the first line of the output, newline included, so the warning has to come before the
  // report of the sync.
  EXPECT_EQ(b.env.err.substr(0, b.env.err.find('\n') + 1),
            "warning: project name mismatch for id " + id +
                ": local 'beta', peer 'alpha' \xe2\x80\x94 syncing by id\n");
  EXPECT_NE(b.env.err.find("synced: beta"), std::string::npos);
}

TEST(SyncExchange, ReportsInJson) {
  CommandEnv env;
  report_sync_result("alpha", {10, 0, false}, true, env);
  // With JSON asked for, the report goes to out and nothing to err. The keys come in alphabetical
  // order.
  EXPECT_EQ(env.out,
            "{\"project\":\"alpha\",\"received_bytes\":0,\"sent_bytes\":10,\"synced\":true}\n");
  EXPECT_EQ(env.err, "");
}

// ---- Peers that misbehave or fail ----

std::string sync_hs(const std::string& name, const std::string& id) {
  return SyncHandshake{SyncHandshake::Sync{name, id, {}}}.serialize();
}

TEST(SyncExchange, FailingSideTellsItsPeer) {
  // B has "alpha" under another id: it fails, and A, waiting for B's update,
  // hears why at once instead of waiting.
  Side a, b;
  std::string ia = init_project(a, "alpha");
  std::string ib = init_project(b, "alpha");
  // With no selection b gets the shorter wording of the mismatch, unlike the test where both sides
  // selected the project.
  b.selected.reset();
  a.selected = "alpha";
  const size_t files_a = change_files(a, "alpha").size();
  Wire run;
  sync_pair(a, b, run);
  ASSERT_FALSE(b.result.ok());
  std::string short_text = "project identity mismatch: local 'alpha' (" + ib +
                           ") vs peer 'alpha' (" + ia +
                           "). Remove the accidentally initted local copy and bootstrap with 'ko "
                           "sync'";
  EXPECT_EQ(b.result.error().message(), short_text);
  ASSERT_FALSE(a.result.ok());
  // A sees the failure while it waits for the update, and b's own message arrives inside the abort
  // notice.
  EXPECT_EQ(chain(a.result),
            "failed to receive delta from peer / peer stopped the sync: " + short_text + " / ");
  EXPECT_EQ(change_files(a, "alpha").size(), files_a);
}

TEST(SyncExchange, PeerTextsAreEscapedAndPeerNamesValidated) {
  struct Case {
    std::string peer_name;
    bool selected;         // b has "alpha" selected
    std::string expected;  // in b's error
    const char* name;
  } cases[] = {
      {"a\x1b[2Jb", true, "peer 'a\\u{1b}[2Jb' (X\\u{7}Y)", "escaped in the long message"},
      {"../evil", false, "invalid project name '../evil'", "path separator"},
      {"..", false, "invalid project name '..'", "parent"},
      {"x\x1b]0;owned\x07/y", false, "invalid project name 'x\\u{1b}]0;owned\\u{7}/y'",
       "escaped when refused"},
      {"", false, "project name cannot be empty", "empty"},
  };
  // The script announces an id b does not have. With "alpha" selected, b stops at the mismatch and
  // prints the peer's name and id escaped; without a selection it would create a project of that
  // name, so the name is checked first.
  for (const Case& c : cases) {
    Side b;
    init_project(b, "alpha");
    if (c.selected) b.selected = "alpha";
    Wire run;
    std::string notice;
    scripted(b, run, [&](MemoryChannel& peer) {
      (void)peer.send(bytes_of(sync_hs(c.peer_name, "X\x07Y")));
      (void)peer.receive();  // b's handshake
      // What follows b's handshake must be the notice of its failure, not an update.
      auto next = peer.receive();
      ASSERT_TRUE(next.ok()) << c.name;
      EXPECT_TRUE(read_abort_notice(*next, &notice)) << c.name;
    });
    ASSERT_FALSE(b.result.ok()) << c.name;
    EXPECT_NE(b.result.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << b.result.error().message();
    // The notice carries the same escaped text as b's own error, and no directory was made for the
    // refused name.
    EXPECT_EQ(notice, b.result.error().message()) << c.name;
    EXPECT_EQ(list_projects(b.root()).value(), std::vector<std::string>{"alpha"}) << c.name;
  }
}

TEST(SyncExchange, RefusedHandshakesAndOlderPeers) {
  struct Case {
    std::string handshake;
    std::string expected;
    const char* name;
  } cases[] = {
      {SyncHandshake{SyncHandshake::Bootstrap{}}.serialize(),
       "peer is running an older version of ko that does not support SyncAll. Upgrade ko on both "
       "machines and try again / ",
       "older peer"},
      {"{\"mode\":\"Nope\"}",
       "peer sent incompatible handshake (are both sides running the same version of ko?) / "
       "unknown variant `Nope`, expected one of `Sync`, `Bootstrap`, `SyncAll` / ",
       "unknown mode"},
      {text(abort_notice("no \x1b disk")),
       "failed to receive handshake / peer stopped the sync: no \\u{1b} disk / ", "peer stopped"},
  };
  // Side b has no projects and no selection in any of these cases. It has to send a notice and
  // close its channel even when the peer has already said that it stopped.
  for (const Case& c : cases) {
    Side b;
    Wire run;
    bool told = false;
    scripted(b, run, [&](MemoryChannel& peer) {
      (void)peer.send(bytes_of(c.handshake));
      (void)peer.receive();
      auto next = peer.receive();
      std::string reason;
      told = next.ok() && read_abort_notice(*next, &reason);
    });
    EXPECT_EQ(chain(b.result), c.expected) << c.name;
    EXPECT_TRUE(told) << c.name;
    EXPECT_TRUE(run.b.closed()) << c.name;
  }
}

// The side that sends a bootstrap hears of its peer's failure to save it:
// the peer's empty answer comes only once the project is saved.
TEST(SyncExchange, BootstrapThatFailsToSaveFailsBothSides) {
  Side a, b;
  init_project(a, "alpha");
  a.selected = "alpha";
  const size_t files_a = change_files(a, "alpha").size();
  // B cannot take its bindings lock, which a bootstrap holds while it saves.
  fs::create_directories(bindings_lock_path(b.root()));
  // The lock path was created as a directory, so it cannot be opened as a lock file and b fails
  // after it has received the project.
  Wire run;
  sync_pair(a, b, run);
  ASSERT_FALSE(b.result.ok());
  ASSERT_FALSE(a.result.ok()) << a.env.err;
  EXPECT_EQ(chain(a.result), "failed to receive delta from peer / peer stopped the sync: " +
                                 b.result.error().message() + " / ");
  // No "synced" line on a: success is reported only after the peer's answer, and here that answer
  // is the abort notice.
  EXPECT_EQ(a.env.err, "");
  EXPECT_EQ(change_files(a, "alpha").size(), files_a);
  EXPECT_TRUE(list_projects(b.root()).value().empty());
}

TEST(SyncExchange, FailedBootstrapCanBeRetried) {
  Side a, b;
  init_project(a, "alpha");
  {
    // The first attempt gets its own Wire, since messages left in the queues would be read by the
    // retry.
    Wire run;
    scripted(b, run, [&](MemoryChannel& peer) {
      (void)peer.send(bytes_of(sync_hs("alpha", "01ARZ3NDEKTSV4RRFFQ69G5FAV")));
      (void)peer.receive();
      (void)peer.send(bytes_of("kelp not really an update"));
      (void)peer.receive();  // b's answer
    });
    ASSERT_FALSE(b.result.ok());
    EXPECT_NE(chain(b.result).find("failed to import bootstrap delta from peer"), std::string::npos)
        << chain(b.result);
    // No half-made project may stay behind; otherwise the name would be taken and the share below
    // would not start from an empty directory.
    EXPECT_TRUE(list_projects(b.root()).value().empty());
  }
  b.env = {};
  share(a, b, "alpha");
  EXPECT_EQ(tasks_json(a, "alpha"), tasks_json(b, "alpha"));
}

TEST(SyncExchange, RefusedUpdateWritesNothing) {
  struct Case {
    const char* key;
    kelp::KelpValue value;
    const char* expected;
  } cases[] = {
      {"project_id", kelp::KelpValue::from_text("01ARZ3NDEKTSV4RRFFQ69G5FAV"),
       "peer update changes meta.project_id"},
      {"schema_version", kelp::KelpValue::from_i64(7), "peer update changes meta.schema_version"},
  };
  for (const Case& c : cases) {
    Side a, b;
    std::string id = init_project(a, "alpha");
    share(a, b, "alpha");
    // An update from A's copy that rewrites the project's meta, never saved on A.
    Bytes evil;
    {
      auto store = ProjectStore::open(a.root(), "alpha");
      ASSERT_TRUE(store.ok());
      // Taken before the change to meta, so the export below contains that change and nothing
      // else.
      auto vv = (*store)->oplog_vv();
      kelp::KelpMap meta((*store)->doc().get_map("meta"));
      ASSERT_TRUE(meta.insert(c.key, c.value).ok());
      auto bytes = (*store)->export_updates_since(vv);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      evil = std::move(*bytes);
    }
    b.selected = "alpha";
    // Counted after the share, so an unchanged number shows that the refused update was not saved.
    const size_t files_b = change_files(b, "alpha").size();
    Wire run;
    scripted(b, run, [&](MemoryChannel& peer) {
      (void)peer.send(bytes_of(sync_hs("alpha", id)));
      (void)peer.receive();  // handshake
      (void)peer.receive();  // b's update
      (void)peer.send(evil);
    });
    ASSERT_FALSE(b.result.ok()) << c.key;
    // The outer message is the general one; the key that was refused is named further down the
    // chain.
    EXPECT_EQ(b.result.error().message(), "failed to import peer delta") << c.key;
    EXPECT_NE(chain(b.result).find(c.expected), std::string::npos) << chain(b.result);
    EXPECT_EQ(change_files(b, "alpha").size(), files_b) << c.key;
    // The altered copy of a was never saved, so a still has the state that both sides shared, and
    // b must match it.
    EXPECT_EQ(tasks_json(a, "alpha"), tasks_json(b, "alpha")) << c.key;
  }
}

}  // namespace
}  // namespace ko
