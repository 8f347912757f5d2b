// Two sides of this client meeting through a real mailbox server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "test_processes.h"
#include "wormhole/wormhole.h"

namespace wormhole {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::MailboxServer;

// Lets two ends of this client meet through a mailbox server within one process. One end runs on
// the test thread and the other through std::async, because key_exchange waits for its peer. Both
// ends call run_script with the scripts swapped; it returns text instead of asserting, so the
// helper thread can hand its outcome back through the future. Tests on the fixture use a shared
// server with their own runtime and config, while the MailboxErrors tests start servers of their
// own, one that refuses clients and one that gets killed.
AppConfig config_for(const std::string& url) { return testing::test_config(url, "ko.test.v1"); }

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MailboxServer::shared();
    ASSERT_NE(server_, nullptr) << "the mailbox server did not start";
    Result<std::unique_ptr<Runtime>> rt = Runtime::start(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    config_ = config_for(server_->url());
  }

  MailboxServer* server_ = nullptr;
  // A test's local connections are destroyed before the fixture's members, so the runtime outlives
  // them.
  std::unique_ptr<Runtime> runtime_;
  AppConfig config_;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Both ends can compute the expected bytes without sharing them. As 131 is odd, i * 131 alone
  // would repeat every 256 bytes; i >> 9 adds one more for every 512, so lost or swapped blocks
  // show. With seed 1, b[0] is 1, b[1] is 132 and b[512] is 2.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + (i >> 9) + seed) & 0xff);
  return b;
}

// What each side sends, in order; each side then expects the other's.
struct Script {
  ordered_json hello;
  Bytes empty;
  Bytes small;
  Bytes large;
};

Script script_for(const std::string& name, uint8_t seed) {
  // The seed makes the two directions differ, so an end that got its own messages back would
  // notice. The large body is 10 << 20, or 10485760 bytes.
  return Script{
      ordered_json{{"side", name}, {"n", seed}}, {}, pattern(100, seed), pattern(10 << 20, seed)};
}

// Sends everything first (the mailbox holds it), then receives and checks.
std::string run_script(Wormhole& w, const Script& mine, const Script& theirs) {
  if (!w.send_json(mine.hello).ok()) return "send json failed";
  if (!w.send_bytes(mine.empty).ok()) return "send empty failed";
  if (!w.send_bytes(mine.small).ok()) return "send small failed";
  // Sent as plain bytes, so sending succeeds and the fault appears when the other end reads it as
  // JSON. Both ends send the same two bytes, which is why they are not part of Script.
  if (!w.send_bytes(Bytes{'{', 'x'}).ok()) return "send broken json failed";
  if (!w.send_bytes(mine.large).ok()) return "send large failed";

  Result<ordered_json> hello = w.receive_json();
  if (!hello.ok()) return "receive json: " + hello.error().message;
  if (hello->dump() != theirs.hello.dump()) return "json differs: " + hello->dump();
  Result<Bytes> empty = w.receive_bytes();
  if (!empty.ok() || !empty->empty()) return "empty message differs";
  Result<Bytes> small = w.receive_bytes();
  if (!small.ok() || *small != theirs.small) return "small message differs";
  // The failed parse must still use up its message and leave the connection working, or the next
  // receive would not return the large body.
  Result<ordered_json> broken = w.receive_json();
  if (broken.ok() || broken.error().kind != ErrorKind::kParse)
    return "broken json not a parse error";
  Result<Bytes> large = w.receive_bytes();
  if (!large.ok()) return "receive large: " + large.error().message;
  if (*large != theirs.large) return "large message differs";
  if (w.peer_app_version() != nlohmann::json{{"v", 1}}) return "peer app version differs";
  Result<void> closed = w.close();
  if (!closed.ok()) return "close: " + closed.error().message;
  // After the first close, a further close and a receive must each report kClosed, not succeed or
  // fail with some other kind.
  Result<void> again = w.close();
  if (again.ok() || again.error().kind != ErrorKind::kClosed) return "second close not refused";
  Result<Bytes> after = w.receive_bytes();
  if (after.ok() || after.error().kind != ErrorKind::kClosed)
    return "receive after close not refused";
  return "";
}

TEST_F(MailboxTest, CreatorAndJoinerExchangeMessagesBothWays) {
  auto started = std::chrono::steady_clock::now();
  Result<CreatedMailbox> created = create_mailbox(*runtime_, config_, 2);
  ASSERT_TRUE(created.ok()) << created.error().message;
  const std::string code_text = display_code(created->code);
  EXPECT_EQ(display_code(created->mailbox.code()), code_text);
  Result<Code> reparsed = parse_code(code_text);
  ASSERT_TRUE(reparsed.ok()) << "generated codes parse";
  // Two hyphens are due: one after the nameplate and one between the two words asked for.
  EXPECT_EQ(std::count(code_text.begin(), code_text.end(), '-'), 2);

  const Script a = script_for("creator", 1);
  const Script b = script_for("joiner", 2);
  // The lambda refers to locals declared above it. A future from std::async waits for its task on
  // destruction, so they stay alive even if an assertion leaves the test early.
  auto joiner = std::async(std::launch::async, [&]() -> std::string {
    // Joins with the code as parsed back from its text, so the test also proves that the displayed
    // form is enough to meet.
    Result<MailboxConnection> mc = connect_to_mailbox(*runtime_, config_, *reparsed, false);
    if (!mc.ok()) return "connect: " + mc.error().message;
    Result<Wormhole> w = key_exchange(std::move(*mc));
    if (!w.ok()) return "key exchange: " + w.error().message;
    return run_script(*w, b, a);
  });
  Result<Wormhole> w = key_exchange(std::move(created->mailbox));
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(run_script(*w, a, b), "");
  ASSERT_EQ(joiner.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(joiner.get(), "");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 30s) << "10 MB each way takes the loopback server a few seconds";
}

