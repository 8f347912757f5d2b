// This client against the reference Python client, in both roles, through a
// real mailbox server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "test_processes.h"
#include "wormhole/wormhole.h"

namespace wormhole {
namespace {

using namespace std::chrono_literals;
using testing::MailboxServer;
using testing::Process;

// Runs this client against a Python peer process through a mailbox server, once creating the
// mailbox and once joining the peer's. The fixture uses a shared server, starts a runtime for each
// test and spawns the peer with its log in a temporary directory. Both tests get a mailbox
// connection, turn it into a Wormhole through key_exchange and hand that to talk_to_python, whose
// order of sends and receives has to match the peer's. The peer's exit status is checked last.
AppConfig sync_config(const std::string& url) { return testing::test_config(url, "ko.sync.v1"); }

// The exchange the Python peer runs: it sends {"from": "python"}, then echoes
// three messages. Returns what went wrong, or nothing.
std::string talk_to_python(Wormhole& w) {
  if (w.peer_app_version() != nlohmann::json{{"v", 1}})
    return "app version " + w.peer_app_version().dump();
  Result<nlohmann::ordered_json> hello = w.receive_json();
  if (!hello.ok()) return "receive json: " + hello.error().message;
  if (*hello != nlohmann::ordered_json{{"from", "python"}}) return "json differs: " + hello->dump();
  Bytes binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<uint8_t>(i));
  const nlohmann::ordered_json ours = {{"from", "c++"}, {"n", 1}};
  // The sends stop at the first failure. Besides JSON they cover an empty body and one holding
  // each byte value once, so a zero byte or bytes that are not valid UTF-8 must survive the trip.
  if (!w.send_json(ours).ok() || !w.send_bytes(Bytes{}).ok() || !w.send_bytes(binary).ok()) {
    return "send failed";
  }
  Result<nlohmann::ordered_json> echoed = w.receive_json();
  // Comparing the dumped text also checks key order, which ordered_json keeps as inserted.
  if (!echoed.ok() || echoed->dump() != ours.dump()) return "json echo differs";
  Result<Bytes> empty = w.receive_bytes();
  if (!empty.ok() || !empty->empty()) return "empty echo differs";
  Result<Bytes> bytes = w.receive_bytes();
  if (!bytes.ok() || *bytes != binary) return "binary echo differs";
  Result<void> closed = w.close();
  if (!closed.ok()) return "close: " + closed.error().message;
  return "";
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MailboxServer::shared();
    ASSERT_NE(server_, nullptr) << "the mailbox server did not start";
    Result<std::unique_ptr<Runtime>> rt = Runtime::start(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
  }

  std::optional<Process> start_peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        WORMHOLE_TEST_PYTHON, std::string(std::getenv("WORMHOLE_TEST_DIR")) + "/python_peer.py",
        server_->url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::spawn(argv, dir_, dir_ + "/peer.log", true);
  }

  std::string peer_log() const { return testing::read_file(dir_ + "/peer.log"); }

  MailboxServer* server_ = nullptr;
  std::unique_ptr<Runtime> runtime_;
  testing::TempDir temp_;
  // Has to stay below temp_, because members are initialised in order of declaration and this one
  // reads the path from it.
  const std::string dir_ = temp_.path();
};

TEST_F(InteropTest, PythonJoinsOurMailbox) {
  Result<CreatedMailbox> created = create_mailbox(*runtime_, sync_config(server_->url()), 2);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // The peer must be started before key_exchange, which waits for the other side. It needs the
  // code as text, so that is read before the mailbox is moved away.
  std::optional<Process> peer = start_peer({"join", display_code(created->code)});
  ASSERT_TRUE(peer.has_value());
  Result<Wormhole> w = key_exchange(std::move(created->mailbox));
  ASSERT_TRUE(w.ok()) << w.error().message << "\n" << peer_log();
  EXPECT_EQ(talk_to_python(*w), "");
  // Success on this side is not enough: the peer must also end with status 0 within 30 seconds.
  EXPECT_EQ(peer->wait(30s), 0) << peer_log();
}

TEST_F(InteropTest, WeJoinPythonsMailbox) {
  std::optional<Process> peer = start_peer({"allocate"});
  ASSERT_TRUE(peer.has_value());
  // Here the peer creates the mailbox, so its code has to be read from its output before this side
  // can join.
  std::optional<std::string> line = peer->read_line(30s);
  ASSERT_TRUE(line.has_value()) << "no code from the peer\n" << peer_log();
  Result<Code> code = parse_code(*line);
  ASSERT_TRUE(code.ok()) << code.error().message;
  Result<MailboxConnection> mc =
      connect_to_mailbox(*runtime_, sync_config(server_->url()), *code, false);
  ASSERT_TRUE(mc.ok()) << mc.error().message;
  Result<Wormhole> w = key_exchange(std::move(*mc));
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(talk_to_python(*w), "");
  EXPECT_EQ(peer->wait(30s), 0) << peer_log();
}

}  // namespace
}  // namespace wormhole
