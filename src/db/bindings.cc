/*
 * Keeps the map from canonical directory paths to project names in one JSON file, and binds,
 * unbinds, deletes and lists projects on top of it. Every change takes the bindings lock, loads
 * the whole file, edits the map in memory and saves it whole; the lock has to span all of these,
 * or two processes could drop each other's entries. Parsing is strict, so a damaged file stops a
 * change before anything is saved over it.
 */
#include "src/db/bindings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "kelp/base/utf8.h"
#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/fs_error.h"
#include "src/db/task.h"

namespace ko {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The reader's name for the kind of a JSON value, as in its type errors.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

AppError type_error(const json& v, const char* expected) {
  return AppError("invalid type: " + describe(v) + ", expected " + expected);
}

}  // namespace

// Lays the text out by hand with two-space indents and no final line feed. One entry from /w/a to
// x gives an opening brace, the "bindings" line, `    "/w/a": "x"` and two closing braces; an
// empty map is closed on the "bindings" line itself.
std::string format_bindings(const BindingsFile& file) {
  std::string out = "{\n  \"bindings\": {";
  if (file.bindings.empty()) {
    out += "}\n}";
    return out;
  }
  out += '\n';
  bool first = true;
  for (const auto& [dir, name] : file.bindings) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    append_json_string(out, dir);
    out += ": ";
    append_json_string(out, name);
  }
  out += "\n  }\n}";
  return out;
}

AppResult<BindingsFile> parse_bindings(std::string_view text) {
  // Counted during parsing because the finished JSON object holds a key only once, so a repeated
  // member would vanish unnoticed. Depth 1 means keys of the outermost object; a directory key
  // named "bindings" sits at depth 2 and is not counted.
  int bindings_members = 0;
  json::parser_callback_t count_members = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed == "bindings") ++bindings_members;
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), count_members);
  } catch (const json::exception& e) {
    // Drop the reader's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return AppError(std::string(what));
  }
  if (!doc.is_object()) return type_error(doc, "struct BindingsFile");
  if (bindings_members > 1) return AppError("duplicate field `bindings`");
  BindingsFile file;
  auto it = doc.find("bindings");
  // A missing member means no bindings, and other top-level members are ignored. Inside the map,
  // one value that is not a string rejects the whole file.
  if (it == doc.end()) return file;
  if (!it->is_object()) return type_error(*it, "a map");
  for (auto& [key, value] : it->items()) {
    if (!value.is_string()) return type_error(value, "a string");
    file.bindings[key] = value.get<std::string>();
  }
  return file;
}

AppResult<BindingsFile> load_bindings(const fs::path& root) {
  fs::path path = bindings_path(root);
  // A file that does not exist yet reads as an empty map, while a read or parse failure is an
  // error. Callers that load, change and save depend on this difference.
  if (!path_exists(path)) return BindingsFile{};
  auto text = read_text_file(path);
  if (!text.ok()) {
    return std::move(text).error().context("failed reading bindings from '" + path.string() + "'");
  }
  auto file = parse_bindings(*text);
  if (!file.ok()) {
    return std::move(file).error().context("invalid bindings file '" + path.string() + "'");
  }
  return file;
}

// Replaces the entire file, so `file` must hold the full map as loaded under the bindings lock,
// not just the changed entry.
AppResult<void> save_bindings(const fs::path& root, const BindingsFile& file) {
  return write_atomic(bindings_path(root), format_bindings(file));
}

AppResult<std::string> canonical_dir_key(const fs::path& dir) {
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter that calls
  // free. Symbolic links and dot segments are resolved, so different spellings of one directory
  // share a key; a path that does not exist is an error.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  if (!real) {
    return os_error(errno).context("failed to canonicalize '" + dir.string() + "'");
  }
  return kelp::utf8_lossy(real.get());
}

// The unnamed lock parameter makes the caller show that it holds a lock while the file is read,
// changed and written back. A directory that is already bound is moved to the new name.
AppResult<void> set_binding_locked(const FileLock&, const fs::path& root, const std::string& key,
                                   const std::string& name) {
  auto file = load_bindings(root);
  if (!file.ok()) return std::move(file).error();
  file->bindings[key] = name;
  return save_bindings(root, *file);
}

