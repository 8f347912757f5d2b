// KelpUnknown: the public handle of a container this engine cannot read
// or edit. Always attached; it has no constructor of its own.
#ifndef KELP_API_KELP_UNKNOWN_H_
#define KELP_API_KELP_UNKNOWN_H_

#include <optional>
#include <string>

#include "kelp/internal/handler/unknown_handler.h"

namespace kelp {

class KelpContainer;

class KelpUnknown {
 public:
  explicit KelpUnknown(UnknownHandler h) : handler(std::move(h)) {}

  ContainerID id() const { return handler.id(); }
  bool is_deleted() const { return handler.is_deleted(); }
  std::optional<KelpUnknown> get_attached() const { return *this; }
  // The document with auto-commit started.
  std::optional<KelpDoc> doc() const;
  KelpContainer to_container() const;
  static std::optional<KelpUnknown> try_from_container(KelpContainer c);

  // "KelpUnknown { handler: UnknownHandler }".
  std::string debug_string() const { return "KelpUnknown { handler: " + handler.debug_string() + " }"; }

  UnknownHandler handler;
};

}  // namespace kelp

#endif  // KELP_API_KELP_UNKNOWN_H_
