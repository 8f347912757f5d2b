// ProjectStore::compact: folds every change file into a new base.kelp.
//
//   1. changes/ --rename--> changes.compacting.<ULID>/, fresh changes/
//   2. every change file (changes/ and all staging directories) imported,
//      but for those the document holds since it loaded them
//   3. files that failed to import, or whose changes still wait for
//      missing ones, or that belong to another project (they would change
//      meta.project_id), moved back to changes/: their content is in no
//      snapshot, so they must outlive the staging directories
//   4. base.kelp written (the snapshot of the document)
//   5. every staging directory removed
//
// Until step 4 is done every change file is in changes/ or a staging
// directory, both read by every open, so a stop at any step loses nothing.
#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/db/compaction_files.h"
#include "src/db/data_dir.h"
#include "src/db/delta_files.h"
#include "src/db/engine_error.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/db/project_store.h"

namespace ko {

namespace fs = std::filesystem;

namespace {

// True when every pending range of an import is now held by the document.
bool pending_resolved(const kelp::ImportStatus& status, const kelp::VersionVector& vv) {
  if (!status.pending) return true;
  for (const auto& [peer, range] : *status.pending) {
    if (vv.end_of(peer) < range.end) return false;
  }
  return true;
}

}  // namespace

AppResult<uint64_t> ProjectStore::compact() {
  auto lease = lease_write_lock();
  if (!lease.ok()) return std::move(lease).error();
  fs::path project = dir();
  fs::path changes = changes_dir(project);
  KELP_TRY(stage_changes(project));

  auto files = list_delta_files(project);
  if (!files.ok()) return std::move(files).error();
  sort_delta_files(*files);
  // Files whose changes the document holds since it loaded them need not be
  // read again (after an import of many tasks, nearly all): those that
  // waited, and still do, are kept below like any other.
  std::unordered_set<std::string> still_waiting;
  for (const std::string& p : waiting_change_files()) {
    still_waiting.insert(fs::path(p).filename().string());
  }
  enum class Fate : uint8_t { Import, Held, Foreign };
  std::vector<Fate> fates(files->size(), Fate::Import);
  for (std::size_t i = 0; i < files->size(); ++i) {
    std::string name = (*files)[i].filename().string();
    if (foreign_files_.contains(name)) {
      fates[i] = Fate::Foreign;
    } else if (loaded_files_.contains(name) && !unfolded_files_.contains(name)) {
      fates[i] = Fate::Held;
    }
  }
  // Every file is read before anything is imported, so an unreadable one
  // stops the compaction with nothing changed but the staging rename.
  std::vector<std::string> contents(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (fates[i] != Fate::Import) continue;
    const fs::path& path = (*files)[i];
    auto bytes = read_file(path);
    if (!bytes.ok()) {
      return std::move(bytes).error().context("failed to read kelp delta '" + path.string() + "'");
    }
    contents[i] = std::move(*bytes);
  }

  auto id = project_id();
  std::vector<std::optional<kelp::ImportStatus>> outcomes(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (fates[i] != Fate::Import) continue;
    const std::string& bytes = contents[i];
    auto imported = doc_->import(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (imported.ok()) {
      outcomes[i] = std::move(*imported);
    } else {
      std::string line = "warning: skipping unreadable delta '" + (*files)[i].string() +
                         "': " + imported.error().to_string() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // Under the lock every file was loaded, and any of another project
    // passed over; one that still turns this project into another stops
    // the compaction before base.kelp is written.
    auto now = project_id();
    if (id.ok() && (!now.ok() || *now != *id)) {
      return AppError("change file '" + (*files)[i].string() + "' would change meta.project_id");
    }
  }

  kelp::VersionVector vv = doc_->oplog_vv();
  std::vector<fs::path> kept;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const fs::path& path = (*files)[i];
    if (fates[i] == Fate::Held && still_waiting.count(path.filename().string()) == 0) continue;
    if (fates[i] == Fate::Import && outcomes[i] && pending_resolved(*outcomes[i], vv)) continue;
    fs::path back = changes / path.filename();
    if (path.parent_path() != changes) {
      if (path_exists(back)) {
        back = changes / (new_ulid().to_string() + std::string(kChangeFileSuffix));
      }
      if (::rename(path.c_str(), back.c_str()) != 0) {
        return os_error(errno).context("failed to rename '" + path.string() + "' to '" +
                                       back.string() + "'");
      }
    }
    kept.push_back(back);
  }

  auto snapshot = doc_->export_public(kelp::ExportMode::snapshot());
  if (!snapshot.ok())
    return engine_error(snapshot.error()).context("failed to export kelp snapshot");
  fs::path base = base_snapshot_path(project);
  KELP_TRY(write_atomic(
      base, std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size())));
  base_stamp_.clear();  // set below, once the file is in place
  auto removed = remove_staging_dirs(project);

  // The document now stands for base.kelp and the kept files.
  loaded_files_.clear();
  auto still = list_delta_files(project);
  if (still.ok()) {
    for (const fs::path& p : *still) loaded_files_.insert(p.filename().native());
  }
  for (const fs::path& p : kept) loaded_files_.insert(p.filename().native());
  // Files that still wait are back in changes/.
  std::erase_if(pending_files_, [&](PendingFile& f) {
    std::string name = fs::path(f.path).filename().string();
    for (const fs::path& p : kept) {
      if (p.filename() == name) {
        f.path = p.string();
        return false;
      }
    }
    return true;
  });
  base_stamp_ = file_identity(base);
  return removed;
}

}  // namespace ko