AppResult<void> bind_directory(const fs::path& dir, std::string_view name) {
  KELP_TRY(validate_project_name(name));
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  KELP_TRY(create_dir_all(*root));
  // The key is worked out before locking, so a bad path fails without waiting for other processes.
  // `lock` then lives until the function returns, which is after the save.
  auto key = canonical_dir_key(dir);
  if (!key.ok()) return std::move(key).error();
  auto lock = lock_bindings(*root);
  if (!lock.ok()) return std::move(lock).error();
  return set_binding_locked(*lock, *root, *key, std::string(name));
}

AppResult<void> bind_project(const fs::path& dir, std::string_view name) {
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  // Checked before project_dir turns the name into a path. The snapshot test that follows is what
  // this function adds; bind_directory alone accepts a valid name that has no project.
  KELP_TRY(validate_project_name(name));
  auto present = base_snapshot_present(project_dir(*root, name));
  if (!present.ok()) return std::move(present).error();
  if (!*present) {
    return AppError("project '" + std::string(name) +
                    "' not found. Run 'ko project list' to list known projects");
  }
  return bind_directory(dir, name);
}

AppResult<std::string> unbind_directory(const fs::path& dir) {
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  auto key = canonical_dir_key(dir);
  if (!key.ok()) return std::move(key).error();
  auto lock = lock_bindings(*root);
  if (!lock.ok()) return std::move(lock).error();
  auto file = load_bindings(*root);
  if (!file.ok()) return std::move(file).error();
  // erase returns the number of entries removed, so 0 means the directory itself has no binding; a
  // binding on a parent directory does not count.
  if (file->bindings.erase(*key) == 0) {
    return AppError("path '" + *key + "' is not bound to any project");
  }
  KELP_TRY(save_bindings(*root, *file));
  return std::move(*key);
}

AppResult<void> delete_project(std::string_view name) {
  KELP_TRY(validate_project_name(name));
  auto root = data_dir();
  if (!root.ok()) return std::move(root).error();
  fs::path dir = project_dir(*root, name);
  auto present = base_snapshot_present(dir);
  if (!present.ok()) return std::move(present).error();
  if (!*present) return AppError("project '" + std::string(name) + "' not found");
  {
    // Wait for a writer of the project to finish before its files go. A
    // project directory that is a link is only unlinked: nothing to lock.
    std::optional<FileLock> lock;
    struct stat st;
    // lstat looks at the entry itself and not at a link's target. The optional is declared outside
    // this branch so that the lock is still held while remove_tree runs.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto held = lock_project(dir);
      if (!held.ok()) return std::move(held).error();
      lock.emplace(std::move(*held));
    }
    auto removed = remove_tree(dir);
    if (!removed.ok()) {
      return std::move(removed).error().context("failed to remove project directory '" +
                                                dir.string() + "'");
    }
  }
  // The project lock was released at the end of the block above, so the two locks are not held
  // together. Files go first: if their removal fails, the bindings stay as they were.
  auto lock = lock_bindings(*root);
  if (!lock.ok()) return std::move(lock).error();
  auto file = load_bindings(*root);
  if (!file.ok()) return std::move(file).error();
  // Several directories may be bound to the same project, so the search is by value and drops each
  // match.
  std::erase_if(file->bindings, [&](const auto& entry) { return entry.second == name; });
  return save_bindings(*root, *file);
}

AppResult<std::vector<std::string>> list_projects(const fs::path& root) {
  std::vector<std::string> names;
  fs::path dir = projects_dir(root);
  if (!path_exists(dir)) return names;
  std::error_code ec;
  // Captures `ec` by reference, so it reports the value at the time of the call and serves both
  // the opening and the loop.
  auto failed = [&] { return os_error(ec).context("failed to read '" + dir.string() + "'"); };
  fs::directory_iterator it(dir, ec);
  if (ec) return failed();
  // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop stops
  // and the check after it catches the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    struct stat st;
    // stat follows links, so a linked project directory is listed too. Entries that cannot be
    // examined, have names that are not UTF-8 or lack a base snapshot are skipped without an
    // error.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && kelp::is_valid_utf8(name) &&
        path_exists(base_snapshot_path(p))) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return failed();
  // Directory iteration has no defined order, so sorting keeps the result stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ko