TEST_F(MailboxTest, UnlistedNameplateFailsToConnect) {
  // The code is well formed, so parsing succeeds and the refusal has to come from the connection
  // attempt.
  Result<Code> code = parse_code("987654-aardvark-zulu");
  ASSERT_TRUE(code.ok());
  Result<MailboxConnection> mc = connect_to_mailbox(*runtime_, config_, *code, false);
  ASSERT_FALSE(mc.ok());
  EXPECT_EQ(mc.error().kind, ErrorKind::kUnknownNameplate);
  EXPECT_EQ(mc.error().message.find("zulu"), std::string::npos) << "the password stays secret";
}

TEST_F(MailboxTest, DifferentPasswordsFailTheKeyExchangeOnBothSides) {
  Result<CreatedMailbox> created = create_mailbox(*runtime_, config_, 2);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // A copy with the same nameplate brings both ends to the same mailbox. Only the password
  // differs, so the failure belongs to the key exchange.
  Code wrong = created->code;
  wrong.password += "x";
  auto joiner = std::async(std::launch::async, [&]() -> Result<Wormhole> {
    Result<MailboxConnection> mc = connect_to_mailbox(*runtime_, config_, wrong, false);
    // Passing the error on lets a failed connection show up below as a kind other than kWrongCode.
    if (!mc.ok()) return mc.error();
    return key_exchange(std::move(*mc));
  });
  Result<Wormhole> mine = key_exchange(std::move(created->mailbox));
  ASSERT_EQ(joiner.wait_for(40s), std::future_status::ready);
  Result<Wormhole> theirs = joiner.get();
  ASSERT_FALSE(mine.ok());
  ASSERT_FALSE(theirs.ok());
  // Each end must find out about the mismatch for itself, not just see the other one vanish or
  // time out.
  EXPECT_EQ(mine.error().kind, ErrorKind::kWrongCode) << mine.error().message;
  EXPECT_EQ(theirs.error().kind, ErrorKind::kWrongCode) << theirs.error().message;
}

TEST_F(MailboxTest, PeerThatNeverComesTimesOutWhenAsked) {
  // Set before create_mailbox, which is given the config. Each test has its own fixture object, so
  // the short limit does not reach the others.
  config_.peer_timeout = 300ms;
  Result<CreatedMailbox> created = create_mailbox(*runtime_, config_, 2);
  ASSERT_TRUE(created.ok()) << created.error().message;
  Result<Wormhole> w = key_exchange(std::move(created->mailbox));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, ErrorKind::kTimeout);
}

TEST(MailboxErrors, ServerProblemsFailTheCall) {
  Result<std::unique_ptr<Runtime>> rt = Runtime::start(1);
  ASSERT_TRUE(rt.ok());
  // Held in a local so that the server stays up while the rows below use its URL.
  std::optional<MailboxServer> refusing =
      MailboxServer::start({"--signal-error=closed for repairs"});
  ASSERT_TRUE(refusing.has_value()) << "the refusing server did not start";
  struct Case {
    const char* name;
    std::string url;
    ErrorKind kind;
  };
  // A server that answers with an error yields kServer, while a port without a listener and an
  // unsupported wss scheme both yield kConnection.
  const Case cases[] = {
      {"welcome with an error", refusing->url(), ErrorKind::kServer},
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1",
       ErrorKind::kConnection},
      {"secure URL", "wss://127.0.0.1:1/v1", ErrorKind::kConnection},
  };
  // The code is valid in form, so the join attempts below fail because of the server or its URL.
  Code code = *parse_code("1-aardvark-zulu");
  for (const Case& c : cases) {
    AppConfig cfg = config_for(c.url);
    // The same kind is expected from creating and from joining, since both have to reach the
    // server first. The double star unwraps the Result and then the unique_ptr.
    Result<CreatedMailbox> created = create_mailbox(**rt, cfg, 2);
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error().kind, c.kind) << c.name << ": " << created.error().message;
    Result<MailboxConnection> joined = connect_to_mailbox(**rt, cfg, code, false);
    ASSERT_FALSE(joined.ok()) << c.name;
    EXPECT_EQ(joined.error().kind, c.kind) << c.name << ": " << joined.error().message;
  }
}

TEST(MailboxErrors, LostServerFailsTheWaitingSide) {
  Result<std::unique_ptr<Runtime>> rt = Runtime::start(1);
  ASSERT_TRUE(rt.ok());
  std::optional<MailboxServer> server = MailboxServer::start();
  ASSERT_TRUE(server.has_value()) << "the server did not start";
  Result<CreatedMailbox> created = create_mailbox(**rt, config_for(server->url()), 2);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // Killed once the mailbox exists, so creation succeeds and the loss hits key_exchange. No peer
  // ever joins, and the wait must end with kConnection instead of a timeout.
  server->kill();
  Result<Wormhole> w = key_exchange(std::move(created->mailbox));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, ErrorKind::kConnection) << w.error().message;
}

}  // namespace
}  // namespace wormhole
