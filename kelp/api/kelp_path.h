// KelpIndex: one step from a container to a child (a map key or a root's
// name, a position in a list, or a tree node); KelpContainerPath: a
// container's place from its root down, each pair naming a container on the
// way and the step by which its parent reaches it. What
// KelpDoc::get_path_to_container and the paths of events give, and what
// KelpDoc::value_at_path walks. The public forms of the engine's Index and
// ContainerPath.
#ifndef KELP_API_KELP_PATH_H_
#define KELP_API_KELP_PATH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/common/container_id.h"
#include "kelp/common/id.h"

namespace kelp {

class Index;

class KelpIndex {
 public:
  enum class Kind : uint8_t { Key, Seq, Node };

  static KelpIndex key(std::string_view k) { return KelpIndex(std::string(k)); }
  static KelpIndex seq(uint64_t pos) { return KelpIndex(pos); }
  static KelpIndex node(TreeID id) { return KelpIndex(id); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Each requires the matching kind.
  const std::string& as_key() const { return std::get<std::string>(v_); }
  uint64_t as_seq() const { return std::get<uint64_t>(v_); }
  TreeID as_node() const { return std::get<TreeID>(v_); }

  friend bool operator==(const KelpIndex&, const KelpIndex&) = default;

  // For the engine's public layer: the step from and to the engine's form.
  static KelpIndex from_internal(const Index& i);
  Index to_internal() const;

 private:
  explicit KelpIndex(std::string k) : v_(std::move(k)) {}
  explicit KelpIndex(uint64_t pos) : v_(pos) {}
  explicit KelpIndex(TreeID id) : v_(id) {}
  std::variant<std::string, uint64_t, TreeID> v_;
};

using KelpContainerPath = std::vector<std::pair<ContainerID, KelpIndex>>;

}  // namespace kelp

#endif  // KELP_API_KELP_PATH_H_
