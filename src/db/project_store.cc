#include "src/db/project_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "kelp/api/kelp.h"
#include "src/db/bindings.h"
#include "src/db/change_file_reader.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/device_history.h"
#include "src/db/device_id.h"
#include "src/db/document_tree.h"
#include "src/db/document_value.h"
#include "src/db/engine_error.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/db/project_selection.h"
#include "src/db/schema.h"
#include "src/db/timestamp.h"
#include "src/db/ulid.h"
#include "src/output/escape.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

AppError not_initialized(std::string_view name) {
  std::string n(name);
  return AppError("project '" + n + "' is not initialized. Run 'ko project init " + n + "'");
}

AppError already_exists(std::string_view name) {
  return AppError("project '" + std::string(name) + "' already exists");
}

AppResult<void> set_device_peer(const fs::path& root, kelp::KelpDoc& doc) {
  auto peer = load_or_create_device_id(root);
  if (!peer.ok()) return std::move(peer).error();
  auto set = doc.set_peer_id(*peer);
  if (!set.ok()) return engine_error(set.error());
  return {};
}

// Renames the directory `from` to `to` unless `to` exists. Error: "project
// '{}' already exists" when it does, else the platform error.
AppResult<void> move_into_place(const fs::path& from, const fs::path& to, std::string_view name) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return already_exists(name);
    return os_error(err).context("failed to rename '" + from.string() + "' to '" + to.string() +
                                 "'");
  }
  // The rename itself must survive a crash.
  int fd = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

constexpr std::string_view kBuildingPrefix = ".creating.";
// A building directory younger than this is never taken for stale: its
// creator may not have locked it yet.
constexpr uint64_t kStaleBuildingMs = 60'000;

// Builds a new project in a fresh directory beside projects/ (data
// directory / ".creating.<ULID>"), where no reader looks, fills it with
// `fill` (which gets the directory and writes base.kelp), then moves it to
// projects/<name>. Whatever fails, the building directory is removed, so
// nothing is left that blocks a retry. The directory is locked while it is
// built, so remove_stale_building_dirs never takes it from a live process.
template <class F>
AppResult<void> create_project_dir(const fs::path& root, std::string_view name, F&& fill) {
  fs::path target = project_dir(root, name);
  if (path_exists(target)) return already_exists(name);
  KELP_TRY(create_dir_all(projects_dir(root)));
  fs::path building = root / (std::string(kBuildingPrefix) + new_ulid().to_string());
  auto result = [&]() -> AppResult<void> {
    KELP_TRY(create_dir_all(building));
    auto held = FileLock::lock_directory(building);
    if (!held.ok()) return std::move(held).error();
    KELP_TRY(create_dir_all(changes_dir(building)));
    KELP_TRY(fill(building));
    return move_into_place(building, target, name);
  }();
  if (!result.ok()) (void)remove_tree(building);
  return result;
}

// Removes the building directories that a killed init or bootstrap left
// in `root`: those older than a minute whose lock no process holds. Best
// effort; a directory that cannot be removed stays for the next time.
void remove_stale_building_dirs(const FileLock& /*bindings lock, held*/, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const uint64_t now = new_ulid().timestamp_ms();
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kBuildingPrefix)) continue;
    auto id = parse_ulid(std::string_view(name).substr(kBuildingPrefix.size()));
    if (!id.ok() || id->timestamp_ms() + kStaleBuildingMs > now) continue;
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    stale.push_back(it->path());
  }
  for (const fs::path& dir : stale) {
    // Held by a live creator: not ours to remove. The lock is kept until
    // the directory is gone.
    std::optional<FileLock> unowned = FileLock::try_lock_directory(dir);
    if (unowned) (void)remove_tree(dir);
  }
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// base.kelp as the engine's shared bytes, read straight into the buffer the
// document keeps. (Mapping the file measured slower: it faults in page by
// page.) Error: "failed to read kelp snapshot '{}'" over the platform's.
AppResult<kelp::Bytes> read_base_snapshot(const fs::path& base) {
  auto bytes = read_file_bytes(base);
  if (!bytes.ok()) {
    return std::move(bytes).error().context("failed to read kelp snapshot '" + base.string() + "'");
  }
  return kelp::Bytes(std::move(*bytes));
}

void warn_line(const std::string& text) {
  std::string line = "warning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void warn_unreadable(std::string_view path, std::string_view why) {
  warn_line("skipping unreadable delta '" + std::string(path) + "': " + std::string(why));
}

