// Two real `ko` processes, each with its own HOME, syncing through a mailbox
// server on loopback.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelp/api/kelp.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/device_id.h"
#include "src/db/project_store.h"
#include "src/db/ulid.h"
#include "tests/wormhole/test_processes.h"

namespace ko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wormhole::testing::MailboxServer;
using wormhole::testing::Process;
using wormhole::testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One machine: a HOME and a working directory below it.
class Machine {
 public:
  explicit Machine(std::string url) : url_(std::move(url)) { fs::create_directories(dir("work")); }
  std::string dir(const std::string& sub) const {
    fs::create_directories(fs::path(home_.path()) / sub);
    return (fs::path(home_.path()) / sub).string();
  }
  fs::path root() const { return fs::path(home_.path()) / ".local" / "share" / "ko"; }

  struct Run {
    Process process;
    std::string log;  // its standard error
  };
  // Starts `ko args...` in `cwd` (a directory below HOME).
  std::optional<Run> spawn(const std::vector<std::string>& args, const std::string& cwd = "work") {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home_.path(),
                                     "KO_SYNC_RENDEZVOUS_URL=" + url_, "NO_COLOR=1", KO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string log = home_.path() + "/stderr." + std::to_string(++runs_);
    auto p = Process::spawn(argv, dir(cwd), log, true);
    if (!p) return std::nullopt;
    return Run{std::move(*p), log};
  }
  // Reads the rest of a run's output.
  static Outcome finish(Run& r) {
    Outcome o;
    while (auto line = r.process.read_line(60s)) o.out += *line + "\n";
    o.status = r.process.wait(60s);
    o.err = wormhole::testing::read_file(r.log);
    return o;
  }
  Outcome run(const std::vector<std::string>& args, const std::string& cwd = "work") {
    auto r = spawn(args, cwd);
    if (!r) return {};
    return finish(*r);
  }

  std::optional<Run> spawn_list(const std::string& project) {
    return spawn({"--project", project, "list", "--json"});
  }
  // Setup goes through the store in this process: a ko run costs a second
  // or more under the sanitizers.
  void init(const std::string& project) {
    auto store = ProjectStore::init(root(), project);
    ASSERT_TRUE(store.ok()) << store.error().message();
  }
  void add_task(const std::string& project, const std::string& title) {
    auto store = ProjectStore::open(root(), project, ProjectOpenMode::Write);
    ASSERT_TRUE(store.ok()) << store.error().message();
    NewTask t;
    t.id = new_ulid().to_string();
    t.title = title;
    t.task_type = "task";
    t.timestamp = "2026-01-02T03:04:05Z";
    auto r = (*store)->create_task(t);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::string project_id(const std::string& project) {
    auto store = ProjectStore::open(root(), project);
    if (!store.ok()) return "";
    auto id = (*store)->project_id();
    return id.ok() ? *id : "";
  }
  std::vector<fs::path> change_files(const std::string& project) {
    auto files = list_delta_files(project_dir(root(), project));
    if (!files.ok()) return {};
    sort_delta_files(*files);
    return *files;
  }

 private:
  TempDir home_;
  std::string url_;
  std::string log_;
  int runs_ = 0;
};

class SyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MailboxServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << "no mailbox server";
  }

  // A runs `ko sync --json` (plus `a_args`), B joins with the code it shows
  // (plus `b_args`). Returns both outcomes.
  std::pair<Outcome, Outcome> sync(Machine& a, Machine& b, std::vector<std::string> a_args = {},
                                   std::vector<std::string> b_args = {},
                                   const std::string& a_cwd = "work",
                                   const std::string& b_cwd = "work") {
    std::vector<std::string> args = {"sync", "--json"};
    args.insert(args.end(), a_args.begin(), a_args.end());
    auto pa = a.spawn(args, a_cwd);
    if (!pa) return {};
    auto first = pa->process.read_line(30s);
    if (!first) return {Machine::finish(*pa), {}};
    auto code = nlohmann::json::parse(*first, nullptr, false);
    // Exactly the code object comes first, before anyone joined.
    EXPECT_TRUE(code.is_object() && code.size() == 1 && code["code"].is_string()) << *first;
    code_ = code.value("code", "");
    std::vector<std::string> bargs = {"sync", code_};
    bargs.insert(bargs.end(), b_args.begin(), b_args.end());
    auto pb = b.spawn(bargs, b_cwd);
    if (!pb) return {};
    Outcome ob = Machine::finish(*pb);
    Outcome oa = Machine::finish(*pa);
    oa.out = *first + "\n" + oa.out;
    // With --json nothing labelled wormhole: reaches standard error.
    EXPECT_EQ(oa.err.find("wormhole:"), std::string::npos) << oa.err;
    return {oa, ob};
  }

  std::string url() const { return server_->url(); }
  std::string code_;
  MailboxServer* server_ = nullptr;
};

