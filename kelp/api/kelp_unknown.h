// KelpUnknown: the public handle of a container this engine cannot read
// or edit. Always attached; it has no constructor of its own, and no
// operations beyond the wrapper's (kelp_wrapper.h).
#ifndef KELP_API_KELP_UNKNOWN_H_
#define KELP_API_KELP_UNKNOWN_H_

#include <string_view>

#include "kelp/api/kelp_wrapper.h"

namespace kelp {

class UnknownHandler;

// Debug form: "KelpUnknown { handler: UnknownHandler }".
class KelpUnknown : public KelpWrapper<KelpUnknown, UnknownHandler> {
 public:
  static constexpr std::string_view kName = "KelpUnknown";
  using KelpWrapper::KelpWrapper;
};

}  // namespace kelp

#endif  // KELP_API_KELP_UNKNOWN_H_
