/*
 * Runs the rendezvous conversation on the calling thread: requests are queued as JSON text and,
 * where an answer is needed, incoming messages are read until it has arrived. wait_until() is the
 * one reader; it passes each text through parse_server_message() to handle(), which records
 * answers in member fields that the waiting caller's condition tests. Peer bodies are queued by
 * phase name, so they may arrive during any wait and be taken later. The order is connect,
 * optionally allocate or is_listed, claim_and_open, agree_key, then send and receive, and finally
 * close or drop. Connection and message failures are kept in failure_; timeouts are not.
 */
#include "wormhole/session.h"

#include <sodium.h>

#include "wormhole/phase_crypto.h"
#include "wormhole/sodium_init.h"
#include "wormhole/wordlist.h"

namespace wormhole {
namespace {

using nlohmann::json;

// Gives two hex digits per byte: the 5 bytes used for a side make 10 digits, the 2 used for a
// message id make 4.
std::string random_hex(size_t bytes) {
  ensure_sodium();
  Bytes b(bytes);
  randombytes_buf(b.data(), b.size());
  return to_hex(b);
}

// The span only borrows the characters, so the string behind `s` must outlive its use.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error protocol_error(std::string what) { return make_error(ErrorKind::kProtocol, std::move(what)); }

// Returns null both for a missing member and for one that is not a string, so callers need one
// check. The pointer refers into `obj` and is valid only while `obj` lives unchanged. `obj` must
// be a JSON object.
const std::string* string_member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Mailbox messages carry bodies of up to many megabytes of hex, which a
// general JSON parser handles a character at a time. parse_server_message
// cuts the body's text out first and parses the rest as usual; the cut is kept
// only if the parsed message then has an empty top-level "body" (else the
// first "body" key was not the top-level one, and the text is parsed whole).
// The body is decoded later, and only when it is the peer's.
struct CutBody {
  size_t at;        // where the body's text was
  std::string hex;  // the text, to put back if the cut was wrong
};

// Takes the first "body" key whose value is a plain string and removes that value from `text`,
// leaving the quotes. In {"type":"message","body":"abcd"} the key is at 18, the colon at 24 and
// the value at 26 to 29; the cut is {26, "abcd"} and the text ends in "body":"". Whenever nullopt
// is returned, `text` is unchanged.
std::optional<CutBody> cut_body(std::string& text) {
  size_t key = text.find("\"body\"");
  if (key == std::string::npos) return std::nullopt;
  size_t at = key + 6;
  auto skip_space = [&] {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  };
  skip_space();
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  skip_space();
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  size_t begin = at + 1;
  // A hex body holds no escapes, so the next quote ends it; a backslash means
  // this is some other string, left to the parser.
  size_t end = text.find_first_of("\"\\", begin);
  if (end == std::string::npos || text[end] != '"') return std::nullopt;
  CutBody cut{begin, text.substr(begin, end - begin)};
  text.erase(begin, end - begin);
  return cut;
}

bool is_decimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Once a cut is accepted, `text` stays shortened and `body` owns the hex. If it is rejected,
// `body` is not set and the value is found in the parsed message as usual, so callers must handle
// both forms.
json parse_server_message(std::string& text, std::optional<std::string>& body) {
  std::optional<CutBody> cut = cut_body(text);
  if (cut) {
    json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // A failed parse yields a discarded value, which is not an object, so it takes the end()
    // branch and falls through to the second parse.
    auto it = msg.is_object() ? msg.find("body") : msg.end();
    if (it != msg.end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
      body = std::move(cut->hex);
      return msg;
    }
    // Inserting at the same offset restores the text exactly, which the full parse below depends
    // on.
    text.insert(cut->at, cut->hex);
  }
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Session::Session(const AppConfig& config, ServerConnection conn, std::string side)
    : config_(config), conn_(std::move(conn)), side_(std::move(side)) {}

// The key is wiped before the connection goes. After a completed close(), drop() has nothing left
// to do.
Session::~Session() {
  if (key_) sodium_memzero(key_->data(), key_->size());
  drop();
}

// The opening of the connection and the wait for the welcome each get a full server_timeout. On an
// early return after the session exists, its destructor aborts the connection.
Result<std::unique_ptr<Session>> Session::connect(Runtime& runtime, const AppConfig& config) {
  Result<WsUrl> url = parse_ws_url(config.rendezvous_url);
  if (!url.ok()) return url.error();
  Result<ServerConnection> conn = ServerConnection::open(runtime, *url, config.server_timeout);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<Session> s(new Session(config, std::move(*conn), random_hex(5)));
  s->send_message({{"type", "bind"},
                   {"appid", config.app_id},
                   {"side", s->side_},
                   {"client_version", json::array({"ko-wormhole", "1"})}});
  Result<void> r = s->wait_until([&] { return s->welcomed_; }, s->server_deadline());
  if (!r.ok()) return r.error();
  return s;
}

// The deadline is fixed when this is called, so one wait has one limit however many unrelated
// messages arrive during it.
Clock::time_point Session::server_deadline() const { return Clock::now() + config_.server_timeout; }

// A zero or negative peer timeout means waiting without limit. Server answers are not affected by
// this setting.
Clock::time_point Session::peer_deadline() const {
  if (config_.peer_timeout.count() <= 0) return Clock::time_point::max();
  return Clock::now() + config_.peer_timeout;
}

// Texts from the caller (the app id, the app version) may hold invalid UTF-8;
// it is replaced rather than thrown about.
static std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the message by value because the id is added to it here; an "id" set by the caller would
// be overwritten.
void Session::send_message(json msg) {
  msg["id"] = random_hex(2);
  conn_.send(dump_json(msg));
}

void Session::post_phase(const std::string& phase, std::span<const uint8_t> body) {
  // Written by hand: a body can be megabytes, and a json value would copy it.
  std::string text;
  // The fixed text and the 4-digit id come to 47 characters, so 64 covers them, and the body takes
  // two digits per byte. The string therefore need not grow while megabytes are appended.
  text.reserve(64 + phase.size() + body.size() * 2);
  text += R"({"type":"add","phase":")";
  text += phase;  // "pake", "version" or decimal digits: nothing to escape
  text += R"(","body":")";
  append_hex(body, text);
  text += R"(","id":")";
  text += random_hex(2);
  text += R"("})";
  conn_.send(std::move(text));
}

