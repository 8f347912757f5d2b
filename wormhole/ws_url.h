// The rendezvous server's address, "ws://host[:port][/path]". Only plain
// WebSocket is spoken; a "wss://" address is refused with a clear message.
#ifndef WORMHOLE_WS_URL_H_
#define WORMHOLE_WS_URL_H_

#include <string>
#include <string_view>

#include "wormhole/error.h"

namespace wormhole {

struct WsUrl {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // decimal, "80" when the URL gives none
  std::string path;  // starts with '/', query included
};

// Fails with kConnection for anything but a well-formed ws:// URL.
Result<WsUrl> parse_ws_url(std::string_view url);

// The Host header value: host, with ":port" unless the port is 80.
std::string host_header(const WsUrl& url);

}  // namespace wormhole

#endif  // WORMHOLE_WS_URL_H_