// "'{key}': {field}: {message}", the stored texts escaped for the terminal.
std::string unreadable_task_text(const UnreadableTask& t) {
  std::string out = "'";
  append_escaped_control(&out, t.key);
  out += "': ";
  append_escaped_control(&out, t.faults.front().describe());
  return out;
}

// The most waiting change files the load's warning names.
constexpr size_t kWaitingFilesNamed = 5;

// The load's warning for changes that wait, naming the files they are in.
std::string waiting_warning(uint64_t count, const std::vector<std::string>& files) {
  std::string text = waiting_changes_text(count);
  if (files.empty()) return text;
  text += ", in ";
  for (size_t i = 0; i < files.size() && i < kWaitingFilesNamed; ++i) {
    if (i) text += ", ";
    text += "'" + files[i] + "'";
  }
  if (files.size() > kWaitingFilesNamed) {
    text += " and " + std::to_string(files.size() - kWaitingFilesNamed) + " more files";
  }
  return text + "; 'ko doctor --fix' sets them aside";
}

// Whether changes of `pending` are still missing from `vv`.
bool still_waits(const kelp::CounterSpanMap& pending, const kelp::VersionVector& vv) {
  for (const auto& [peer, range] : pending) {
    if (vv.end_of(peer) < range.end) return true;
  }
  return false;
}

}  // namespace

AppError engine_error(const kelp::KelpError& error) { return AppError(error.to_string()); }
AppError engine_error(const kelp::KelpEncodeError& error) { return AppError(error.to_string()); }

ProjectStore::ProjectStore(fs::path root, std::string name, std::shared_ptr<kelp::KelpDoc> doc,
                           std::optional<FileLock> lock)
    : root_(std::move(root)),
      name_(std::move(name)),
      doc_(std::move(doc)),
      lock_(std::move(lock)) {}

ProjectStore::~ProjectStore() = default;

fs::path ProjectStore::dir() const { return project_dir(root_, name_); }

// ---- Opening and creation ----

AppResult<std::unique_ptr<ProjectStore>> ProjectStore::open(const fs::path& root,
                                                            std::string_view name,
                                                            ProjectOpenMode mode) {
  KELP_TRY(validate_project_name(name));
  fs::path base = base_snapshot_path(project_dir(root, name));
  std::optional<FileLock> lock;
  if (mode == ProjectOpenMode::Write) {
    auto held = lock_project_for_write(root, name);
    if (!held.ok()) return std::move(held).error();
    lock.emplace(std::move(*held));
  } else {
    auto present = base_snapshot_present(project_dir(root, name));
    if (!present.ok()) return std::move(present).error();
    if (!*present) return not_initialized(name);
  }
  std::string stamp = file_identity(base);  // before the read: a later change is seen as one
  auto blob = read_base_snapshot(base);
  if (!blob.ok()) return std::move(blob).error();
  const size_t base_size = blob->size();
  auto doc = kelp::KelpDoc::from_snapshot_public(std::move(*blob));
  if (!doc.ok()) return engine_error(doc.error()).context("failed to load kelp snapshot");
  KELP_TRY(set_device_peer(root, *doc));

  std::unique_ptr<ProjectStore> store(new ProjectStore(
      root, std::string(name), std::make_shared<kelp::KelpDoc>(std::move(*doc)), std::move(lock)));
  store->base_stamp_ = std::move(stamp);
  store->loaded_bytes_ = base_size;
  KELP_TRY(store->import_change_files());
  // The schema rule. No upgrader exists, so a document either has the
  // current version or the open fails; nothing is ever written here.
  auto version = store->schema_version();
  if (!version.ok()) return std::move(version).error();
  auto upgrade = check_schema_version(*version);
  if (!upgrade.ok()) return std::move(upgrade).error();
  if (uint64_t waiting = store->waiting_change_count()) {
    warn_line(waiting_warning(waiting, store->waiting_change_files()));
  }
  return store;
}

