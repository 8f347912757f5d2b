#include "src/sync/exchange.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/db/bindings.h"
#include "src/db/data_dir.h"
#include "src/db/device_history.h"
#include "src/db/files.h"
#include "src/output/escape.h"

namespace ko {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kIncompatible =
    "peer sent incompatible handshake (are both sides running the same version of ko?)";

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "'<name>'" with the control characters of a text from the peer escaped.
// GCC 12 at -O3 sees an overlap in the inlined copy of a literal + std::string
// that cannot happen (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string in_quotes(std::string_view text) { return "'" + escape_control(text) + "'"; }
#pragma GCC diagnostic pop

std::string mismatch_text(std::string_view local_name, std::string_view local_id,
                          std::string_view peer_name, std::string_view peer_id) {
  return "project identity mismatch: local " + in_quotes(local_name) + " (" +
         escape_control(local_id) + ") vs peer " + in_quotes(peer_name) + " (" +
         escape_control(peer_id) + ").";
}

void warn_name_mismatch(std::string_view id, std::string_view local_name,
                        std::string_view peer_name, CommandEnv& env) {
  env.err += "warning: project name mismatch for id " + escape_control(id) + ": local " +
             in_quotes(local_name) + ", peer " + in_quotes(peer_name) +
             " \xe2\x80\x94 syncing by id\n";  // an em dash
}

// Fails when the peer holds changes of project `name` under this device's
// peer id that the device never issued: another copy of its data directory
// issued them, and some of its own may sit under the same ids. Checked
// before anything is sent, imported or saved: the peer then gets the abort
// notice, and neither side keeps anything of the other's.
AppResult<void> refuse_peer_id_clash(const std::filesystem::path& root, std::string_view name,
                                     std::string_view project_id, const kelp::VersionVector& local,
                                     const kelp::VersionVector& peer) {
  auto clash = find_peer_id_clash(root, project_id, local, peer);
  if (!clash.ok()) return std::move(clash).error();
  if (!*clash) return {};
  const PeerIdClash& c = **clash;
  const std::string n(name);
  return AppError(
      "peer holds changes to project " + in_quotes(name) + " made under this device's id " +
      std::to_string(c.peer) + " that this device did not make (it issued counters up to " +
      std::to_string(c.issued) + ", the peer holds up to " + std::to_string(c.held) +
      "): another copy of this data directory (a cloned disk or snapshot, a container image, an "
      "overlay mount) wrote under the same id, so the two copies' changes cannot be merged. "
      "Nothing was imported. To merge them, keep one copy: on the other run 'ko --project " +
      n + " export > tasks.jsonl' and 'ko project delete " + n +
      "', bootstrap the project again with 'ko sync', then run 'ko --project " + n +
      " import tasks.jsonl'");
}

// Sends our handshake and reads the peer's.
AppResult<SyncHandshake> swap_handshakes(SyncChannel& channel, const SyncHandshake& ours,
                                         const char* send_error) {
  std::string text = ours.serialize();
  auto sent = channel.send(as_bytes(text));
  if (!sent.ok()) return std::move(sent).error().context(send_error);
  auto received = channel.receive_update();
  if (!received.ok()) return std::move(received).error().context("failed to receive handshake");
  auto peer = SyncHandshake::deserialize(*received);
  if (!peer.ok()) return std::move(peer).error().context(kIncompatible);
  return peer;
}

AppResult<Bytes> export_for(ProjectStore& store, const kelp::VersionVector& from,
                            const std::string& context) {
  auto delta = store.export_updates_since(from);
  if (!delta.ok()) return std::move(delta).error().context(context);
  return delta;
}

// Runs the exchange `body`; when it fails with the channel still open, the
// peer, which may be waiting for our next message, gets the abort notice.
template <class T, class F>
AppResult<T> abort_on_failure(SyncChannel& channel, F&& body) {
  AppResult<T> r = body();
  if (!r.ok()) channel.abort(r.error());
  return r;
}

// One update each way: ours since `from`, then the peer's, imported and
// saved after the channel is closed. `import_context` names the import
// failure as the calling exchange words it.
AppResult<SyncStats> exchange_updates(SyncChannel& channel, ProjectStore& store,
                                      const kelp::VersionVector& from, const char* import_context) {
  auto delta = export_for(store, from, "failed to export delta for peer");
  if (!delta.ok()) return std::move(delta).error();
  auto sent = channel.send(*delta);
  if (!sent.ok()) return std::move(sent).error().context("failed to send delta");
  auto received = channel.receive_update();
  if (!received.ok()) {
    return std::move(received).error().context("failed to receive delta from peer");
  }
  auto closed = channel.close();
  if (!closed.ok()) return std::move(closed).error().context("failed to close wormhole");
  auto imported = import_peer_delta(store, *received);
  if (!imported.ok()) return std::move(imported).error().context(import_context);
  return SyncStats{delta->size(), received->size(), *imported};
}

// ---- A project selected here ----

AppResult<void> sync_selected(SyncChannel& channel, ProjectStore& store, bool json,
                              CommandEnv& env) {
  auto local_id = store.project_id();
  if (!local_id.ok()) return std::move(local_id).error();
  SyncHandshake ours{SyncHandshake::Sync{store.name(), *local_id, store.oplog_vv()}};
  auto peer = swap_handshakes(channel, ours, "failed to send handshake");
  if (!peer.ok()) return std::move(peer).error();

  kelp::VersionVector from;
  if (const auto* s = std::get_if<SyncHandshake::Sync>(&peer->value)) {
    if (s->project_id != *local_id) {
      return AppError(mismatch_text(store.name(), *local_id, s->project_name, s->project_id) +
                      " If this is the same logical project, remove the accidentally initted "
                      "local copy and bootstrap with 'ko sync' instead of running 'ko project "
                      "init <project>' on both machines");
    }
    from = s->version_vector;
  } else if (const auto* b = std::get_if<SyncHandshake::Bootstrap>(&peer->value)) {
    from = b->version_vector;
  } else {
    // The peer has no selection: it offers its copy of our project, if any;
    // without one it gets the whole history.
    for (const ProjectEntry& e : std::get<SyncHandshake::SyncAll>(peer->value).projects) {
      if (e.project_id == *local_id) {
        from = e.version_vector;
        break;
      }
    }
  }

  KELP_TRY(refuse_peer_id_clash(store.root(), store.name(), *local_id, store.oplog_vv(), from));
  auto stats = exchange_updates(channel, store, from, "failed to import peer delta");
  if (!stats.ok()) return std::move(stats).error();
  report_sync_result(store.name(), *stats, json, env);
  return {};
}

// ---- No project selected here ----

const ProjectEntry* find_by_id(const std::vector<ProjectEntry>& entries, std::string_view id) {
  for (const ProjectEntry& e : entries) {
    if (e.project_id == id) return &e;
  }
  return nullptr;
}

AppResult<std::unique_ptr<ProjectStore>> open_existing(const std::filesystem::path& root,
                                                       const std::string& name) {
  auto store = ProjectStore::open(root, name);
  if (!store.ok()) {
    return std::move(store).error().context("failed to open existing project '" + name + "'");
  }
  return store;
}

// One update each way for a local project the peer has selected.
AppResult<ProjectSyncResult> swap_updates(SyncChannel& channel, std::unique_ptr<ProjectStore> store,
                                          const kelp::VersionVector& from) {
  auto id = store->project_id();
  if (!id.ok()) return std::move(id).error();
  KELP_TRY(refuse_peer_id_clash(store->root(), store->name(), *id, store->oplog_vv(), from));
  auto stats = exchange_updates(channel, *store, from, "failed to import peer's delta");
  if (!stats.ok()) return std::move(stats).error();
  return ProjectSyncResult{std::move(store), *stats};
}

// The peer has project `peer.project_name` selected.
AppResult<ProjectSyncResult> bootstrap_from_peer(SyncChannel& channel,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& cwd,
                                                 const std::vector<ProjectEntry>& entries,
                                                 const SyncHandshake::Sync& peer, CommandEnv& env) {
  const std::string& name = peer.project_name;
  if (auto valid = validate_project_name(name); !valid.ok()) {
    // The refused name is the peer's text: shown escaped, like every other.
    if (name.empty()) return std::move(valid).error();
    return AppError("invalid project name " + in_quotes(name));
  }

  // Our copy of the peer's project may live under another name; building a
  // second copy from an update cut to our version would lose its history.
  if (const ProjectEntry* same = find_by_id(entries, peer.project_id)) {
    if (same->project_name != name) {
      warn_name_mismatch(peer.project_id, same->project_name, name, env);
    }
    auto store = open_existing(root, same->project_name);
    if (!store.ok()) return std::move(store).error();
    return swap_updates(channel, std::move(*store), peer.version_vector);
  }

  if (path_exists(project_dir(root, name))) {
    auto store = open_existing(root, name);
    if (!store.ok()) return std::move(store).error();
    auto local_id = (*store)->project_id();
    if (!local_id.ok()) return std::move(local_id).error();
    if (*local_id != peer.project_id) {
      return AppError(mismatch_text(name, *local_id, name, peer.project_id) +
                      " Remove the accidentally initted local copy and bootstrap with 'ko sync'");
    }
    // Reached only when the entries missed the project (it appeared after
    // they were collected).
    return swap_updates(channel, std::move(*store), peer.version_vector);
  }

  // Our empty answer goes only once the project is saved: the peer, which
  // sent first and waits for it, takes it as word that we got everything;
  // if we fail or die before, it gets the abort notice or nothing, and
  // fails instead of reporting a sync.
  auto received = channel.receive_update();
  if (!received.ok()) {
    return std::move(received).error().context("failed to receive bootstrap delta from peer");
  }
  if (received->empty()) return AppError("peer sent empty bootstrap delta");
  auto store = bootstrap_project_and_bind(root, cwd, name, *received, /*bind=*/false);
  if (!store.ok()) return std::move(store).error();
  auto sent = channel.send({});
  if (!sent.ok()) return std::move(sent).error().context("failed to send empty bootstrap delta");
  auto closed = channel.close();
  if (!closed.ok()) return std::move(closed).error().context("failed to close wormhole");
  SyncStats stats{0, received->size(), true};
  return ProjectSyncResult{std::move(*store), stats};
}

// Every project both sides hold, in ascending project-id order, which both
// sides derive alike from the two lists. A project id listed twice on
// either side is paired once, with its first entry, so both sides still
// agree on how many updates to swap.
AppResult<std::vector<ProjectSyncResult>> sync_shared_projects(
    SyncChannel& channel, const std::filesystem::path& root, const std::vector<ProjectEntry>& local,
    const std::vector<ProjectEntry>& peer, CommandEnv& env) {
  std::unordered_map<std::string_view, const ProjectEntry*> by_id;
  by_id.reserve(peer.size());
  for (const ProjectEntry& e : peer) by_id.try_emplace(e.project_id, &e);

  std::vector<std::pair<const ProjectEntry*, const ProjectEntry*>> pairs;
  std::unordered_set<std::string_view> paired;
  for (const ProjectEntry& e : local) {
    auto it = by_id.find(e.project_id);
    if (it == by_id.end()) continue;
    if (!paired.insert(e.project_id).second) {
      env.err += "warning: projects share the id " + escape_control(e.project_id) +
                 "; syncing only the first of them, not " + in_quotes(e.project_name) + "\n";
      continue;
    }
    pairs.emplace_back(&e, it->second);
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first->project_id < b.first->project_id; });
  // Every project is checked before the first is exchanged: a refusal
  // leaves nothing half synced.
  for (const auto& [mine, theirs] : pairs) {
    KELP_TRY(refuse_peer_id_clash(root, mine->project_name, mine->project_id, mine->version_vector,
                                  theirs->version_vector));
  }

