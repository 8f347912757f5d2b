/*
 * Runs a sync from finding the selected project to the final flush. sync_exchange opens the
 * project before any network traffic, meet_peer yields a wormhole with agreed keys, and the
 * channel built on it carries one of two exchanges, chosen by whether a project is selected.
 * announce_code and status_line flush at once, so their text is visible while a later call blocks.
 * Once the channel exists, a failure to read the local projects goes through abort before
 * returning, so that the peer is told.
 */
#include "src/sync/sync_exchange.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "src/db/data_dir.h"
#include "src/db/project_store.h"
#include "src/sync/exchange.h"
#include "wormhole/wormhole.h"

namespace ko {

namespace {

// The context becomes the outer message, placed over the client's own text.
AppError client_error(const wormhole::Error& e, const char* context) {
  return AppError(e.message).context(context);
}

void announce_code(const wormhole::Code& code, bool json, CommandEnv& env) {
  std::string text = wormhole::display_code(code);
  if (json) {
    env.out += nlohmann::json{{"code", text}}.dump();
    env.out += '\n';
  } else {
    const Palette& p = *env.err_palette;
    env.err += std::string(p.blue) + "wormhole:" + p.reset + " run on the other machine:\n\n";
    env.err += std::string("  ko sync ") + p.bold + text + p.reset + "\n\n";
    env.err += "waiting for peer...\n";
  }
  // The key exchange that follows waits for the peer, who needs this code to join, so it must be
  // written out first.
  flush_output(env);
}

void status_line(const char* text, bool json, CommandEnv& env) {
  if (json) return;
  const Palette& p = *env.err_palette;
  env.err += std::string(p.blue) + "wormhole:" + p.reset + " " + text + "\n";
  flush_output(env);
}

// The wormhole with agreed keys, from a new mailbox or the code's.
AppResult<wormhole::Wormhole> meet_peer(wormhole::Runtime& runtime,
                                        const std::optional<std::string>& code, bool json,
                                        CommandEnv& env) {
  const wormhole::AppConfig config = wormhole_app_config();
  if (!code) {
    // This side allocates a new mailbox and gets the code with it; the path further down joins the
    // mailbox of a given code, hence allocate=false there.
    auto created = wormhole::create_mailbox(runtime, config, SYNC_CODE_WORDS);
    if (!created.ok()) return client_error(created.error(), "failed to create wormhole mailbox");
    announce_code(created->code, json, env);
    auto w = wormhole::key_exchange(std::move(created->mailbox));
    if (!w.ok()) return client_error(w.error(), "wormhole key exchange failed");
    return std::move(*w);
  }
  auto parsed = wormhole::parse_code(*code);
  if (!parsed.ok()) return client_error(parsed.error(), "invalid wormhole code");
  auto mailbox = wormhole::connect_to_mailbox(runtime, config, *parsed, /*allocate=*/false);
  if (!mailbox.ok()) return client_error(mailbox.error(), "failed to connect to wormhole mailbox");
  status_line("connecting...", json, env);
  auto w = wormhole::key_exchange(std::move(*mailbox));
  if (!w.ok()) return client_error(w.error(), "wormhole key exchange failed");
  return std::move(*w);
}

}  // namespace

wormhole::AppConfig wormhole_app_config() {
  wormhole::AppConfig c;
  c.app_id = KO_SYNC_APP_ID;
  c.rendezvous_url = wormhole::rendezvous_url();
  c.app_version = {{"v", 1}};
  return c;
}

AppResult<void> sync_exchange(wormhole::Runtime& runtime, const std::filesystem::path& cwd,
                              const std::optional<std::string>& code, bool json, CommandEnv& env,
                              std::chrono::seconds peer_silence) {
  // A project that cannot be opened ends the command here, before a code is shown or a peer is
  // involved.
  auto selected = open_selected_project_if_any(cwd);
  if (!selected.ok()) return std::move(selected).error();

  auto w = meet_peer(runtime, code, json, env);
  if (!w.ok()) return std::move(w).error();
  auto channel = wormhole_channel(std::move(*w), peer_silence);

  AppResult<void> result;
  if (*selected) {
    status_line("connected, syncing...", json, env);
    result = sync_selected_project(*channel, **selected, json, env);
  } else {
    auto root = data_dir();
    if (!root.ok()) {
      channel->abort(root.error());
      return std::move(root).error();
    }
    auto entries = collect_project_entries(*root);
    if (!entries.ok()) {
      // The peer already waits for our handshake.
      channel->abort(entries.error());
      return std::move(entries).error();
    }
    status_line(entries->empty() ? "connected, bootstrapping from peer..."
                                 : "connected, syncing all shared projects...",
                json, env);
    result = sync_without_selection(*channel, *root, cwd, *entries, json, env);
  }
  // Reached on failure too, so whatever the exchange added to env is written out before its error
  // is returned.
  flush_output(env);
  return result;
}

}  // namespace ko