AppResult<std::unique_ptr<ProjectStore>> ProjectStore::init(const fs::path& root,
                                                            std::string_view name) {
  KELP_TRY(validate_project_name(name));
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  KELP_TRY(create_project_dir(root, name, [&](const fs::path& dir) -> AppResult<void> {
    KELP_TRY(set_device_peer(root, doc));
    {
      kelp::KelpMap tasks(doc.get_map("tasks"));
      kelp::KelpMap meta(doc.get_map("meta"));
      auto put = [&](std::string_view key, kelp::KelpValue v) -> AppResult<void> {
        auto r = meta.insert(key, std::move(v));
        if (!r.ok()) return engine_error(r.error());
        return {};
      };
      KELP_TRY(put("schema_version", kelp::KelpValue::from_i64(CURRENT_SCHEMA_VERSION)));
      KELP_TRY(put("project_id", kelp::KelpValue::from_string(new_id())));
      KELP_TRY(put("created_at", kelp::KelpValue::from_string(now_timestamp())));
    }
    auto snapshot = doc.export_public(kelp::ExportMode::snapshot());
    if (!snapshot.ok()) {
      return engine_error(snapshot.error()).context("failed to export initial kelp snapshot");
    }
    return write_atomic(
        base_snapshot_path(dir),
        std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
  }));
  std::unique_ptr<ProjectStore> store(new ProjectStore(
      root, std::string(name), std::make_shared<kelp::KelpDoc>(std::move(doc)), std::nullopt));
  store->base_stamp_ = file_identity(base_snapshot_path(store->dir()));
  return store;
}

AppResult<std::unique_ptr<ProjectStore>> ProjectStore::create_from_bootstrap(
    const fs::path& root, std::string_view name, std::span<const uint8_t> bytes) {
  KELP_TRY(validate_project_name(name));
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  std::unique_ptr<ProjectStore> store(new ProjectStore(
      root, std::string(name), std::make_shared<kelp::KelpDoc>(doc), std::nullopt));
  KELP_TRY(create_project_dir(root, name, [&](const fs::path& dir) -> AppResult<void> {
    KELP_TRY(set_device_peer(root, doc));
    // A peer may send a snapshot instead of an update, and a snapshot's
    // stored state is not taken on trust: the project is built from the
    // history it carries, so it reads what every peer that syncs with it
    // reads.
    kelp::KelpDoc received = kelp::KelpDoc::new_public();
    auto imported = received.import(bytes);
    if (!imported.ok()) {
      return engine_error(imported.error()).context("failed to import bootstrap delta from peer");
    }
    auto history = received.export_public(kelp::ExportMode::updates({}));
    if (!history.ok()) {
      return engine_error(history.error()).context("failed to import bootstrap delta from peer");
    }
    imported = doc.import(*history);
    if (!imported.ok()) {
      return engine_error(imported.error()).context("failed to import bootstrap delta from peer");
    }
    // A peer's empty task map travels in no update; register it as init does,
    // so the new base snapshot holds it.
    kelp::KelpMap tasks(doc.get_map("tasks"));
    // Changes under the device's own id in a peer's copy may be another
    // copy's of this data directory (a clash a sync refused, now resolved
    // by bootstrapping again): the device goes on under a fresh id.
    if (doc.oplog_vv().end_of(doc.peer_id()) > 0) {
      auto fresh = renew_device_id(root);
      if (!fresh.ok()) return std::move(fresh).error();
      auto set = doc.set_peer_id(*fresh);
      if (!set.ok()) return engine_error(set.error());
    }
    doc.commit_then_renew();
    auto id = store->project_id();
    if (!id.ok()) {
      return std::move(id).error().context("bootstrap delta is missing required project identity");
    }
    auto version = store->schema_version();
    if (!version.ok()) return std::move(version).error();
    auto upgrade = check_schema_version(*version);
    if (!upgrade.ok()) return std::move(upgrade).error();
    auto unreadable = store->find_unreadable_tasks();
    if (!unreadable.ok()) return std::move(unreadable).error();
    if (!unreadable->empty()) {
      return AppError("bootstrap delta holds unreadable task " +
                      unreadable_task_text(unreadable->front()));
    }
    doc.commit_then_renew();
    auto snapshot = doc.export_public(kelp::ExportMode::snapshot());
    if (!snapshot.ok()) {
      return engine_error(snapshot.error()).context("failed to export bootstrap kelp snapshot");
    }
    return write_atomic(
        base_snapshot_path(dir),
        std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
  }));
  store->base_stamp_ = file_identity(base_snapshot_path(store->dir()));
  return store;
}

namespace {

// Where a compaction may have moved the change file `name`: changes/ (a
// file it could not fold goes back there) and every staging directory.
std::vector<fs::path> places_of_change_file(const fs::path& project, const std::string& name) {
  std::vector<fs::path> out{changes_dir(project) / name};
  std::error_code ec;
  for (fs::directory_iterator it(project, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) {
      out.push_back(it->path() / name);
    }
  }
  return out;
}

// A load that keeps meeting new compactions gives up after this many.
constexpr int kMaxLoadRounds = 1000;

}  // namespace

AppResult<void> ProjectStore::import_change_files() {
  const fs::path project = dir();
  for (int round = 0;; ++round) {
    if (round == kMaxLoadRounds) {
      return AppError("project '" + name_ + "' kept changing while it was loaded");
    }
    // A change file of another project (restored into the wrong folder)
    // would make this project that one: such a load is done again without it.
    auto id_before = project_id();
    auto files = sorted_delta_files(project);
    bool vanished = false;               // a listed file found nowhere
    std::optional<AppError> unreadable;  // a file there that cannot be read
    std::vector<const DeltaFile*> todo;
    if (files.ok()) {
      todo.reserve(files->size());
      loaded_files_.reserve(files->size());
      for (const DeltaFile& f : *files) {
        if (!loaded_files_.contains(f)) todo.push_back(&f);
      }
    }
    // One file at a time into the document, which catches its state up
    // once for all of them; each file's own outcome is kept.
    std::vector<uint8_t> bytes;
    std::vector<const DeltaFile*> imported;
    ChangeFileReader reader(std::move(todo));
    size_t next = 0;
    std::vector<kelp::Result<kelp::ImportStatus>> results =
        doc_->import_each([&]() -> std::optional<std::span<const uint8_t>> {
          for (; next < reader.size(); ++next) {
            const DeltaFile& f = reader.file(next);
            auto r = reader.take(next);
            if (!r.ok() && !path_exists(f.path)) {
              // Gone from where it was listed: a compaction moved it.
              for (const fs::path& other : places_of_change_file(project, std::string(f.name()))) {
                if (other == f.path) continue;
                r = read_file_bytes(other);
                if (r.ok()) break;
              }
            }
            if (!r.ok()) {
              if (path_exists(f.path)) {
                unreadable =
                    std::move(r).error().context("failed to read kelp delta '" + f.path + "'");
                return std::nullopt;
              }
              vanished = true;
              continue;
            }
            bytes = std::move(*r);
            loaded_bytes_ += bytes.size();
            imported.push_back(&f);
            ++next;
            return std::span<const uint8_t>(bytes);
          }
          return std::nullopt;
        });
    for (std::size_t i = 0; i < results.size(); ++i) {
      note_import(*imported[i], results[i]);
      loaded_files_.insert(*imported[i]);
    }
    if (id_before.ok() && !results.empty()) {
      auto id_after = project_id();
      if (!id_after.ok() || *id_after != *id_before) {
        KELP_TRY(reload_without_foreign(*id_before));
        continue;
      }
    }
    if (unreadable) return std::move(*unreadable);
    // A compaction that finished meanwhile removed what it folded into the
    // new base.kelp: merged, the listing is taken again for what it left.
    auto merged = merge_replaced_base();
    if (!merged.ok()) return std::move(merged).error();
    if (*merged) continue;
    if (!files.ok()) return std::move(files).error();
    // Removed with its content in the base.kelp read, renamed when put
    // back, or deleted: a new listing tells which.
    if (vanished) continue;
    return {};
  }
}

void ProjectStore::note_import(const DeltaFile& f,
                               const kelp::Result<kelp::ImportStatus>& outcome) {
  if (!outcome.ok()) {
    warn_unreadable(f.path, outcome.error().to_string());
    unfolded_files_.insert(f);
    return;
  }
  if (outcome->pending && !outcome->pending->empty()) {
    pending_files_.push_back({f.path, *outcome->pending, outcome->success});
  }
}

AppResult<void> ProjectStore::reload_without_foreign(const std::string& id) {
  const fs::path project = dir();
  const fs::path base = base_snapshot_path(project);
  // Each pass finds at most one such file; a pass ends at the first.
  for (int round = 0;; ++round) {
    if (round == kMaxLoadRounds) {
      return AppError("project '" + name_ + "' kept changing while it was loaded");
    }
    std::string stamp = file_identity(base);
    auto blob = read_base_snapshot(base);
    if (!blob.ok()) return std::move(blob).error();
    const size_t base_size = blob->size();
    auto fresh = kelp::KelpDoc::from_snapshot_public(std::move(*blob));
    if (!fresh.ok()) return engine_error(fresh.error()).context("failed to load kelp snapshot");
    auto peer = fresh->set_peer_id(doc_->peer_id());
    if (!peer.ok()) return engine_error(peer.error());
    auto files = sorted_delta_files(project);
    if (!files.ok()) return std::move(files).error();

    std::swap(*doc_, *fresh);  // project_id() and note_import read doc_
    ChangeFileSet loaded;
    loaded.reserve(files->size());
    unfolded_files_.clear();
    pending_files_.clear();
    size_t bytes_read = base_size;
    bool found = false;
    for (const DeltaFile& f : *files) {
      loaded.insert(f);
      if (foreign_files_.contains(f)) continue;
      auto bytes = read_file_bytes(f.path);
      if (!bytes.ok()) {
        std::swap(*doc_, *fresh);
        return std::move(bytes).error().context("failed to read kelp delta '" + f.path + "'");
      }
      bytes_read += bytes->size();
      auto outcome = doc_->import(*bytes);
      note_import(f, outcome);
      auto now = project_id();
      if (outcome.ok() && (!now.ok() || *now != id)) {
        foreign_files_.insert(f);
        warn_unreadable(f.path, "it would change meta.project_id from " + escape_control(id) +
                                    " to " + (now.ok() ? escape_control(*now) : "none"));
        found = true;
        break;
      }
    }
    if (found) {
      std::swap(*doc_, *fresh);  // back to the document before this pass
      continue;
    }
    loaded_files_ = std::move(loaded);
    loaded_bytes_ = bytes_read;
    base_stamp_ = std::move(stamp);
    return {};
  }
}

AppResult<bool> ProjectStore::merge_replaced_base() {
  fs::path base = base_snapshot_path(dir());
  std::string stamp = file_identity(base);
  if (stamp == base_stamp_) return false;
  auto bytes = read_file(base);
  if (!bytes.ok()) {
    return std::move(bytes).error().context("failed to read kelp snapshot '" + base.string() + "'");
  }
  auto imported = doc_->import(as_bytes(*bytes));
  if (!imported.ok()) return engine_error(imported.error()).context("failed to load kelp snapshot");
  base_stamp_ = std::move(stamp);
  return true;
}

AppResult<ProjectStore::WriteLease> ProjectStore::lease_write_lock() {
  if (lock_) return WriteLease(nullptr);
  auto held = lock_project_for_write(root_, name_);
  if (!held.ok()) return std::move(held).error();
  lock_.emplace(std::move(*held));
  WriteLease lease(&lock_);
  // Catch up with what other processes saved since this store was loaded:
  // a compaction replaced base.kelp (merged like an update), new change
  // files were written.
  auto merged = merge_replaced_base();
  if (!merged.ok()) return std::move(merged).error();
  KELP_TRY(import_change_files());
  return lease;
}

// ---- Reads ----

AppResult<std::vector<Task>> ProjectStore::load_tasks(bool include_deleted) {
  auto tree = DocumentTree::read(*doc_, loaded_bytes_);
  if (!tree.ok()) return std::move(tree).error();
  std::vector<UnreadableTask> unreadable;
  auto tasks = tasks_from_tree_skipping(*tree, include_deleted, unreadable);
  if (!tasks.ok()) return tasks;
  for (const UnreadableTask& t : unreadable) {
    if (warned_tasks_.insert(t.key).second) {
      warn_line("skipping unreadable task " + unreadable_task_text(t));
    }
  }
  unreadable_ = std::move(unreadable);
  return tasks;
}

AppResult<std::vector<UnreadableTask>> ProjectStore::find_unreadable_tasks() {
  auto tree = DocumentTree::read(*doc_, loaded_bytes_);
  if (!tree.ok()) return std::move(tree).error();
  std::vector<UnreadableTask> unreadable;
  auto tasks = tasks_from_tree_skipping(*tree, true, unreadable);
  if (!tasks.ok()) return std::move(tasks).error();
  return unreadable;
}

AppResult<std::optional<Task>> ProjectStore::find_task(std::string_view id, bool include_deleted) {
  auto tasks = load_tasks(include_deleted);
  if (!tasks.ok()) return std::move(tasks).error();
  const Task* t = find_task_in(*tasks, id);
  if (t == nullptr) return std::optional<Task>();
  return std::optional<Task>(*t);
}

AppResult<std::string> ProjectStore::resolve_task(std::string_view reference,
                                                  bool include_deleted) {
  auto tasks = load_tasks(include_deleted);
  if (!tasks.ok()) return std::move(tasks).error();
  return resolve_task_in(*tasks, reference);
}

uint64_t ProjectStore::waiting_change_count() { return doc_->pending_change_count(); }

std::vector<std::string> ProjectStore::waiting_change_files() {
  std::vector<std::string> out;
  if (pending_files_.empty() || doc_->pending_change_count() == 0) return out;
  kelp::VersionVector vv = doc_->oplog_vv();
  for (const PendingFile& f : pending_files_) {
    if (still_waits(f.pending, vv)) out.push_back(f.path);
  }
  return out;
}

AppResult<std::vector<std::string>> ProjectStore::set_aside_waiting_changes() {
  auto lease = lease_write_lock();
  if (!lease.ok()) return std::move(lease).error();
  std::vector<std::string> moved;
  std::vector<std::string> files = waiting_change_files();
  if (files.empty()) return moved;
  // What the document took of these files leaves with them unless it is
  // saved on its own first.
  std::vector<kelp::IdSpan> spans;
  kelp::VersionVector vv = doc_->oplog_vv();
  for (const PendingFile& f : pending_files_) {
    if (!still_waits(f.pending, vv)) continue;
    for (const auto& [peer, range] : f.imported) {
      if (range.start < range.end) spans.emplace_back(peer, range);
    }
  }
  if (!spans.empty()) {
    auto bytes = doc_->export_public(kelp::ExportMode::updates_in_range(std::move(spans)));
    if (!bytes.ok()) {
      return engine_error(bytes.error()).context("failed to export kelp update delta");
    }
    auto path = ko::write_delta_file(
        root_, name_,
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!path.ok()) return std::move(path).error();
    loaded_files_.insert(path->filename().native());
  }
  const fs::path aside = dir() / kSetAsideDir;
  KELP_TRY(create_dir_all(aside));
  std::vector<fs::path> sources;
  for (const std::string& file : files) {
    fs::path from(file);
    fs::path to = aside / from.filename();
    // A name set aside before (the same file in a staging directory) is
    // kept: the later one gets a fresh name.
    while (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err != EEXIST) {
        return os_error(err).context("failed to move '" + from.string() + "' to '" + to.string() +
                                     "'");
      }
      to = aside / (new_ulid().to_string() + std::string(kChangeFileSuffix));
    }
    moved.push_back(to.string());
    if (std::find(sources.begin(), sources.end(), from.parent_path()) == sources.end()) {
      sources.push_back(from.parent_path());
    }
  }
  // The moves must survive a crash, like every other write of the store.
  KELP_TRY(fsync_dir(aside));
  for (const fs::path& d : sources) KELP_TRY(fsync_dir(d));
  std::erase_if(pending_files_, [&](const PendingFile& f) { return still_waits(f.pending, vv); });
  return moved;
}

AppResult<BlockerPartition> ProjectStore::partition_blockers(const std::vector<std::string>& ids) {
  auto tasks = load_tasks(true);
  if (!tasks.ok()) return std::move(tasks).error();
  return partition_blockers_in(*tasks, ids);
}

AppResult<std::string> ProjectStore::project_id() {
  kelp::KelpMap meta(doc_->get_map("meta"));
  auto v = meta.get("project_id");
  std::optional<std::string_view> text;
  if (v && v->is_value() && v->value().is_string()) text = std::string_view(v->value().as_string());
  return project_id_from(text);
}

AppResult<uint32_t> ProjectStore::schema_version() {
  kelp::KelpMap meta(doc_->get_map("meta"));
  auto v = meta.get("schema_version");
  StoredSchemaVersion stored;
  if (!v) {
    stored = stored_schema_version(nullptr);
  } else if (v->is_container()) {
    stored.kind = StoredSchemaVersion::Kind::Other;
  } else {
    stored = stored_schema_version(&v->value());
  }
  return schema_version_from(stored);
}

// ---- Saving ----

AppResult<void> ProjectStore::take_writing_peer() {
  auto id = project_id();
  std::string project = id.ok() ? *id : std::string();
  kelp::VersionVector vv = doc_->oplog_vv();
  kelp::CounterSpanMap waiting = doc_->pending_change_spans();
  auto peer = peer_for_writing(root_, project, [&](kelp::PeerID p) {
    return PeerHistory{vv.end_of(p), waiting.count(p) != 0};
  });
  if (!peer.ok()) return std::move(peer).error();
  if (*peer != doc_->peer_id()) {
    auto set = doc_->set_peer_id(*peer);
    if (!set.ok()) return engine_error(set.error());
  }
  return {};
}

AppResult<fs::path> ProjectStore::save_change(const kelp::VersionVector& vv) {
  doc_->commit_then_renew();
  // The mark goes first: a change on disk is never beyond it. A batch's
  // changes are seen only from its commit on, which writes the mark first.
  auto id = project_id();
  std::optional<IssuedMark> mark;
  if (id.ok()) {
    kelp::PeerID peer = doc_->peer_id();
    mark = IssuedMark{std::move(*id), peer, doc_->oplog_vv().end_of(peer)};
  }
  // The batch's fold saves it: no file of its own.
  if (batch_ && fold_due_) {
    if (mark) batch_mark_ = std::move(mark);
    return fs::path();
  }
  auto bytes = doc_->export_public(kelp::ExportMode::updates(vv));
  if (!bytes.ok()) return engine_error(bytes.error()).context("failed to export kelp update delta");
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!batch_) {
    if (mark) KELP_TRY(record_issued(root_, mark->project_id, mark->peer, mark->end));
    auto path = ko::write_delta_file(root_, name_, text);
    if (path.ok()) loaded_files_.insert(path->filename().native());
    return path;
  }
  if (mark) batch_mark_ = std::move(mark);
  fs::path path = new_delta_file_path(root_, name_);
  if (fold_after_ > 0) {
    held_.emplace_back(path, std::string(text));
    if (held_.size() >= fold_after_) {
      fold_due_ = true;
      held_.clear();
    }
    return path;
  }
  KELP_TRY(batch_->stage(path, text));
  loaded_files_.insert(path.filename().native());
  if (batch_->size() >= kBatchFiles) KELP_TRY(commit_batch());
  return path;
}

