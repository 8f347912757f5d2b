// A peer that stops answering once the keys are agreed: the sync fails after
// the silence limit, with a clear error and nothing saved, instead of
// waiting forever. The exchange runs in this process against a wormhole the
// test holds open and never writes to after its handshake, or against a
// `ko` that stops mid-way.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/file_lock.h"
#include "src/db/project_store.h"
#include "src/sync/handshake.h"
#include "src/sync/sync_exchange.h"
#include "tests/src/db/test_dirs.h"
#include "tests/wormhole/test_processes.h"
#include "wormhole/wormhole.h"

namespace ko {
namespace {

using namespace std::chrono_literals;

TEST(PeerSilence, SilentPeerFailsTheSyncAndNothingIsSaved) {
  wormhole::testing::MailboxServer* server = wormhole::testing::MailboxServer::shared();
  if (server == nullptr) GTEST_SKIP() << "no mailbox server";
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv url_env("KO_SYNC_RENDEZVOUS_URL", server->url());
  ScopedEnv project_env("KO_PROJECT", "alpha");
  auto root = data_dir();
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(ProjectStore::init(*root, "alpha").ok());

  auto runtime = wormhole::Runtime::start(2);
  ASSERT_TRUE(runtime.ok());
  auto created = wormhole::create_mailbox(**runtime, wormhole_app_config(), SYNC_CODE_WORDS);
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::string code = wormhole::display_code(created->code);

  CommandEnv env;
  auto started = std::chrono::steady_clock::now();
  std::future<AppResult<void>> ours = std::async(std::launch::async, [&] {
    return sync_exchange(**runtime, home.path(), code, /*json=*/true, env, /*peer_silence=*/2s);
  });
  // The peer agrees the keys, takes our handshake and then says nothing.
  auto peer = wormhole::key_exchange(std::move(created->mailbox));
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  auto handshake = peer->receive_bytes();
  ASSERT_TRUE(handshake.ok()) << handshake.error().message;
  EXPECT_TRUE(SyncHandshake::deserialize(*handshake).ok());

  ASSERT_EQ(ours.wait_for(60s), std::future_status::ready) << "the sync still waits";
  AppResult<void> result = ours.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"failed to receive handshake",
                                      "no message from the peer within 2 seconds"}));
  auto files = list_delta_files(project_dir(*root, "alpha"));
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

// A `ko` bootstrapping our project that stops before it has saved it (it
// waits for a lock the test holds, and is then killed): our side, which sent
// everything, fails once the peer has been silent for the limit instead of
// reporting a sync the peer never finished.
TEST(PeerSilence, BootstrapPeerThatStopsBeforeSavingFailsOurSide) {
  wormhole::testing::MailboxServer* server = wormhole::testing::MailboxServer::shared();
  if (server == nullptr) GTEST_SKIP() << "no mailbox server";
  TempDir home, peer_home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv url_env("KO_SYNC_RENDEZVOUS_URL", server->url());
  ScopedEnv project_env("KO_PROJECT", "alpha");
  auto root = data_dir();
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(ProjectStore::init(*root, "alpha").ok());
  const std::filesystem::path peer_root = peer_home.path() / ".local" / "share" / "ko";
  auto held = lock_bindings(peer_root);
  ASSERT_TRUE(held.ok()) << held.error().message();

  auto peer = wormhole::testing::Process::spawn(
      {"/usr/bin/env", "-u", "KO_PROJECT", "HOME=" + peer_home.path().string(),
       "KO_SYNC_RENDEZVOUS_URL=" + server->url(), "NO_COLOR=1", KO_EXE, "sync", "--json"},
      peer_home.path().string(), (peer_home.path() / "stderr").string(), true);
  ASSERT_TRUE(peer);
  auto first = peer->read_line(30s);
  ASSERT_TRUE(first) << wormhole::testing::read_file((peer_home.path() / "stderr").string());
  std::string code = nlohmann::json::parse(*first, nullptr, false).value("code", "");
  ASSERT_FALSE(code.empty()) << *first;

  auto runtime = wormhole::Runtime::start(2);
  ASSERT_TRUE(runtime.ok());
  CommandEnv env;
  AppResult<void> result =
      sync_exchange(**runtime, home.path(), code, /*json=*/true, env, /*peer_silence=*/3s);
  peer->kill();
  peer->wait(10s);
  ASSERT_FALSE(result.ok()) << env.out;
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"failed to receive delta from peer",
                                      "no message from the peer within 3 seconds"}));
  auto files = list_delta_files(project_dir(*root, "alpha"));
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
  EXPECT_FALSE(std::filesystem::exists(project_dir(peer_root, "alpha")));
}

}  // namespace
}  // namespace ko
