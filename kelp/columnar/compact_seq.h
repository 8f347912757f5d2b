// The sequence and map writers of the compact record encoding: a count as
// unsigned LEB128, then every element through its own writer. The element
// writers are the compact primitives of kelp/common/compact.h and the value
// and id writers built on them.
//
//   sequence  uleb128 count, elements
//   map       uleb128 count, per entry key then value (map's own order)
//   bytes     uleb128 length, bytes
#ifndef KELP_COLUMNAR_COMPACT_SEQ_H_
#define KELP_COLUMNAR_COMPACT_SEQ_H_

#include <cstdint>
#include <span>
#include <vector>

#include "kelp/common/compact.h"

namespace kelp {

// Writes a sequence: the count, then write(out, element) for each element.
template <typename Buf, typename Range, typename Write>
void serialize_varint_seq(Buf& out, const Range& elems, Write write) {
  write_uleb128(out, static_cast<uint64_t>(std::size(elems)));
  for (const auto& e : elems) write(out, e);
}

// Writes a map: the count, then write(out, key, value) per entry.
template <typename Buf, typename Map, typename Write>
void serialize_varint_map(Buf& out, const Map& m, Write write) {
  write_uleb128(out, static_cast<uint64_t>(m.size()));
  for (const auto& [k, v] : m) write(out, k, v);
}

template <typename Buf>
void serialize_varint_bytes(Buf& out, std::span<const uint8_t> bytes) {
  write_len_bytes(out, bytes.data(), bytes.size());
}

// Reads a count and then `count` elements through read(reader), reserving at
// most 1 MiB worth (none when fewer bytes remain than the count claims).
template <typename T, typename Read>
CompactResult<std::vector<T>> deserialize_varint_seq(CompactReader& r, Read read) {
  KELP_ASSIGN_OR_RETURN(uint64_t n, r.read_leb128_u64());
  std::vector<T> out;
  out.reserve(r.reserve_hint(n, sizeof(T)));
  for (uint64_t i = 0; i < n; ++i) {
    KELP_ASSIGN_OR_RETURN(T e, read(r));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelp

#endif  // KELP_COLUMNAR_COMPACT_SEQ_H_
