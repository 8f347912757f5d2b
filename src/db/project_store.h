// ProjectStore: one opened project, the document of its base snapshot and
// change files. Every read and change of tasks goes through it.
//
// A project on disk (see data_dir.h for the paths):
//
//   projects/<name>/base.kelp                   snapshot of the document
//   projects/<name>/changes/<ULID>.kelp         one update per saved change
//   projects/<name>/changes.compacting.<ULID>/  change files of a compaction
//                                               that did not finish
//   projects/<name>/.project.lock               the write lock
//
// Opening loads base.kelp, then every change file (changes/ and staging
// directories merged) in ULID order. A change file that cannot be read fails
// the open; one that fails to import is reported on standard error as
// "warning: skipping unreadable delta '{}': {}" and left where it is, and so
// is one that would change meta.project_id (a file of another project, "it
// would change meta.project_id from {} to {}"): the document is loaded
// again without it. When loaded changes wait for changes the project lacks
// (a file lost or unreadable), the open warns "warning: N change(s) wait for
// changes this project does not have, in '{}', ...; 'ko doctor --fix' sets
// them aside", naming the files that hold them (the doctor moves them to
// changes.set-aside/, which no load reads).
//
// Document layout: root map "meta" {"schema_version": 1, "project_id":
// ULID text, "created_at": timestamp}; root map "tasks", task id -> task
// map {"title", "description", "type", "status", "priority", "effort",
// "parent" ("" for none), "created_at", "updated_at", "deleted_at" ("" while
// live): text; "labels", "blockers": child maps member -> true; "logs":
// child map log id -> {"timestamp", "message"}}.
//
// Every mutation records the document's version, edits the task maps in the
// open transaction, commits, exports the update since that version and
// writes it as one new change file, also when nothing changed.
//
// Writers lock: every process on a machine writes under the one device peer
// id, so two writers that loaded the same version would give their changes
// the same ids and one edit would be lost. A store opened for writing holds
// the project's write lock (file_lock.h) from before it reads base.kelp
// until it is destroyed. A store opened for reading takes the lock for each
// write (mutation, compaction, sync import), first loading what other
// processes saved since it was loaded, and releases it after the write.
// Readers take no lock. Under the lock, before it edits, a mutation makes
// sure the device has not issued counters the document lacks, and else
// moves the device to a fresh peer id (device_history.h); a batch under a
// lock held throughout checks once, at its first mutation.
#ifndef KO_DB_PROJECT_STORE_H_
#define KO_DB_PROJECT_STORE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/db/change_file_set.h"
#include "src/db/file_lock.h"
#include "src/db/project_access.h"
#include "src/db/task.h"
#include "src/db/task_query.h"
#include "src/db/task_repair.h"
#include "src/db/write_batch.h"
#include "src/error.h"

namespace kelp {
class KelpDoc;
class KelpMap;
}  // namespace kelp

namespace ko {

enum class ProjectOpenMode {
  Read,   // no lock; a later mutation takes it and catches up first
  Write,  // the write lock is held from before the first read until drop
};

class ProjectStore final : public ProjectAccess {
 public:
  ~ProjectStore() override;

  // Opens project `name` of the data directory `root`. Errors: those of
  // validate_project_name; "project '{}' is not initialized. Run 'ko
  // project init {}'"; "failed to read kelp snapshot '{}'"; "failed to load
  // kelp snapshot"; "failed to read kelp delta '{}'"; the schema messages
  // (schema.h); the device id's and the lock's.
  static AppResult<std::unique_ptr<ProjectStore>> open(
      const std::filesystem::path& root, std::string_view name,
      ProjectOpenMode mode = ProjectOpenMode::Read);

  // Creates the project: "meta" with schema version 1, a fresh project id
  // and the creation time, an empty "tasks", written as base.kelp beside an
  // empty changes/. The directory is built aside and moved into place, so a
  // failure leaves nothing behind. Errors: "project '{}' already exists",
  // "failed to export initial kelp snapshot", and the platform's. The store
  // returned holds no lock.
  static AppResult<std::unique_ptr<ProjectStore>> init(const std::filesystem::path& root,
                                                       std::string_view name);

  // Creates the project from a peer's full update of it; the update lives
  // only in the new base.kelp. Built aside like init, so a failed bootstrap
  // can be retried. An update that holds changes under the device's own
  // peer id (they may be another copy's of this data directory) moves the
  // device to a fresh id first (device_id.h). Errors: "project '{}' already
  // exists", "failed to import bootstrap delta from peer", "bootstrap delta
  // is missing required project identity", the schema messages, "failed to
  // export bootstrap kelp snapshot".
  static AppResult<std::unique_ptr<ProjectStore>> create_from_bootstrap(
      const std::filesystem::path& root, std::string_view name, std::span<const uint8_t> bytes);