AppResult<void> ProjectStore::commit_batch() {
  if (batch_mark_) {
    KELP_TRY(record_issued(root_, batch_mark_->project_id, batch_mark_->peer, batch_mark_->end));
    batch_mark_.reset();
  }
  return batch_->commit();
}

void ProjectStore::begin_batch(size_t fold_after) {
  if (batch_) return;
  batch_.emplace();
  fold_after_ = fold_after;
  batch_start_ = doc_->oplog_vv();
}

AppResult<void> ProjectStore::end_batch() {
  if (!batch_) return {};
  AppResult<void> done = save_batch();
  batch_.reset();
  batch_mark_.reset();
  batch_peer_checked_ = false;
  fold_after_ = 0;
  held_.clear();
  fold_due_ = false;
  return done;
}

AppResult<void> ProjectStore::save_batch() {
  if (!fold_due_) {
    for (auto& [path, text] : held_) {
      KELP_TRY(batch_->stage(path, text));
      loaded_files_.insert(path.filename().native());
    }
    return commit_batch();
  }
  // The mark goes first, as for any change the device saves.
  if (batch_mark_) {
    KELP_TRY(record_issued(root_, batch_mark_->project_id, batch_mark_->peer, batch_mark_->end));
    batch_mark_.reset();
  }
  auto folded = compact();
  if (folded.ok()) return {};
  // Nothing of the batch is on disk yet: it is kept as one change file.
  auto bytes = doc_->export_public(kelp::ExportMode::updates(batch_start_));
  if (!bytes.ok()) return std::move(folded).error();
  auto path = ko::write_delta_file(
      root_, name_, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!path.ok()) return std::move(folded).error();
  loaded_files_.insert(path->filename().native());
  return {};
}

