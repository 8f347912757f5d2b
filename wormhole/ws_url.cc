#include "wormhole/ws_url.h"

namespace wormhole {
namespace {

Error bad_url(std::string why) {
  return make_error(ErrorKind::kConnection, "invalid rendezvous URL: " + why);
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.starts_with("wss://")) {
    return bad_url("secure WebSocket (wss://) is not supported, use ws://");
  }
  if (!url.starts_with(kScheme)) return bad_url("it must start with ws://");
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The npos test is needed because substr(npos) would throw.
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return bad_url("user information is not allowed");

  WsUrl out;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad_url("unclosed '[' in the host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad_url("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return bad_url("empty port");
    }
  } else {
    // An IPv6 address must be in brackets: a bare ::1 splits at its first colon, leaving an empty
    // host, which is refused below.
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return bad_url("empty port");
    }
  }
  if (out.host.empty()) return bad_url("no host");
  if (port.empty()) {
    out.port = "80";
  } else {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad_url("the port is not a number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit so that a long port cannot overflow value. Leading zeros vanish:
      // 0080 becomes 80.
      if (value > 65535) return bad_url("the port is out of range");
    }
    if (value == 0) return bad_url("the port is out of range");
    out.port = std::to_string(value);
  }
  if (path.starts_with('#')) path = {};
  size_t fragment = path.find('#');
  path = path.substr(0, fragment);
  out.path = path.empty() ? "/" : std::string(path);
  if (out.path[0] == '?') out.path.insert(out.path.begin(), '/');
  return out;
}

std::string host_header(const WsUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != "80") host += ":" + url.port;
  return host;
}

}  // namespace wormhole