  const std::filesystem::path& root() const { return root_; }  // the data directory
  const std::string& name() const { return name_; }
  std::filesystem::path dir() const;  // root/projects/name
  // The project's document (peer id = the device's). Valid while the store
  // lives; copies of the handle share the document.
  kelp::KelpDoc& doc() { return *doc_; }
  // Whether the write lock is held between calls (opened for writing).
  bool holds_write_lock() const { return lock_.has_value(); }

  // --- Reads (nothing cached: each call reads the document anew) ---

  // Every task ordered by id; tombstones only with `include_deleted`.
  // Errors: those of read_tasks (task_reader.h).
  // A task whose record does not read is passed over (unreadable_tasks),
  // with "warning: skipping unreadable task '{}': {}" (its key, then the
  // field and the reader's message, escaped) once per store.
  AppResult<std::vector<Task>> load_tasks(bool include_deleted) override;
  AppResult<std::optional<Task>> find_task(std::string_view id, bool include_deleted) override;
  // The full id that `reference` names (task_query.h: resolve_task_in).
  AppResult<std::string> resolve_task(std::string_view reference, bool include_deleted);
  uint64_t waiting_change_count() override;
  std::vector<std::string> waiting_change_files() override;
  // Under the write lock. Errors: "failed to export kelp update delta", those
  // of write_atomic, "failed to move '{}' to '{}'".
  AppResult<std::vector<std::string>> set_aside_waiting_changes() override;
  std::vector<UnreadableTask> unreadable_tasks() override { return unreadable_; }
  // Blockers split into open and resolved ones (missing, closed, deleted).
  AppResult<BlockerPartition> partition_blockers(const std::vector<std::string>& ids);
  // "meta"/"project_id". Error: "missing meta.project_id in project doc".
  AppResult<std::string> project_id();
  // "meta"/"schema_version". Errors: those of schema_version_from.
  AppResult<uint32_t> schema_version();

  // --- Mutations: one change file each, unless a failure stops them
  // first; `id` is a full id resolved by the caller ---

  // A new task map under task.id with every field, empty "labels",
  // "blockers" and "logs", then the comma-separated labels (trimmed, empty
  // pieces skipped). Error: "failed to create task map".
  AppResult<void> create_task(const NewTask& task) override;
  // The given fields, then "updated_at". Error: "task not found".
  AppResult<void> update_task(const TaskUpdate& update) override;
  // A "logs" entry {timestamp, message} under `log_id`. Error: "task not found".
  AppResult<void> append_log(std::string_view id, std::string_view log_id,
                             std::string_view timestamp, std::string_view message) override;
  // "status" := "closed" / "open", "updated_at". An absent task is no error:
  // the change file holds no change.
  AppResult<void> close_task(std::string_view id, std::string_view timestamp) override;
  AppResult<void> reopen_task(std::string_view id, std::string_view timestamp) override;
  // A member of "labels" set or removed. Error: "task not found".
  AppResult<void> add_label(std::string_view id, std::string_view label,
                            std::string_view timestamp) override;
  AppResult<void> remove_label(std::string_view id, std::string_view label,
                               std::string_view timestamp) override;
  // A member of "blockers" set or removed, no check of the blocker. Error:
  // "task not found".
  AppResult<void> add_blocker(std::string_view id, std::string_view blocker,
                              std::string_view timestamp) override;
  AppResult<void> remove_blocker(std::string_view id, std::string_view blocker,
                                 std::string_view timestamp) override;
  // Tombstones `ids` ("deleted_at", "updated_at", "status" := "closed") and
  // removes them from the blockers of every other task, all in one change
  // file. `id_set` holds the same ids. Error: "task not found" (nothing saved).
  AppResult<void> delete_tasks(const std::vector<std::string>& ids,
                               const std::unordered_set<std::string>& id_set,
                               std::string_view timestamp) override;
  // Writes one complete task over whatever the document holds under its id
  // (import): scalar fields replaced, labels, blockers and logs added,
  // nothing removed. Errors: "task '{}' has invalid container type",
  // "failed to create task map", "invalid blocker id '{}'", "invalid log id
  // '{}'".
  AppResult<void> insert_task(const Task& task) override;
  // The doctor's repairs, one change file for all. Error: "task {} not found
  // during repair" (short id).
  AppResult<void> repair_task(const std::vector<TaskRepair>& repairs) override;