AppResult<void> ProjectStore::mutate(
    const std::function<AppResult<void>(const kelp::KelpMap&)>& edit) {
  const bool held = lock_.has_value();
  auto lease = lease_write_lock();
  if (!lease.ok()) return std::move(lease).error();
  // Within a batch under a lock held throughout, one check serves every
  // mutation: no other process writes the project meanwhile, so the
  // document goes on holding every counter the device issued in it.
  if (!batch_peer_checked_) {
    KELP_TRY(take_writing_peer());
    batch_peer_checked_ = batch_.has_value() && held;
  }
  kelp::VersionVector vv = doc_->oplog_vv();
  {
    kelp::KelpMap tasks(doc_->get_map("tasks"));
    KELP_TRY(edit(tasks));
  }
  auto path = save_change(vv);
  if (!path.ok()) return std::move(path).error();
  return {};
}

// ---- Sync ----

kelp::VersionVector ProjectStore::oplog_vv() { return doc_->oplog_vv(); }

AppResult<std::vector<uint8_t>> ProjectStore::export_updates_since(
    const kelp::VersionVector& from) {
  auto bytes = doc_->export_public(kelp::ExportMode::updates(from));
  if (!bytes.ok()) return engine_error(bytes.error()).context("failed to export kelp update delta");
  return std::move(*bytes);
}

