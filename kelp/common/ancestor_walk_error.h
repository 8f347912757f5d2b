// AncestorWalkError: why a walk back through a document's history from
// some ids could not start: an id the document does not hold, or one that
// lies before where a shallow document's history starts.
#ifndef KELP_COMMON_ANCESTOR_WALK_ERROR_H_
#define KELP_COMMON_ANCESTOR_WALK_ERROR_H_

#include <cstdint>
#include <string>

#include "kelp/common/id.h"

namespace kelp {

struct AncestorWalkError {
  enum class Kind : uint8_t { MissingId, BeforeShallowStart };
  Kind kind = Kind::MissingId;
  ID id;  // MissingId: the id not found

  static AncestorWalkError missing_id(ID id) { return AncestorWalkError{Kind::MissingId, id}; }
  static AncestorWalkError before_shallow_start() { return AncestorWalkError{Kind::BeforeShallowStart, ID{}}; }

  friend bool operator==(const AncestorWalkError&, const AncestorWalkError&) = default;
  // "MissingId(3@7)" or "BeforeShallowStart".
  std::string debug_string() const {
    return kind == Kind::MissingId ? "MissingId(" + id.to_string() + ")" : "BeforeShallowStart";
  }
};

}  // namespace kelp

#endif  // KELP_COMMON_ANCESTOR_WALK_ERROR_H_
