// ValueView: one value looked at where it lies (in a stored record or in a
// KelpValue), without copying its payload. Reads that hand every stored
// value to a caller who keeps only some of it use views, so the caller pays
// for what it keeps.
//
// A view is valid while what it points into is: the call it is handed to,
// unless the giver says otherwise.
#ifndef KELP_COMMON_VALUE_VIEW_H_
#define KELP_COMMON_VALUE_VIEW_H_

#include <cstdint>
#include <string_view>

#include "kelp/common/compact.h"
#include "kelp/common/container_id.h"
#include "kelp/common/value.h"

namespace kelp {

struct ValueView {
  using Kind = KelpValue::Kind;

  Kind kind = Kind::Null;
  bool b = false;                          // Bool
  double d = 0;                            // Double
  int64_t i = 0;                           // I64
  std::string_view bytes;                  // String (UTF-8) or Binary
  const ContainerID* container = nullptr;  // Container
  const KelpValue* value = nullptr;        // List and Map: the whole value

  bool is_string() const { return kind == Kind::String; }
  bool is_container() const { return kind == Kind::Container; }

  // A view of `v`, valid while `v` lives unchanged.
  static ValueView of(const KelpValue& v);
  // An owned copy.
  KelpValue to_value() const;
};

// Keeps what a view read from bytes points to when it is not in the bytes:
// a container id, or a nested list or map decoded whole.
struct ValueViewHolder {
  ContainerID id;
  KelpValue nested;
};

// Reads one value in its compact form (value.h) at the reader's position as
// a view into the reader's bytes (lists and maps into `holder`), leaving the
// reader just behind it. Fails as KelpValue::deserialize_compact does.
CompactResult<ValueView> read_value_view(CompactReader& r, ValueViewHolder& holder);

}  // namespace kelp

#endif  // KELP_COMMON_VALUE_VIEW_H_
