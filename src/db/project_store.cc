#include "src/db/project_store.h"

#include <utility>

#include "src/db/data_dir.h"

namespace ko {

namespace {

AppError not_built() { return AppError("the project store is not available in this build"); }

}  // namespace

ProjectStore::ProjectStore(std::filesystem::path root, std::string name,
                           std::shared_ptr<kelp::KelpDoc> doc, std::optional<FileLock> lock)
    : root_(std::move(root)), name_(std::move(name)), doc_(std::move(doc)), lock_(std::move(lock)) {}

ProjectStore::~ProjectStore() = default;

std::filesystem::path ProjectStore::dir() const { return project_dir(root_, name_); }

AppResult<std::unique_ptr<ProjectStore>> ProjectStore::open(const std::filesystem::path&,
                                                            std::string_view, ProjectOpenMode) {
  return not_built();
}
AppResult<std::unique_ptr<ProjectStore>> ProjectStore::init(const std::filesystem::path&,
                                                            std::string_view) {
  return not_built();
}
AppResult<std::unique_ptr<ProjectStore>> ProjectStore::create_from_bootstrap(
    const std::filesystem::path&, std::string_view, std::span<const uint8_t>) {
  return not_built();
}
AppResult<std::vector<Task>> ProjectStore::load_tasks(bool) { return not_built(); }
AppResult<std::optional<Task>> ProjectStore::find_task(std::string_view, bool) {
  return not_built();
}
AppResult<std::string> ProjectStore::resolve_task(std::string_view, bool) { return not_built(); }
AppResult<BlockerPartition> ProjectStore::partition_blockers(const std::vector<std::string>&) {
  return not_built();
}
AppResult<std::string> ProjectStore::project_id() { return not_built(); }
AppResult<uint32_t> ProjectStore::schema_version() { return not_built(); }
AppResult<void> ProjectStore::create_task(const NewTask&) { return not_built(); }
AppResult<void> ProjectStore::update_task(const TaskUpdate&) { return not_built(); }
AppResult<void> ProjectStore::append_log(std::string_view, std::string_view, std::string_view,
                                         std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::close_task(std::string_view, std::string_view) { return not_built(); }
AppResult<void> ProjectStore::reopen_task(std::string_view, std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::add_label(std::string_view, std::string_view, std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::remove_label(std::string_view, std::string_view, std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::add_blocker(std::string_view, std::string_view, std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::remove_blocker(std::string_view, std::string_view,
                                             std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::delete_tasks(const std::vector<std::string>&,
                                           const std::unordered_set<std::string>&,
                                           std::string_view) {
  return not_built();
}
AppResult<void> ProjectStore::insert_task(const Task&) { return not_built(); }
AppResult<void> ProjectStore::repair_task(const std::vector<TaskRepair>&) { return not_built(); }
AppResult<uint64_t> ProjectStore::compact() { return not_built(); }
kelp::VersionVector ProjectStore::oplog_vv() { return {}; }
AppResult<std::vector<uint8_t>> ProjectStore::export_updates_since(const kelp::VersionVector&) {
  return not_built();
}
AppResult<std::filesystem::path> ProjectStore::import_peer_update(std::span<const uint8_t>) {
  return not_built();
}
AppResult<std::filesystem::path> ProjectStore::write_delta_file(std::span<const uint8_t>) {
  return not_built();
}
AppResult<void> ProjectStore::ensure_write_lock() { return not_built(); }
AppResult<std::filesystem::path> ProjectStore::save_change(const kelp::VersionVector&) {
  return not_built();
}

AppResult<std::unique_ptr<ProjectStore>> open_selected_project(const std::filesystem::path&,
                                                               ProjectOpenMode) {
  return not_built();
}
AppResult<std::unique_ptr<ProjectStore>> open_selected_project_if_any(const std::filesystem::path&,
                                                                      ProjectOpenMode) {
  return not_built();
}
ProjectOpener selected_project_opener(std::filesystem::path dir, ProjectOpenMode mode) {
  return [dir = std::move(dir), mode]() -> AppResult<std::unique_ptr<ProjectAccess>> {
    auto store = open_selected_project(dir, mode);
    if (!store.ok()) return std::move(store).error();
    return std::unique_ptr<ProjectAccess>(std::move(*store));
  };
}
AppResult<std::unique_ptr<ProjectStore>> init_project_and_bind(const std::filesystem::path&,
                                                               std::string_view) {
  return not_built();
}
AppResult<std::unique_ptr<ProjectStore>> bootstrap_project_and_bind(const std::filesystem::path&,
                                                                    const std::filesystem::path&,
                                                                    std::string_view,
                                                                    std::span<const uint8_t>,
                                                                    bool) {
  return not_built();
}

}  // namespace ko