  std::vector<ProjectSyncResult> results;
  results.reserve(pairs.size());
  for (const auto& [mine, theirs] : pairs) {
    if (mine->project_name != theirs->project_name) {
      warn_name_mismatch(mine->project_id, mine->project_name, theirs->project_name, env);
    }
    const std::string& name = mine->project_name;
    auto store = ProjectStore::open(root, name);
    if (!store.ok()) {
      return std::move(store).error().context("failed to open project '" + name + "'");
    }
    ProjectStore& s = **store;
    const std::string q = "'" + s.name() + "'";
    auto delta = export_for(s, theirs->version_vector, "failed to export delta for " + q);
    if (!delta.ok()) return std::move(delta).error();
    auto sent = channel.send(*delta);
    if (!sent.ok()) return std::move(sent).error().context("failed to send delta for " + q);
    auto received = channel.receive_update();
    if (!received.ok()) {
      return std::move(received).error().context("failed to receive delta for " + q);
    }
    auto imported = import_peer_delta(s, *received);
    if (!imported.ok()) {
      return std::move(imported).error().context("failed to import delta for " + q);
    }
    results.push_back({std::move(*store), {delta->size(), received->size(), *imported}});
  }
  (void)channel.close();
  return results;
}

AppResult<void> sync_none_selected(SyncChannel& channel, const std::filesystem::path& root,
                                   const std::filesystem::path& cwd,
                                   const std::vector<ProjectEntry>& entries, bool json,
                                   CommandEnv& env) {
  auto peer = swap_handshakes(channel, SyncHandshake{SyncHandshake::SyncAll{entries}},
                              "failed to send SyncAll handshake");
  if (!peer.ok()) return std::move(peer).error();

  std::vector<ProjectSyncResult> results;
  if (std::holds_alternative<SyncHandshake::Bootstrap>(peer->value)) {
    // The caller's abort tells the peer before closing: an older peer
    // waits for an update and fails to import the notice.
    return AppError(
        "peer is running an older version of ko that does not support SyncAll. Upgrade ko on "
        "both machines and try again");
  }
  if (const auto* s = std::get_if<SyncHandshake::Sync>(&peer->value)) {
    auto r = bootstrap_from_peer(channel, root, cwd, entries, *s, env);
    if (!r.ok()) return std::move(r).error();
    results.push_back(std::move(*r));
  } else {
    auto r = sync_shared_projects(channel, root, entries,
                                  std::get<SyncHandshake::SyncAll>(peer->value).projects, env);
    if (!r.ok()) return std::move(r).error();
    results = std::move(*r);
  }

  if (results.empty()) {
    report_no_shared_projects(json, env);
    return {};
  }
  for (const ProjectSyncResult& r : results) {
    report_sync_result(r.store->name(), r.stats, json, env);
  }
  return {};
}

}  // namespace