AppResult<fs::path> ProjectStore::import_peer_update(std::span<const uint8_t> bytes) {
  auto lease = lease_write_lock();
  if (!lease.ok()) return std::move(lease).error();
  auto id_before = project_id();
  auto version_before = schema_version();
  auto unreadable_before = find_unreadable_tasks();
  if (!unreadable_before.ok()) return std::move(unreadable_before).error();
  auto imported = doc_->import(bytes);
  if (!imported.ok()) return engine_error(imported.error()).context("failed to import delta");
  doc_->commit();
  // A peer's update that rewrites the project's identity or its schema
  // version would turn the project into another one at the next open; such
  // bytes are not kept.
  auto id_after = project_id();
  if (id_before.ok() != id_after.ok() || (id_after.ok() && *id_before != *id_after)) {
    return AppError("peer update changes meta.project_id");
  }
  auto version_after = schema_version();
  if (version_before.ok() != version_after.ok() ||
      (version_after.ok() && *version_before != *version_after)) {
    return AppError("peer update changes meta.schema_version");
  }
  // Nor bytes that leave a task unreadable here: every load would pass it over.
  auto unreadable_after = find_unreadable_tasks();
  if (!unreadable_after.ok()) return std::move(unreadable_after).error();
  for (const UnreadableTask& t : *unreadable_after) {
    auto was = std::find_if(unreadable_before->begin(), unreadable_before->end(),
                            [&](const UnreadableTask& b) { return b.key == t.key; });
    if (was == unreadable_before->end()) {
      return AppError("peer update holds unreadable task " + unreadable_task_text(t));
    }
  }
  return write_delta_file(bytes);
}