// `ko list --json` of each project on both machines, run side by side;
// fails the test unless both sides agree. Returns A's lists.
std::vector<std::string> lists_agree(Machine& a, Machine& b,
                                     const std::vector<std::string>& projects) {
  std::vector<Machine::Run> runs;
  for (const std::string& p : projects) {
    for (Machine* m : {&a, &b}) {
      auto r = m->spawn_list(p);
      if (r) runs.push_back(std::move(*r));
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < runs.size(); i += 2) {
    Outcome oa = Machine::finish(runs[i]), ob = Machine::finish(runs[i + 1]);
    EXPECT_EQ(oa.status, 0) << oa.err;
    EXPECT_EQ(oa.out, ob.out) << projects[i / 2];
    out.push_back(oa.out);
  }
  EXPECT_EQ(out.size(), projects.size());
  out.resize(projects.size());
  return out;
}

std::string json_report(const std::string& project, uint64_t received, uint64_t sent) {
  return "{\"project\":\"" + project + "\",\"received_bytes\":" + std::to_string(received) +
         ",\"sent_bytes\":" + std::to_string(sent) + ",\"synced\":true}\n";
}

// Gives `b` `a`'s project as a bootstrap would, without a sync: same id,
// same history (b's own device id for later changes).
void copy_project(const Machine& a, const Machine& b, const std::string& project) {
  fs::create_directories(b.root() / "projects");
  fs::copy(project_dir(a.root(), project), project_dir(b.root(), project),
           fs::copy_options::recursive);
}

TEST_F(SyncRun, BootstrapThenBothSidesSelectedConverge) {
  Machine a(url()), b(url());
  a.init("alpha");
  a.add_task("alpha", "first");

  // Bootstrap into an empty data directory.
  auto [oa, ob] = sync(a, b, {"--project", "alpha"});
  ASSERT_EQ(oa.status, 0) << oa.err;
  ASSERT_EQ(ob.status, 0) << ob.err;
  auto sizes = nlohmann::json::parse(oa.out.substr(oa.out.find('\n') + 1), nullptr, false);
  uint64_t sent = sizes.value("sent_bytes", uint64_t{0});
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(oa.out.substr(oa.out.find('\n') + 1), json_report("alpha", 0, sent));
  EXPECT_EQ(ob.err,
            "wormhole: connecting...\nwormhole: connected, bootstrapping from peer...\n"
            "synced: alpha (sent 0 bytes, received " +
                std::to_string(sent) + " bytes)\ninfo: imported peer changes\n");
  EXPECT_EQ(ob.out, "");
  EXPECT_NE(lists_agree(a, b, {"alpha"})[0].find("first"), std::string::npos);
  EXPECT_TRUE(b.change_files("alpha").empty());
  EXPECT_FALSE(fs::exists(b.root() / "bindings.json"));  // nothing bound

  // Edits on both sides, both with the project selected.
  a.add_task("alpha", "from a");
  b.add_task("alpha", "from b");
  std::vector<uint8_t> for_b, for_a;  // what each side will send
  {
    auto sa = ProjectStore::open(a.root(), "alpha");
    auto sb = ProjectStore::open(b.root(), "alpha");
    ASSERT_TRUE(sa.ok() && sb.ok());
    for_b = (*sa)->export_updates_since((*sb)->oplog_vv()).value();
    for_a = (*sb)->export_updates_since((*sa)->oplog_vv()).value();
  }
  // B's selection comes from a binding of its working directory.
  ASSERT_EQ(b.run({"project", "bind", "alpha"}).status, 0);
  auto [ra, rb] = sync(a, b, {"--project", "alpha"}, {"--json"});
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(rb.out, json_report("alpha", for_b.size(), for_a.size()));
  EXPECT_EQ(rb.err, "");
  std::string la = lists_agree(a, b, {"alpha"})[0];
  EXPECT_NE(la.find("from a"), std::string::npos);
  EXPECT_NE(la.find("from b"), std::string::npos);
  // The saved change file holds exactly the bytes the peer sent.
  auto fa = a.change_files("alpha"), fb = b.change_files("alpha");
  ASSERT_FALSE(fa.empty());
  ASSERT_FALSE(fb.empty());
  std::string want_a(for_a.begin(), for_a.end()), want_b(for_b.begin(), for_b.end());
  EXPECT_EQ(wormhole::testing::read_file(fa.back().string()), want_a);
  EXPECT_EQ(wormhole::testing::read_file(fb.back().string()), want_b);
}

// A data directory copied to a second machine carries the device id: both
// sides editing after the copy must not issue changes under the same ids,
// or each would take the other's for one it has and they would never
// converge.
TEST_F(SyncRun, CopiedDataDirectoryBothEditThenConverge) {
  Machine a(url()), b(url());
  a.init("alpha");
  a.add_task("alpha", "before the copy");
  fs::create_directories(b.root().parent_path());
  fs::copy(a.root(), b.root(), fs::copy_options::recursive);
  for (auto [m, title] : {std::pair{&a, "edit on a"}, std::pair{&b, "edit on b"}}) {
    Outcome o = m->run({"--project", "alpha", "create", title});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  auto [oa, ob] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
  ASSERT_EQ(oa.status, 0) << oa.err;
  ASSERT_EQ(ob.status, 0) << ob.err;
  std::string la = lists_agree(a, b, {"alpha"})[0];
  for (const char* title : {"before the copy", "edit on a", "edit on b"}) {
    EXPECT_NE(la.find(title), std::string::npos) << title << "\n" << la;
  }
}

// Puts the data directory `root` back to `saved`, a copy of it, as a disk
// snapshot restored in place would: every file that was there keeps its
// inode (the saved content is written into it), files made since go.
void restore_in_place(const fs::path& saved, const fs::path& root) {
  std::vector<fs::path> now;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) now.push_back(e.path());
  }
  for (const fs::path& f : now) {
    fs::path was = saved / fs::relative(f, root);
    if (!fs::exists(was)) {
      fs::remove(f);
      continue;
    }
    std::string content = wormhole::testing::read_file(was.string());
    std::ofstream(f, std::ios::binary | std::ios::trunc) << content;
  }
}

