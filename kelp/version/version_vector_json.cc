/*
 * Both writers take the bytes of encode(), one spelling them out as text and the other building a
 * JSON array. The reader checks and gathers the bytes, then leaves their meaning to
 * VersionVector::decode.
 */
#include "kelp/version/version_vector_json.h"

#include <vector>

namespace kelp {

std::string serialize_version_vector(const VersionVector& vv) {
  std::vector<uint8_t> bytes = vv.encode();
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(bytes[i]);
  }
  s += ']';
  return s;
}

nlohmann::json version_vector_to_json(const VersionVector& vv) {
  nlohmann::json arr = nlohmann::json::array();
  for (uint8_t b : vv.encode()) arr.push_back(b);
  return arr;
}

Result<VersionVector> version_vector_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return KelpError::DecodeVersionVectorError();
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size());
  for (const nlohmann::json& b : value) {
    // Fractional types are refused even when whole, such as 7.0.
    if (!b.is_number_integer()) return KelpError::DecodeVersionVectorError();
    int64_t v = b.get<int64_t>();
    // Unsigned values are judged before narrowing, so 256 and 2^64 - 1 both stop here; the test
    // below catches signed ones such as -1.
    if (b.is_number_unsigned()) {
      uint64_t u = b.get<uint64_t>();
      if (u > 255) return KelpError::DecodeVersionVectorError();
      v = static_cast<int64_t>(u);
    }
    if (v < 0 || v > 255) return KelpError::DecodeVersionVectorError();
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return VersionVector::decode(bytes);
}

}  // namespace kelp
