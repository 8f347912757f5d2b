/*
 * Derives the data directory from HOME and builds the paths below it by joining fixed names; only
 * base_snapshot_present looks at the disk. Project names go into paths unchanged, so
 * validate_project_name has to accept a name before project_dir is given it.
 */
#include "src/db/data_dir.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelp/base/utf8.h"
#include "src/db/files.h"

namespace ko {

namespace fs = std::filesystem;

AppResult<fs::path> data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return AppError("environment variable not found").context("HOME is not set");
  }
  // Set but empty: the data would land below whatever directory the
  // command runs in.
  if (*home == '\0') return AppError("HOME is empty");
  // Shares its outer message with the unset case; only the inner error tells them apart.
  if (!kelp::is_valid_utf8(home)) {
    return AppError("environment variable was not valid unicode").context("HOME is not set");
  }
  return fs::path(home) / ".local" / "share" / "ko";
}

namespace {

// True when the well-formed UTF-8 `text` holds a C0 control, DEL or a C1
// control. C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
bool has_control(std::string_view text) {
  // In well-formed UTF-8 the byte C2 only ever starts a two-byte character, so looking at the next
  // byte is enough. U+0085 (C2 85) is found, while U+00A0 (C2 A0) and U+00E9 (C3 A9) pass.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

AppResult<void> validate_project_name(std::string_view name) {
  if (name.empty()) return AppError("project name cannot be empty");
  // "." would name projects/ itself and ".." the data directory. The UTF-8 test stands before
  // has_control, which relies on well-formed text. A NUL byte counts as a control, so it cannot
  // cut the path short in a system call.
  bool bad = name == "." || name == ".." || name.find('/') != std::string_view::npos ||
             name.find('\\') != std::string_view::npos || !kelp::is_valid_utf8(name) ||
             has_control(name);
  if (bad) return AppError("invalid project name '" + std::string(name) + "'");
  return {};
}

fs::path projects_dir(const fs::path& root) { return root / "projects"; }
// Joining an absolute path replaces what is on the left: a name of "/x" would give "/x", outside
// the root. Validated names hold no "/".
fs::path project_dir(const fs::path& root, std::string_view name) {
  return root / "projects" / fs::path(std::string(name));
}
fs::path base_snapshot_path(const fs::path& dir) { return dir / "base.kelp"; }
fs::path changes_dir(const fs::path& dir) { return dir / "changes"; }
// Listing and removal recognize staging directories by this same prefix, so all of them must use
// the one constant.
fs::path staging_dir(const fs::path& dir, const Ulid& id) {
  return dir / (std::string(kStagingPrefix) + id.to_string());
}
fs::path project_lock_path(const fs::path& dir) { return dir / ".project.lock"; }
fs::path bindings_path(const fs::path& root) { return root / "bindings.json"; }
fs::path bindings_lock_path(const fs::path& root) { return root / ".bindings.lock"; }
fs::path device_id_path(const fs::path& root) { return root / "device_id"; }
fs::path device_origin_path(const fs::path& root) { return root / "device_origin"; }
fs::path device_place_path(const fs::path& root) { return root / "device_place"; }
fs::path device_marks_dir(const fs::path& root) { return root / "device_marks"; }

AppResult<bool> base_snapshot_present(const fs::path& project_dir) {
  fs::path base = base_snapshot_path(project_dir);
  auto present = path_present(base);
  if (!present.ok()) {
    return std::move(present).error().context("failed to read kelp snapshot '" + base.string() +
                                              "'");
  }
  return present;
}

}  // namespace ko