// A data directory rolled back in place (a disk snapshot restored keeping
// every inode, under the same boot) issues again ids it issued before the
// rollback, and nothing local tells. A sync with a peer that holds the lost
// changes is refused on both sides with nothing taken, and the way out the
// message gives merges both.
TEST_F(SyncRun, RolledBackDataDirectoryIsRefusedThenMergedAsTold) {
  Machine a(url()), b(url());
  a.init("alpha");
  a.add_task("alpha", "before");
  copy_project(a, b, "alpha");
  TempDir saved;
  const fs::path snapshot = fs::path(saved.path()) / "ko";
  fs::copy(a.root(), snapshot, fs::copy_options::recursive);
  a.add_task("alpha", "lost 1");
  a.add_task("alpha", "lost 2");
  {
    auto [oa, ob] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
    ASSERT_EQ(oa.status, 0) << oa.err;
    ASSERT_EQ(ob.status, 0) << ob.err;
  }
  restore_in_place(snapshot, a.root());
  a.add_task("alpha", "after the rollback");

  const kelp::PeerID device = load_or_create_device_id(a.root()).value();
  kelp::Counter issued = 0, held = 0;
  {
    auto sa = ProjectStore::open(a.root(), "alpha");
    auto sb = ProjectStore::open(b.root(), "alpha");
    ASSERT_TRUE(sa.ok() && sb.ok());
    issued = (*sa)->oplog_vv().end_of(device);
    held = (*sb)->oplog_vv().end_of(device);
  }
  const auto files_a = a.change_files("alpha"), files_b = b.change_files("alpha");
  auto [oa, ob] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
  const std::string refusal =
      "peer holds changes to project 'alpha' made under this device's id " +
      std::to_string(device) + " that this device did not make (it issued counters up to " +
      std::to_string(issued) + ", the peer holds up to " + std::to_string(held) +
      "): another copy of this data directory (a cloned disk or snapshot, a container image, an "
      "overlay mount) wrote under the same id, so the two copies' changes cannot be merged. "
      "Nothing was imported. To merge them, keep one copy: on the other run 'ko --project alpha "
      "export > tasks.jsonl' and 'ko project delete alpha', bootstrap the project again with 'ko "
      "sync', then run 'ko --project alpha import tasks.jsonl'";
  EXPECT_EQ(oa.status, 1);
  EXPECT_EQ(ob.status, 1);
  EXPECT_EQ(oa.err, "error: " + refusal + "\n");
  EXPECT_NE(ob.err.find("caused by: peer stopped the sync: " + refusal + "\n"), std::string::npos)
      << ob.err;
  EXPECT_EQ(a.change_files("alpha"), files_a);
  EXPECT_EQ(b.change_files("alpha"), files_b);

  // The way out, on the rolled-back side.
  Outcome exported = a.run({"--project", "alpha", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string saved_tasks = a.dir("work") + "/tasks.jsonl";
  std::ofstream(saved_tasks) << exported.out;
  ASSERT_EQ(a.run({"project", "delete", "alpha"}).status, 0);
  {
    auto [ob2, oa2] = sync(b, a, {"--project", "alpha"});
    ASSERT_EQ(ob2.status, 0) << ob2.err;
    ASSERT_EQ(oa2.status, 0) << oa2.err;
  }
  Outcome imported = a.run({"--project", "alpha", "import", saved_tasks});
  ASSERT_EQ(imported.status, 0) << imported.err;
  {
    auto [oa3, ob3] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
    ASSERT_EQ(oa3.status, 0) << oa3.err;
    ASSERT_EQ(ob3.status, 0) << ob3.err;
  }
  std::string la = lists_agree(a, b, {"alpha"})[0];
  for (const char* title : {"before", "lost 1", "lost 2", "after the rollback"}) {
    EXPECT_NE(la.find(title), std::string::npos) << title << "\n" << la;
  }
}

TEST_F(SyncRun, MismatchedProjectIdsFailOnBothSides) {
  Machine a(url()), b(url());
  a.init("alpha");
  b.init("alpha");
  std::string ia = a.project_id("alpha"), ib = b.project_id("alpha");
  auto [oa, ob] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
  const std::string tail =
      " If this is the same logical project, remove the accidentally initted local copy and "
      "bootstrap with 'ko sync' instead of running 'ko project init <project>' on both "
      "machines\n";
  EXPECT_EQ(oa.status, 1);
  EXPECT_EQ(ob.status, 1);
  EXPECT_EQ(oa.err, "error: project identity mismatch: local 'alpha' (" + ia +
                        ") vs peer 'alpha' (" + ib + ")." + tail);
  EXPECT_NE(ob.err.find("error: project identity mismatch: local 'alpha' (" + ib +
                        ") vs peer 'alpha' (" + ia + ")." + tail),
            std::string::npos)
      << ob.err;
  EXPECT_TRUE(a.change_files("alpha").empty());
  EXPECT_TRUE(b.change_files("alpha").empty());
}

// A peer whose project holds a task that does not read (a status outside
// its value set) sends it in its update: the receiving side refuses the
// update, naming the task, and saves nothing.
TEST_F(SyncRun, UpdateWithAnUnreadableTaskIsRefused) {
  Machine a(url()), b(url());
  a.init("alpha");
  a.add_task("alpha", "first");
  copy_project(a, b, "alpha");
  const std::string bad = new_ulid().to_string();
  {
    auto store = ProjectStore::open(a.root(), "alpha", ProjectOpenMode::Write);
    ASSERT_TRUE(store.ok());
    kelp::KelpDoc& doc = (*store)->doc();
    kelp::VersionVector vv = doc.oplog_vv();
    {
      kelp::KelpMap tasks(doc.get_map("tasks"));
      auto task = tasks.insert_container(bad, kelp::KelpMap::create());
      ASSERT_TRUE(task.ok());
      for (const char* k :
           {"title", "description", "type", "priority", "effort", "created_at", "updated_at"}) {
        ASSERT_TRUE(task->insert(k, kelp::KelpValue::from_text("low")).ok());
      }
      ASSERT_TRUE(task->insert("status", kelp::KelpValue::from_text("bogus\x1b]0;x\x07")).ok());
    }
    auto bytes = doc.export_public(kelp::ExportMode::updates(vv));
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE((*store)->write_delta_file(*bytes).ok());
  }
  const size_t files_b = b.change_files("alpha").size();
  auto [oa, ob] = sync(a, b, {"--project", "alpha"}, {"--project", "alpha"});
  EXPECT_EQ(ob.status, 1) << ob.err;
  EXPECT_NE(ob.err.find("peer update holds unreadable task '" + bad +
                        "': status: invalid status 'bogus\\u{1b}]0;x\\u{7}'"),
            std::string::npos)
      << ob.err;
  EXPECT_EQ(b.change_files("alpha").size(), files_b);
  Outcome list = b.run({"--project", "alpha", "list", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_NE(list.out.find("first"), std::string::npos);
}

TEST_F(SyncRun, SyncAllOfThreeSharedProjects) {
  Machine a(url()), b(url());
  // Created in this order, so their ids ascend zeta, mid, alpha.
  for (const char* p : {"zeta", "mid", "alpha"}) {
    a.init(p);
    a.add_task(p, std::string("task of ") + p);
    copy_project(a, b, p);
  }
  a.add_task("zeta", "zeta on a");
  b.add_task("alpha", "alpha on b");
  // Neither side has a selection in "work".
  auto [oa, ob] = sync(a, b, {}, {"--json"});
  ASSERT_EQ(oa.status, 0) << oa.err;
  ASSERT_EQ(ob.status, 0) << ob.err;
  auto l = lists_agree(a, b, {"zeta", "mid", "alpha"});
  EXPECT_NE(l[0].find("zeta on a"), std::string::npos);
  EXPECT_NE(l[2].find("alpha on b"), std::string::npos);
  // One report per project, in project-id order, after the code line.
  std::vector<std::string> order;
  size_t at = oa.out.find('\n') + 1;
  while (at < oa.out.size()) {
    size_t nl = oa.out.find('\n', at);
    order.push_back(nlohmann::json::parse(oa.out.substr(at, nl - at)).value("project", ""));
    at = nl + 1;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "mid", "alpha"}));
  EXPECT_EQ(ob.err.find("wormhole:"), std::string::npos) << ob.err;
}

TEST_F(SyncRun, NoSharedProject) {
  Machine a(url()), b(url());
  a.init("alpha");
  b.init("beta");
  // A without --json announces its code on standard error.
  auto pa = a.spawn({"sync"});
  ASSERT_TRUE(pa);
  std::string announced;
  for (int i = 0; i < 600 && announced.find("waiting for peer...\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    announced = wormhole::testing::read_file(pa->log);
  }
  const std::string head = "wormhole: run on the other machine:\n\n  ko sync ";
  ASSERT_EQ(announced.substr(0, head.size()), head) << announced;
  std::string code = announced.substr(head.size(), announced.find('\n', head.size()) - head.size());
  Outcome ob = b.run({"sync", code, "--json"});
  Outcome oa = Machine::finish(*pa);
  EXPECT_EQ(oa.status, 0) << oa.err;
  EXPECT_EQ(ob.status, 0) << ob.err;
  EXPECT_EQ(oa.out, "");
  EXPECT_EQ(oa.err, head + code +
                        "\n\nwaiting for peer...\n"
                        "wormhole: connected, syncing all shared projects...\n"
                        "info: no shared projects to sync\n");
  EXPECT_EQ(ob.out, "{\"reason\":\"no_shared_projects\",\"synced\":false}\n");
  EXPECT_EQ(ob.err, "");
  EXPECT_FALSE(fs::exists(project_dir(a.root(), "beta")));
  EXPECT_FALSE(fs::exists(project_dir(b.root(), "alpha")));
}

TEST_F(SyncRun, WrongCodeFailsBothSides) {
  Machine a(url()), b(url());
  auto pa = a.spawn({"sync", "--json"});
  ASSERT_TRUE(pa);
  auto first = pa->process.read_line(30s);
  ASSERT_TRUE(first);
  std::string code = nlohmann::json::parse(*first).value("code", "");
  std::string wrong = code.substr(0, code.find('-')) + "-wrong-words";
  Outcome ob = b.run({"sync", wrong});
  Outcome oa = Machine::finish(*pa);
  EXPECT_EQ(ob.status, 1);
  EXPECT_EQ(oa.status, 1);
  EXPECT_NE(ob.err.find("error: wormhole key exchange failed\n"), std::string::npos) << ob.err;
  EXPECT_NE(oa.err.find("error: wormhole key exchange failed\n"), std::string::npos) << oa.err;
  // The code is never part of an error.
  EXPECT_EQ(oa.err.find(code), std::string::npos);
}

TEST_F(SyncRun, FailuresBeforeAnyTraffic) {
  // Nobody listens at this address: reaching the network would fail otherwise.
  Machine a("ws://127.0.0.1:" + std::to_string(wormhole::testing::free_port()) + "/v1");
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"sync", "abc"}, "error: invalid wormhole code\n"},
      {{"--project", "nope", "sync"},
       "error: project 'nope' is not initialized. Run 'ko project init nope'\n"},
  };
  for (const Case& c : cases) {
    Outcome o = a.run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), c.first_line);
  }
}

}  // namespace
}  // namespace ko
