// KelpMap: the public handle of a map container; every operation forwards
// to its MapHandler (kelp/internal/handler) and returns that result
// unchanged.
//
//   kelp::KelpMap tasks = doc.get_map("tasks");
//   auto task = tasks.insert_container(id, kelp::KelpMap::create());
//   task->insert("title", kelp::KelpValue::from_text("write docs"));
//
// A map made by create() is detached: it holds its entries itself until it
// is inserted into an attached map, which copies it into the document and
// returns the attached handle to keep using. Copying a KelpMap copies the
// handle, never the content. Its id, document and attachment are the
// wrapper's (kelp_wrapper.h).
//
// Reads returning containers (get, values) give KelpValueOrContainer, which
// kelp/api/kelp_container.h defines; kelp/api/kelp.h includes both.
#ifndef KELP_API_KELP_MAP_H_
#define KELP_API_KELP_MAP_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kelp/api/kelp_wrapper.h"
#include "kelp/base/result.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"
#include "kelp/common/value.h"

namespace kelp {

class KelpContainer;
class KelpValueOrContainer;
class MapHandler;

class KelpMap : public KelpWrapper<KelpMap, MapHandler> {
 public:
  static constexpr std::string_view kName = "KelpMap";
  using KelpWrapper::KelpWrapper;

  // A new detached empty map.
  static KelpMap create();

  // None when the key is absent (or deleted); a child container comes
  // back as the container of its kind.
  std::optional<KelpValueOrContainer> get(std::string_view key) const;
  // Writes a plain value; an equal value already there records nothing.
  // A Container value is refused (ArgErr): use insert_container.
  Result<void> insert(std::string_view key, KelpValue v) const;
  // Creates a child map under `key` holding a copy of `child`'s content and
  // returns its handle (attached when this map is). Inserting a map into
  // itself or one of its descendants is ArgErr.
  Result<KelpMap> insert_container(std::string_view key, KelpMap child) const;
  // The same for a child of any kind (a text, a list): a new child
  // container of its kind holding a copy of its content.
  Result<KelpContainer> insert_container(std::string_view key, const KelpContainer& child) const;
  // The child map under `key` when there is one; as insert_container when
  // the key is absent or holds Null. Any other value, or a child of another
  // kind, is left alone: ArgErr "Expected value type Map but found {}" with
  // "Value(<debug form>)" or the kind's name ("List").
  Result<KelpMap> get_or_create_container(std::string_view key, KelpMap child) const;
  Result<void> delete_(std::string_view key) const;
  Result<void> clear() const;

  size_t len() const;
  bool is_empty() const { return len() == 0; }
  // Attached: ascending by key bytes.
  std::vector<InternalString> keys() const;
  std::vector<KelpValueOrContainer> values() const;
  std::optional<PeerID> get_last_editor(std::string_view key) const;
  KelpValue get_value() const;
  // Errors: an attached container's stored record that does not decode.
  Result<KelpValue> get_deep_value() const;
};

}  // namespace kelp

#endif  // KELP_API_KELP_MAP_H_