// The condition is tested before failure_ and before any read. A phase that is already queued can
// thus still be taken after the connection has failed, and a condition that already holds costs no
// wait. On success failure_ may therefore be set.
Result<void> Session::wait_until(const std::function<bool()>& ready, Clock::time_point deadline) {
  while (!ready()) {
    if (failure_) return *failure_;
    Result<std::string> text = conn_.receive(deadline);
    if (!text.ok()) {
      // A timeout is returned but not kept, so a later call can wait again on the same connection.
      // Other receive errors end the session's reading for good.
      if (text.error().kind != ErrorKind::kTimeout) failure_ = text.error();
      return text.error();
    }
    std::optional<std::string> body;
    json msg = parse_server_message(*text, body);
    Result<void> r =
        msg.is_discarded()
            ? Result<void>(protocol_error("the rendezvous server sent a message that is not JSON"))
            : handle(msg, std::move(body));
    if (!r.ok()) {
      failure_ = r.error();
      return r.error();
    }
  }
  return {};
}

// Updates the state for one message and never waits, though a peer message may queue a release. An
// error returned from here becomes failure_ in wait_until(), so only conditions that should end
// the session may be reported as errors.
Result<void> Session::handle(const json& msg, std::optional<std::string> cut_body) {
  const std::string* type = msg.is_object() ? string_member(msg, "type") : nullptr;
  if (type == nullptr) return protocol_error("the rendezvous server sent a message without a type");
  if (*type == "welcome") {
    auto it = msg.find("welcome");
    if (it != msg.end() && it->is_object() && it->contains("error")) {
      const json& e = (*it)["error"];
      return make_error(ErrorKind::kServer, "the rendezvous server refused us: " +
                                                (e.is_string() ? e.get<std::string>() : e.dump()));
    }
    welcomed_ = true;
  } else if (*type == "error") {
    auto it = msg.find("error");
    std::string why = it == msg.end()   ? "no reason given"
                      : it->is_string() ? it->get<std::string>()
                                        : it->dump();
    return make_error(ErrorKind::kServer, "the rendezvous server reported an error: " + why);
  } else if (*type == "allocated") {
    const std::string* n = string_member(msg, "nameplate");
    if (n == nullptr || !is_decimal(*n))
      return protocol_error("the server allocated a malformed nameplate");
    allocated_ = *n;
  } else if (*type == "nameplates") {
    auto it = msg.find("nameplates");
    if (it == msg.end() || !it->is_array()) return protocol_error("malformed nameplate list");
    std::vector<std::string> ids;
    for (const json& n : *it) {
      const std::string* id = n.is_object() ? string_member(n, "id") : nullptr;
      if (id == nullptr) return protocol_error("malformed nameplate list");
      ids.push_back(*id);
    }
    // The list is stored only when every entry was valid, since a value in nameplates_ is what
    // ends the wait in is_listed().
    nameplates_ = std::move(ids);
  } else if (*type == "claimed") {
    const std::string* m = string_member(msg, "mailbox");
    if (m == nullptr) return protocol_error("the server claimed no mailbox");
    mailbox_ = *m;
  } else if (*type == "released") {
    released_ = true;
  } else if (*type == "closed") {
    mailbox_closed_ = true;
  } else if (*type == "message") {
    const std::string* side = string_member(msg, "side");
    const std::string* phase = string_member(msg, "phase");
    const std::string* body = string_member(msg, "body");
    if (side == nullptr || phase == nullptr || (body == nullptr && !cut_body)) {
      return protocol_error("the rendezvous server sent a malformed mailbox message");
    }
    if (*side == side_) return {};  // our own message, echoed
    // The first foreign side becomes the peer for the rest of the session. It is also an input to
    // the keys that open the peer's phases.
    if (peer_side_.empty()) peer_side_ = *side;
    if (*side != peer_side_) return {};  // the server admits two sides; a third is not ours
    // The name stays in seen_phases_ after take_phase() has removed the body, so a repeat is
    // dropped even when the first copy was already consumed.
    if (!seen_phases_.insert(*phase).second) return {};
    // When the body was cut out, the message itself holds only an empty string, so the cut text
    // takes precedence.
    std::optional<Bytes> bytes = from_hex(cut_body ? *cut_body : *body);
    if (!bytes) return protocol_error("the peer's message body is not hex");
    peer_phases_.emplace(*phase, std::move(*bytes));
    // Called for each new peer phase; release_sent_ lets only the first call send anything.
    release_nameplate();
  }
  // "ack", "pong" and types added later need nothing.
  return {};
}

