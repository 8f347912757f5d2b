// AppConfig: what a program hands the client to meet its peer: which
// application's mailboxes to use, where the rendezvous server is, and what to
// tell the peer about itself.
#ifndef WORMHOLE_CONFIG_H_
#define WORMHOLE_CONFIG_H_

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wormhole {

// The public rendezvous server of the published Magic Wormhole client.
inline constexpr std::string_view kDefaultRendezvousUrl = "ws://relay.magic-wormhole.io:4000/v1";

// Environment variable that, when set, replaces the whole rendezvous URL.
inline constexpr const char* kRendezvousUrlEnv = "KO_SYNC_RENDEZVOUS_URL";

// The URL from KO_SYNC_RENDEZVOUS_URL when set, else kDefaultRendezvousUrl.
std::string rendezvous_url();

struct AppConfig {
  std::string app_id;                                     // only peers with the same id meet
  std::string rendezvous_url;                             // ws://host:port/path
  nlohmann::json app_version = nlohmann::json::object();  // sent in the version exchange
  // Longest wait for any one answer of the server (connecting included).
  std::chrono::milliseconds server_timeout = std::chrono::seconds(30);
  // Longest wait for the peer (its key message, version and every message);
  // zero waits without limit.
  std::chrono::milliseconds peer_timeout = std::chrono::milliseconds(0);
};

}  // namespace wormhole

#endif  // WORMHOLE_CONFIG_H_