AppResult<fs::path> ProjectStore::write_delta_file(std::span<const uint8_t> bytes) {
  auto lease = lease_write_lock();
  if (!lease.ok()) return std::move(lease).error();
  auto path = ko::write_delta_file(
      root_, name_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (path.ok()) loaded_files_.insert(path->filename().native());
  return path;
}

// ---- Selection and administration ----

AppResult<std::unique_ptr<ProjectStore>> open_selected_project_if_any(const fs::path& dir,
                                                                      ProjectOpenMode mode) {
  auto selection = select_project(dir);
  if (!selection.ok()) return std::move(selection).error();
  if (!selection->name) return std::unique_ptr<ProjectStore>();
  return ProjectStore::open(selection->root, *selection->name, mode);
}

AppResult<std::unique_ptr<ProjectStore>> open_selected_project(const fs::path& dir,
                                                               ProjectOpenMode mode) {
  auto store = open_selected_project_if_any(dir, mode);
  if (store.ok() && *store == nullptr) return AppError(kNoProjectSelected);
  return store;
}

ProjectOpener selected_project_opener(fs::path dir, ProjectOpenMode mode) {
  return [dir = std::move(dir), mode]() -> AppResult<std::unique_ptr<ProjectAccess>> {
    auto store = open_selected_project(dir, mode);
    if (!store.ok()) return std::move(store).error();
    return std::unique_ptr<ProjectAccess>(std::move(*store));
  };
}

AppResult<std::unique_ptr<ProjectStore>> init_project_and_bind(const fs::path& dir,
                                                               std::string_view name) {
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  KELP_TRY(create_dir_all(projects_dir(*root)));
  {
    auto lock = lock_bindings(*root);
    if (!lock.ok()) return std::move(lock).error();
    remove_stale_building_dirs(*lock, *root);
  }
  auto store = ProjectStore::init(*root, name);
  if (!store.ok()) return store;
  KELP_TRY(bind_directory(dir, name));
  return store;
}

AppResult<std::unique_ptr<ProjectStore>> bootstrap_project_and_bind(const fs::path& root,
                                                                    const fs::path& dir,
                                                                    std::string_view name,
                                                                    std::span<const uint8_t> bytes,
                                                                    bool bind) {
  KELP_TRY(create_dir_all(projects_dir(root)));
  KELP_TRY(validate_project_name(name));
  auto lock = lock_bindings(root);
  if (!lock.ok()) return std::move(lock).error();
  remove_stale_building_dirs(*lock, root);
  auto store = ProjectStore::create_from_bootstrap(root, name, bytes);
  if (!store.ok() || !bind) return store;
  auto key = canonical_dir_key(dir);
  if (!key.ok()) return std::move(key).error();
  KELP_TRY(set_binding_locked(*lock, root, *key, std::string(name)));
  return store;
}

}  // namespace ko