// Hands each body out once. The bytes are moved out before the erase, which destroys the map entry
// holding them.
std::optional<Bytes> Session::take_phase(const std::string& phase) {
  auto it = peer_phases_.find(phase);
  if (it == peer_phases_.end()) return std::nullopt;
  Bytes body = std::move(it->second);
  peer_phases_.erase(it);
  return body;
}

// Does nothing before claim_and_open() has set the nameplate. The flag records that a release was
// sent, and close() uses it to decide whether to wait for "released".
void Session::release_nameplate() {
  if (release_sent_ || nameplate_.empty()) return;
  release_sent_ = true;
  send_message({{"type", "release"}, {"nameplate", nameplate_}});
}

Result<std::string> Session::allocate() {
  send_message({{"type", "allocate"}});
  Result<void> r = wait_until([&] { return allocated_.has_value(); }, server_deadline());
  if (!r.ok()) return r.error();
  return *allocated_;
}

Result<bool> Session::is_listed(const std::string& nameplate) {
  // Clears the answer to an earlier list request; otherwise the wait would end at once with old
  // data.
  nameplates_.reset();
  send_message({{"type", "list"}});
  Result<void> r = wait_until([&] { return nameplates_.has_value(); }, server_deadline());
  if (!r.ok()) return r.error();
  for (const std::string& id : *nameplates_) {
    if (id == nameplate) return true;
  }
  return false;
}

// The nameplate is stored before the claim so that release_nameplate() can name it later. The
// mailbox name comes only with the "claimed" answer, so "open" must follow that wait. Nothing
// waits for "open" or for the posted key message: this returns once both are queued.
Result<void> Session::claim_and_open(const Code& code) {
  nameplate_ = code.nameplate;
  send_message({{"type", "claim"}, {"nameplate", nameplate_}});
  KELP_TRY(wait_until([&] { return mailbox_.has_value(); }, server_deadline()));
  send_message({{"type", "open"}, {"mailbox", *mailbox_}});

  std::string password = display_code(code);
  spake_ = std::make_unique<Spake2Symmetric>(as_bytes(password), as_bytes(config_.app_id));
  // The password is needed only to build spake_, which keeps a scalar and hashes made from it, so
  // this copy is wiped at once.
  sodium_memzero(password.data(), password.size());
  Spake2Message m = spake_->start();
  std::string body = json{{"pake_v1", to_hex(m)}}.dump();
  post_phase("pake", as_bytes(body));
  return {};
}

