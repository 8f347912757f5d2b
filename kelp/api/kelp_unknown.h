// KelpUnknown: the public handle of a container this engine cannot read
// or edit. Always attached; it has no constructor of its own.
#ifndef KELP_API_KELP_UNKNOWN_H_
#define KELP_API_KELP_UNKNOWN_H_

#include <memory>
#include <optional>
#include <string>

#include "kelp/api/kelp_doc.h"
#include "kelp/common/container_id.h"

namespace kelp {

class KelpContainer;
class UnknownHandler;

class KelpUnknown {
 public:
  ContainerID id() const;
  bool is_deleted() const;
  std::optional<KelpUnknown> get_attached() const { return *this; }
  // The document with auto-commit started.
  std::optional<KelpDoc> doc() const;
  KelpContainer to_container() const;
  static std::optional<KelpUnknown> try_from_container(KelpContainer c);

  // "KelpUnknown { handler: UnknownHandler }".
  std::string debug_string() const;

  // For the engine's public layer and its tests (see KelpMap).
  explicit KelpUnknown(UnknownHandler h);
  const UnknownHandler& handler() const { return *handler_; }

 private:
  std::shared_ptr<const UnknownHandler> handler_;
};

}  // namespace kelp

#endif  // KELP_API_KELP_UNKNOWN_H_
