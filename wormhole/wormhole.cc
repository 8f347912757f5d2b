/*
 * Wraps a Session in two move-only types that mark how far the connection has come. create_mailbox
 * and connect_to_mailbox each connect a Session, claim its nameplate and hand it over in a
 * MailboxConnection; key_exchange takes it out, agrees the key and puts it in a Wormhole, whose
 * methods forward to it. A single unique_ptr thus passes down the chain, and an early error return
 * destroys the Session with it.
 */
#include "wormhole/wormhole.h"

#include "wormhole/session.h"
#include "wormhole/wordlist.h"

namespace wormhole {

MailboxConnection::MailboxConnection(std::unique_ptr<Session> session, Code code)
    : session_(std::move(session)), code_(std::move(code)) {}
// Defaulted here rather than in the header, where Session is only forward-declared and unique_ptr
// could not delete it.
MailboxConnection::MailboxConnection(MailboxConnection&&) noexcept = default;
MailboxConnection& MailboxConnection::operator=(MailboxConnection&&) noexcept = default;
MailboxConnection::~MailboxConnection() = default;

Result<CreatedMailbox> create_mailbox(Runtime& runtime, const AppConfig& config, int word_count) {
  Result<std::unique_ptr<Session>> session = Session::connect(runtime, config);
  if (!session.ok()) return session.error();
  Result<std::string> nameplate = (*session)->allocate();
  if (!nameplate.ok()) return nameplate.error();
  Code code{*nameplate, choose_words(word_count)};
  KELP_TRY((*session)->claim_and_open(code));
  return CreatedMailbox{MailboxConnection(std::move(*session), code), code};
}

Result<MailboxConnection> connect_to_mailbox(Runtime& runtime, const AppConfig& config,
                                             const Code& code, bool allocate) {
  Result<std::unique_ptr<Session>> session = Session::connect(runtime, config);
  if (!session.ok()) return session.error();
  if (!allocate) {
    Result<bool> listed = (*session)->is_listed(code.nameplate);
    if (!listed.ok()) return listed.error();
    if (!*listed) {
      (void)(*session)->close("lonely");
      return make_error(ErrorKind::kUnknownNameplate,
                        "nameplate " + code.nameplate + " is not in use on the rendezvous server");
    }
  }
  KELP_TRY((*session)->claim_and_open(code));
  return MailboxConnection(std::move(*session), code);
}

Result<Wormhole> key_exchange(MailboxConnection&& mailbox) {
  // Takes the session out before anything can fail, so a failed exchange also uses up the mailbox
  // connection: a second call finds null and gets kClosed.
  std::unique_ptr<Session> session = std::move(mailbox.session_);
  if (!session) return make_error(ErrorKind::kClosed, "the mailbox connection was already used");
  KELP_TRY(session->agree_key());
  return Wormhole(std::move(session));
}

// A moved-from Wormhole holds a null session_, which the methods below dereference, so it may only
// be assigned to or destroyed.
Wormhole::Wormhole(std::unique_ptr<Session> session) : session_(std::move(session)) {}
Wormhole::Wormhole(Wormhole&&) noexcept = default;
Wormhole& Wormhole::operator=(Wormhole&&) noexcept = default;
Wormhole::~Wormhole() = default;

Result<void> Wormhole::send_bytes(std::span<const uint8_t> bytes) { return session_->send(bytes); }

Result<Bytes> Wormhole::receive_bytes() { return session_->receive(); }

Result<void> Wormhole::send_json(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a string is replaced rather than thrown about.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return session_->send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<nlohmann::ordered_json> Wormhole::receive_json() {
  Result<Bytes> bytes = session_->receive();
  if (!bytes.ok()) return bytes.error();
  // With exceptions turned off, bad text yields a discarded value, which the check below turns
  // into an error. A valid JSON null is not discarded and is returned as a value.
  auto value = nlohmann::ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded()) {
    return make_error(ErrorKind::kParse, "the peer's message is not valid JSON");
  }
  return value;
}

const nlohmann::json& Wormhole::peer_app_version() const { return session_->peer_app_version(); }

void Wormhole::set_peer_timeout(std::chrono::milliseconds timeout) {
  session_->set_peer_timeout(timeout);
}

Result<void> Wormhole::close() { return session_->close("happy"); }

}  // namespace wormhole
