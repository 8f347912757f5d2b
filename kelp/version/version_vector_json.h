// The JSON form of a version vector: its compact bytes as a JSON array of
// their decimal values, e.g. {7: 3} -> [1,7,6] and the empty vector -> [0].
// This is the "version_vector" value of the sync handshake.
#ifndef KELP_VERSION_VERSION_VECTOR_JSON_H_
#define KELP_VERSION_VERSION_VECTOR_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

#include "kelp/base/result.h"
#include "kelp/version/version_vector.h"

namespace kelp {

// The JSON text, without spaces.
std::string serialize_version_vector(const VersionVector& vv);
// The JSON value (an array of byte values).
nlohmann::json version_vector_to_json(const VersionVector& vv);
// Reads the array back: anything but an array of integers 0 to 255, or bytes
// that do not decode, is DecodeVersionVectorError.
Result<VersionVector> version_vector_from_json(const nlohmann::json& value);

}  // namespace kelp

#endif  // KELP_VERSION_VERSION_VECTOR_JSON_H_
