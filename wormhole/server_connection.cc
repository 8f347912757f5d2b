#include "wormhole/server_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace wormhole {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Without traffic for this long the connection pings the server; without an
// answer for as long again it is given up. The key exchange may wait for the
// peer far longer than this, so only a dead connection trips it.
constexpr auto kIdleTimeout = std::chrono::seconds(300);

Error connection_error(const char* what, const beast::error_code& ec) {
  return make_error(ErrorKind::kConnection,
                    std::string(what) + " the rendezvous server: " + ec.message());
}

}  // namespace

// Everything below the mutex is shared with the calling thread; the rest is
// touched only from handlers on `strand`.
struct ServerConnection::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& ctx)
      : strand(asio::make_strand(ctx)), resolver(strand), ws(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer;
  std::deque<std::string> outbox;  // front is being written while `writing`
  bool writing = false;
  bool close_wanted = false;  // the caller asked for the closing handshake
  bool close_started = false;

  std::mutex mu;
  std::condition_variable cv;
  bool open_done = false;
  std::optional<Error> open_error;
  std::deque<std::string> inbox;
  std::optional<Error> failure;  // set once nothing more can be read
  bool reader_done = false;      // no handler holds the socket any more

  void start(const WsUrl& url, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    resolver.async_resolve(
        url.host, url.port,
        [self, url, timeout](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->finish_open(connection_error("cannot resolve", ec));
          beast::get_lowest_layer(self->ws).expires_after(timeout);
          beast::get_lowest_layer(self->ws).async_connect(
              results, [self, url, timeout](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->finish_open(connection_error("cannot connect to", ec));
                self->handshake(url, timeout);
              });
        });
  }

  void handshake(const WsUrl& url, std::chrono::milliseconds timeout) {
    // The WebSocket layer keeps its own timers from here on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opt;
    opt.handshake_timeout = timeout;
    opt.idle_timeout = kIdleTimeout;
    opt.keep_alive_pings = true;
    ws.set_option(opt);
    ws.read_message_max(kMaxServerMessage);
    ws.auto_fragment(false);
    // A client masks every byte it sends through this buffer; the default few
    // kilobytes would cut a large message into thousands of writes.
    ws.write_buffer_bytes(256 * 1024);
    ws.text(true);
    auto self = shared_from_this();
    ws.async_handshake(host_header(url), url.path, [self](beast::error_code ec) {
      if (ec) return self->finish_open(connection_error("no WebSocket handshake with", ec));
      self->finish_open(std::nullopt);
      self->read_next();
    });
  }

  void finish_open(std::optional<Error> error) {
    std::lock_guard lock(mu);
    open_done = true;
    if (error) {
      open_error = error;
      failure = std::move(error);
      reader_done = true;
    }
    cv.notify_all();
  }

  void read_next() {
    auto self = shared_from_this();
    ws.async_read(read_buffer, [self](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(self->mu);
        if (!self->failure) {
          self->failure = ec == websocket::error::closed
                              ? make_error(ErrorKind::kConnection,
                                           "the rendezvous server closed the connection")
                              : connection_error("lost the connection to", ec);
        }
        self->reader_done = true;
        self->cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->read_buffer.data());
      self->read_buffer.consume(self->read_buffer.size());
      {
        std::lock_guard lock(self->mu);
        self->inbox.push_back(std::move(text));
        self->cv.notify_all();
      }
      self->read_next();
    });
  }

  void write_next() {
    writing = true;
    auto self = shared_from_this();
    ws.async_write(asio::buffer(outbox.front()), [self](beast::error_code ec, size_t) {
      self->writing = false;
      if (ec) {
        // The reader sees the broken socket too; closing makes sure it does.
        self->outbox.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws).socket().close(ignored);
        return;
      }
      self->outbox.pop_front();
      if (!self->outbox.empty()) return self->write_next();
      if (self->close_wanted) self->start_close();
    });
  }

  void start_close() {
    if (close_started) return;
    close_started = true;
    auto self = shared_from_this();
    ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
      // The pending read ends with "closed" once the server answers.
    });
  }

  void abort() {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

ServerConnection::ServerConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
ServerConnection::~ServerConnection() { abort(); }

Result<ServerConnection> ServerConnection::open(Runtime& runtime, const WsUrl& url,
                                                std::chrono::milliseconds timeout) {
  auto state = std::make_shared<State>(runtime.context());
  asio::post(state->strand, [state, url, timeout] { state->start(url, timeout); });
  ServerConnection conn(state);
  std::unique_lock lock(state->mu);
  // The timers inside end every step; the extra second only guards a stuck resolver.
  if (!state->cv.wait_for(lock, timeout + std::chrono::seconds(1),
                          [&] { return state->open_done; })) {
    lock.unlock();
    return make_error(ErrorKind::kTimeout, "the rendezvous server did not answer in time");
  }
  if (state->open_error) return *state->open_error;
  lock.unlock();
  return conn;
}

void ServerConnection::send(std::string text) {
  auto state = state_;
  asio::post(state->strand, [state, text = std::move(text)]() mutable {
    if (state->close_started) return;
    state->outbox.push_back(std::move(text));
    if (!state->writing) state->write_next();
  });
}

Result<std::string> ServerConnection::receive(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  auto ready = [&] { return !s.inbox.empty() || s.failure.has_value(); };
  if (deadline == Clock::time_point::max()) {
    s.cv.wait(lock, ready);
  } else if (!s.cv.wait_until(lock, deadline, ready)) {
    return make_error(ErrorKind::kTimeout, "timed out waiting for the rendezvous server");
  }
  if (!s.inbox.empty()) {
    std::string text = std::move(s.inbox.front());
    s.inbox.pop_front();
    return text;
  }
  return *s.failure;
}

void ServerConnection::close(std::chrono::milliseconds timeout) {
  if (!state_) return;
  auto state = state_;
  asio::post(state->strand, [state] {
    state->close_wanted = true;
    if (!state->writing) state->start_close();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, timeout, [&] { return state->reader_done; });
  lock.unlock();
  abort();
}

void ServerConnection::abort() {
  if (!state_) return;
  auto state = state_;
  asio::post(state->strand, [state] { state->abort(); });
}

}  // namespace wormhole