  // From begin_batch on, each mutation's change file is staged and the
  // staged files are made durable and visible together (write_batch.h):
  // by end_batch, and whenever kBatchFiles wait. A file not yet committed
  // is seen by no reader. The device's mark (device_history.h) is written
  // once per commit, before it. Errors of end_batch (and of the mutation
  // that commits a full batch): those of record_issued and
  // WriteBatch::commit.
  // With `fold_after` > 0 the first that many change files wait in memory;
  // once there are that many, no more are made and end_batch folds the
  // project (compact) instead of writing them: many files of new tasks
  // slow every later open, and writing each only to remove it costs the
  // batch more than the fold. Should the fold fail, the batch's changes
  // are saved as one change file. Errors of end_batch then: those of
  // compact when that file cannot be written either.
  void begin_batch(size_t fold_after = 0) override;
  AppResult<void> end_batch() override;
  static constexpr size_t kBatchFiles = 4096;

  // Folds every change file into a new base.kelp and removes them; returns
  // how many files the removed staging directories held. A file that fails
  // to import, or whose changes wait for missing ones, is kept in changes/
  // and not counted. Errors: "failed to rename '{}' to '{}'", "failed to
  // create fresh changes/", "failed to read kelp delta '{}'", "failed to
  // export kelp snapshot", those of write_atomic and remove_staging_dirs.
  AppResult<uint64_t> compact();

  // --- Sync ---

  // The version of every change the document holds.
  kelp::VersionVector oplog_vv();
  // The update holding every change `from` lacks (the whole document for an
  // empty `from`). Error: "failed to export kelp update delta".
  AppResult<std::vector<uint8_t>> export_updates_since(const kelp::VersionVector& from);
  // Imports a peer's update and then saves exactly `bytes` as a new change
  // file, under the write lock. Nothing is written when the document
  // refuses the bytes ("failed to import delta" over the engine's error) or
  // when they would change the project's identity or schema version
  // ("peer update changes meta.project_id" / "peer update changes
  // meta.schema_version"); the in-memory document then keeps the import and
  // must not be saved. Returns the change file's path.
  AppResult<std::filesystem::path> import_peer_update(std::span<const uint8_t> bytes);
  // Writes `bytes` as a new change file <ULID>.kelp of this project, under
  // the write lock. Errors: those of write_atomic.
  AppResult<std::filesystem::path> write_delta_file(std::span<const uint8_t> bytes);

 private:
  ProjectStore(std::filesystem::path root, std::string name, std::shared_ptr<kelp::KelpDoc> doc,
               std::optional<FileLock> lock);

  // The write lock for one write. A store opened for reading takes it here,
  // imports what other processes saved since it was loaded, and gives it
  // back when the lease is destroyed; a store opened for writing holds it
  // already and keeps it.
  class WriteLease {
   public:
    explicit WriteLease(std::optional<FileLock>* taken) : taken_(taken) {}
    WriteLease(WriteLease&& o) noexcept : taken_(o.taken_) { o.taken_ = nullptr; }
    WriteLease(const WriteLease&) = delete;
    WriteLease& operator=(const WriteLease&) = delete;
    WriteLease& operator=(WriteLease&&) = delete;
    ~WriteLease() {
      if (taken_ != nullptr) taken_->reset();
    }

   private:
    std::optional<FileLock>* taken_;  // released at the end; null: held before
  };
  AppResult<WriteLease> lease_write_lock();
  // Reads and imports the change files of the project not in
  // loaded_files_, in replay order, one file at a time into the document,
  // whose state catches up once for all (kelp::KelpDoc::import_each); a
  // failed import is warned about, a file that cannot be read ends the
  // reading with "failed to read kelp delta '{}'". A compaction running
  // meanwhile may move a listed file to its staging directory or back, and,
  // once done, remove it with its content in a new base.kelp: a vanished
  // file is read where the compaction put it, a replaced base.kelp is
  // merged, and a file found nowhere has the files listed again, so nothing
  // is missed and a compaction is no error.
  AppResult<void> import_change_files();
  // Merges base.kelp into the document when it was replaced (by a
  // compaction) since it was read; false when it was not.
  AppResult<bool> merge_replaced_base();
  // Loads the document again from base.kelp and every change file but
  // those that would change its project id from `id` (base.kelp's): each
  // such file joins foreign_files_, with the skip warning naming it. Run
  // when a load changed the id.
  AppResult<void> reload_without_foreign(const std::string& id);
  // Notes the outcome of importing the loaded change file `f`.
  void note_import(const DeltaFile& f, const kelp::Result<kelp::ImportStatus>& outcome);
  // The unreadable tasks of the document as it is now.
  AppResult<std::vector<UnreadableTask>> find_unreadable_tasks();
  // Sets the document's peer id to the one this device must write with
  // now (device_history.h): the device's, or a fresh one when the document
  // may lack changes the device already issued. Run under the write lock,
  // before any edit.
  AppResult<void> take_writing_peer();
  // One mutation: the version, the writing peer, `edit` on the root map
  // "tasks", then save_change. Handles taken by `edit` must be released when
  // it returns.
  AppResult<void> mutate(const std::function<AppResult<void>(const kelp::KelpMap&)>& edit);
  // Commits, exports the update since `vv`, records the device's counters
  // (device_history.h) and writes the update as a change file; in a batch,
  // stages it and keeps the counters for commit_batch.
  AppResult<std::filesystem::path> save_change(const kelp::VersionVector& vv);
  // Records the counters of the staged changes, then commits the batch:
  // no change is visible before the mark that covers it.
  AppResult<void> commit_batch();
  // end_batch's saving: the held files committed, or the fold.
  AppResult<void> save_batch();

