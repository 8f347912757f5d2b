// KelpWrapper: what every public container handle shares, its kind's own
// operations aside: the one field, `handler`, and the identity answered
// through it.
//
// Built on it, as `class KelpX : public KelpWrapper<KelpX, XHandler>` with
// `using KelpWrapper::KelpWrapper;`, a kind supplies only `kName` (its
// debug name), its own operations forwarding to its handler, and one
// explicit instantiation at the end of kelp_wrapper.cc; its arm in
// KelpContainer (kelp_container.h) makes it a container.
//
// The handler is named by declaration only, so including a wrapper brings
// nothing of the engine's internals; the members are compiled once, in
// kelp_wrapper.cc, for each wrapper.
#ifndef KELP_API_KELP_WRAPPER_H_
#define KELP_API_KELP_WRAPPER_H_

#include <memory>
#include <optional>
#include <string>

#include "kelp/api/kelp_doc.h"
#include "kelp/common/container_id.h"

namespace kelp {

class KelpContainer;

template <typename Self, typename H>
class KelpWrapper {
 public:
  // For the engine's public layer and its tests: the handle around `h`, and
  // the handler this handle holds (shared by its copies, never changed).
  explicit KelpWrapper(H h);
  const H& handler() const { return *handler_; }

  // Detached: Normal {peer 18446744073709551615, counter 0, the kind}.
  ContainerID id() const;
  // Detached: false.
  bool is_deleted() const;
  // This handle when attached; for a detached one the container it was last
  // inserted as, none if never.
  std::optional<Self> get_attached() const;
  // The document with auto-commit started; none when detached.
  std::optional<KelpDoc> doc() const;
  KelpContainer to_container() const;
  // The handle inside `c`; none when `c` is of another kind.
  static std::optional<Self> try_from_container(KelpContainer c);

  // "<kName> { handler: <the handler's debug form> }".
  std::string debug_string() const;

 private:
  std::shared_ptr<const H> handler_;
};

}  // namespace kelp

#endif  // KELP_API_KELP_WRAPPER_H_