// Needs claim_and_open() first, as spake_ is created there. A timeout while waiting for the peer's
// "pake" leaves spake_ in place, so the call can be repeated; after finish() has run, spake_ is
// gone and another call reports kClosed.
Result<void> Session::agree_key() {
  if (failure_) return *failure_;
  if (!spake_) return make_error(ErrorKind::kClosed, "no mailbox is open");
  KELP_TRY(wait_until([&] { return peer_phases_.count("pake") > 0; }, peer_deadline()));
  // The wait has just established that the phase is queued, so the optional holds a value.
  Bytes pake = *take_phase("pake");
  json pj = json::parse(pake.begin(), pake.end(), nullptr, false);
  const std::string* hex = pj.is_object() ? string_member(pj, "pake_v1") : nullptr;
  std::optional<Bytes> theirs = hex ? from_hex(*hex) : std::nullopt;
  if (!theirs) {
    failure_ = protocol_error("the peer sent a malformed key exchange message");
    return *failure_;
  }
  Result<SessionKey> key = spake_->finish(*theirs);
  // The exchange state serves once; destroying it wipes its secret scalars whether or not finish()
  // succeeded.
  spake_.reset();
  if (!key.ok()) {
    failure_ = key.error();
    return *failure_;
  }
  key_ = *key;

  std::string ours = dump_json(json{{"app_versions", config_.app_version}});
  // Sealed under a key made from the session key, our side and the phase name. The peer must use
  // the same three inputs, which is why opening its messages takes peer_side_ instead.
  post_phase("version", seal(derive_phase_key(*key_, side_, "version"), as_bytes(ours)));

  KELP_TRY(wait_until([&] { return peer_phases_.count("version") > 0; }, peer_deadline()));
  Bytes sealed = *take_phase("version");
  std::optional<Bytes> plain = open_sealed(derive_phase_key(*key_, peer_side_, "version"), sealed);
  if (!plain) {
    // Tell the server the exchange went wrong, as the reference client does.
    (void)close("scary");
    // Set after close(), because close() skips the release and the mailbox "close" with its mood
    // when failure_ is already set.
    failure_ = make_error(ErrorKind::kWrongCode,
                          "the peer's key does not match ours: the two sides used different codes");
    return *failure_;
  }
  json versions = json::parse(plain->begin(), plain->end(), nullptr, false);
  if (!versions.is_object()) {
    failure_ = protocol_error("the peer's version message is not a JSON object");
    return *failure_;
  }
  auto it = versions.find("app_versions");
  // A peer that sends no "app_versions" is accepted, and the value stays an empty object.
  if (it != versions.end()) peer_app_version_ = *it;
  return {};
}

// Requires key_, which agree_key() sets. Phases are named "0", "1", "2" and so on, and the number
// is used up even if the write later fails. Success means the message was queued, not delivered.
Result<void> Session::send(std::span<const uint8_t> plaintext) {
  if (done_) return make_error(ErrorKind::kClosed, "the wormhole is closed");
  if (failure_) return *failure_;
  std::string phase = std::to_string(next_send_phase_++);
  post_phase(phase, seal(derive_phase_key(*key_, side_, phase), plaintext));
  return {};
}

// Phases are taken strictly by number: if "1" arrives before "0", it stays queued until "0" has
// been returned.
Result<Bytes> Session::receive() {
  if (done_) return make_error(ErrorKind::kClosed, "the wormhole is closed");
  std::string phase = std::to_string(next_receive_phase_);
  Result<void> r = wait_until([&] { return peer_phases_.count(phase) > 0; }, peer_deadline());
  if (!r.ok()) {
    if (r.error().kind == ErrorKind::kTimeout) {
      return make_error(ErrorKind::kTimeout, "the peer sent nothing in time");
    }
    return r.error();
  }
  Bytes sealed = *take_phase(phase);
  std::optional<Bytes> plain = open_sealed(derive_phase_key(*key_, peer_side_, phase), sealed);
  if (!plain) {
    failure_ = protocol_error("a message from the peer failed to decrypt");
    return *failure_;
  }
  // Advanced only after a successful open, so a call after a timeout waits for the same phase
  // again.
  ++next_receive_phase_;
  return std::move(*plain);
}

// After a failure nothing more is asked of the server and that failure is returned, but the
// connection is still closed. `done_` is set in both cases, so a second call reports kClosed.
Result<void> Session::close(std::string_view mood) {
  if (done_) return make_error(ErrorKind::kClosed, "the wormhole is already closed");
  Result<void> r;
  if (failure_) {
    r = *failure_;
  } else {
    release_nameplate();
    if (mailbox_) {
      send_message({{"type", "close"}, {"mailbox", *mailbox_}, {"mood", std::string(mood)}});
    }
    // Only answers to what was sent are awaited: with no release sent and no mailbox claimed, the
    // condition holds at once. Peer messages arriving meanwhile are still handled.
    r = wait_until([&] { return (!release_sent_ || released_) && (!mailbox_ || mailbox_closed_); },
                   server_deadline());
  }
  conn_.close(config_.server_timeout);
  done_ = true;
  return r;
}

// Harmless to repeat. Pending outgoing messages are not waited for.
void Session::drop() {
  if (done_) return;
  done_ = true;
  conn_.abort();
}

}  // namespace wormhole