  // What record_issued is to write before the batch's files are committed.
  struct IssuedMark {
    std::string project_id;
    kelp::PeerID peer = 0;
    kelp::Counter end = 0;
  };

  std::filesystem::path root_;            // the data directory
  std::optional<WriteBatch> batch_;       // change files being saved together
  std::optional<IssuedMark> batch_mark_;  // the staged changes' counters
  bool batch_peer_checked_ = false;       // the batch's writing peer is taken
  size_t fold_after_ = 0;                 // begin_batch's, 0: no fold
  bool fold_due_ = false;                 // fold_after_ reached
  kelp::VersionVector batch_start_;       // the document's version at begin_batch
  // The batch's change files while they wait in memory, to fold_after_.
  std::vector<std::pair<std::filesystem::path, std::string>> held_;
  std::string name_;                    // validated project name
  std::shared_ptr<kelp::KelpDoc> doc_;  // never null
  std::optional<FileLock> lock_;        // the project's write lock, once taken
  ChangeFileSet loaded_files_;          // the change files in doc_
  std::string base_stamp_;              // identity of the base.kelp loaded
  size_t loaded_bytes_ = 0;             // of base.kelp and the change files read
  // Loaded change files whose changes are not all in the document: those
  // that failed to import and those passed over as another project's.
  ChangeFileSet unfolded_files_;
  ChangeFileSet foreign_files_;  // passed over: they would change meta.project_id
  // Loaded change files that held changes waiting for missing ones, with
  // the counters that waited; those the document still lacks still wait.
  struct PendingFile {
    std::string path;
    kelp::CounterSpanMap pending;
    kelp::CounterSpanMap imported;  // what of it the document took
  };
  std::vector<PendingFile> pending_files_;
  std::vector<UnreadableTask> unreadable_;        // passed over by the last load_tasks
  std::unordered_set<std::string> warned_tasks_;  // keys warned about by load_tasks
};

// The project the command run in `dir` works on (project_selection.h),
// opened. Errors: "no project selected. Use --project/KO_PROJECT, run 'ko
// project bind <name>', or run 'ko project init <name>'", and those of
// selection and ProjectStore::open.
AppResult<std::unique_ptr<ProjectStore>> open_selected_project(
    const std::filesystem::path& dir, ProjectOpenMode mode = ProjectOpenMode::Read);
// As open_selected_project, but no selection gives nullptr, not an error.
AppResult<std::unique_ptr<ProjectStore>> open_selected_project_if_any(
    const std::filesystem::path& dir, ProjectOpenMode mode = ProjectOpenMode::Read);
// The commands' opener: open_selected_project(dir, mode) when called.
// Changing commands pass ProjectOpenMode::Write.
ProjectOpener selected_project_opener(std::filesystem::path dir, ProjectOpenMode mode);

// ProjectStore::init under data_dir(), then binds `dir` to it. A failed
// binding leaves the project created and unbound. First, under the bindings
// lock, removes the building directories (".creating.<ULID>") that a killed
// init or bootstrap left: those over a minute old that no process holds.
AppResult<std::unique_ptr<ProjectStore>> init_project_and_bind(const std::filesystem::path& dir,
                                                               std::string_view name);

// Under the bindings lock: removes stale building directories as
// init_project_and_bind does, ProjectStore::create_from_bootstrap, then,
// when `bind` is set, binds `dir` to the project. Errors: those of both,
// "failed to acquire exclusive lock on bindings".
AppResult<std::unique_ptr<ProjectStore>> bootstrap_project_and_bind(
    const std::filesystem::path& root, const std::filesystem::path& dir, std::string_view name,
    std::span<const uint8_t> bytes, bool bind);

}  // namespace ko

#endif  // KO_DB_PROJECT_STORE_H_
