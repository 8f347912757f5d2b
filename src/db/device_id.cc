#include "src/db/device_id.h"

#include <string>
#include <string_view>

#include "src/db/data_dir.h"
#include "src/db/files.h"
#include "src/db/ulid.h"

namespace ko {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

AppResult<kelp::PeerID> load_or_create_device_id(const std::filesystem::path& root) {
  std::filesystem::path path = device_id_path(root);
  KELP_TRY(create_dir_all(root));
  if (!path_exists(path)) {
    Ulid id = new_ulid();
    KELP_TRY(write_atomic(path, id.to_string()));
    return id.low64();
  }
  auto text = read_text_file(path);
  if (!text.ok()) {
    return std::move(text).error().context("failed reading device id from '" + path.string() + "'");
  }
  auto id = parse_ulid(trim(*text));
  if (!id.ok()) return std::move(id).error().context("invalid persisted device id ULID");
  return id->low64();
}

}  // namespace ko