AppResult<std::vector<ProjectEntry>> collect_project_entries(
    const std::filesystem::path& data_dir) {
  auto names = list_projects(data_dir);
  if (!names.ok()) return std::move(names).error();
  std::vector<ProjectEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    auto store = ProjectStore::open(data_dir, name);
    if (!store.ok()) return std::move(store).error();
    auto id = (*store)->project_id();
    if (!id.ok()) return std::move(id).error();
    entries.push_back({std::move(name), std::move(*id), (*store)->oplog_vv()});
  }
  return entries;
}

AppResult<bool> import_peer_delta(ProjectStore& store, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  auto saved = store.import_peer_update(bytes);
  if (!saved.ok()) return std::move(saved).error();
  return true;
}

AppResult<void> sync_selected_project(SyncChannel& channel, ProjectStore& store, bool json,
                                      CommandEnv& env) {
  return abort_on_failure<void>(channel, [&] { return sync_selected(channel, store, json, env); });
}

AppResult<void> sync_without_selection(SyncChannel& channel, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& cwd,
                                       const std::vector<ProjectEntry>& entries, bool json,
                                       CommandEnv& env) {
  return abort_on_failure<void>(
      channel, [&] { return sync_none_selected(channel, data_dir, cwd, entries, json, env); });
}

}  // namespace ko
