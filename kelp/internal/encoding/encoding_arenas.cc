/*
 * Packs container ids and tree positions into rows for an encoding and unpacks them again. A
 * container row holds indexes instead of peers and root names, so rows_from_ids fills the two
 * registers as it goes, and decode_op_container needs the tables that belong to those registers to
 * give the id back. A position row holds what differs from the position before it, so positions
 * are rebuilt front to back, starting at the first row. Both ways back check prefix lengths and
 * indexes before using them.
 */
#include "kelp/internal/encoding/encoding_arenas.h"

#include <algorithm>
#include <cstring>

namespace kelp {

// Puts the codec's error name into a KelpError; the KELP_TRY_MAP style macros here and in the
// deletion-start reader call it on failure.
KelpError compact_decode_error(CompactError e) {
  return KelpError::DecodeError("Failed to decode Columnar: " + std::string(compact_error_name(e)));
}

ContainerArena ContainerArena::from_ids(std::span<const ContainerID> ids, PeerRegister& peers, KeyRegister& keys) {
  ContainerArena arena;
  rows_from_ids(ids, peers, keys, arena.rows);
  return arena;
}

// Row i of the appended rows stands for ids[i]; an id given twice gets two rows.
void ContainerArena::rows_from_ids(std::span<const ContainerID> ids, PeerRegister& peers, KeyRegister& keys,
                                   std::vector<ContainerRow>& rows) {
  rows.reserve(rows.size() + ids.size());
  for (const ContainerID& id : ids) {
    ContainerRow row;
    row.kind = id.container_type().to_code();
    // An unknown type carries its own kind byte, which replaces the general code so that
    // decode_op_container can restore the same type.
    if (id.container_type().kind == ContainerType::Unknown) row.kind = id.container_type().unknown_code;
    if (id.is_root()) {
      row.is_root = true;
      // A root has no peer; the 0 fills the column and is not looked at when a root row is
      // decoded.
      row.peer_idx = 0;
      // One signed field serves both forms: the index of the name for a root, the counter for a
      // normal container. is_root decides how it is read.
      row.key_idx_or_counter = static_cast<int32_t>(keys.register_value(id.name()));
    } else {
      row.peer_idx = peers.register_value(id.peer());
      row.key_idx_or_counter = id.counter();
    }
    rows.push_back(row);
  }
}

void ContainerArena::encode_into(std::vector<uint8_t>& out) const { encode_container_rows(rows, out); }

std::vector<uint8_t> ContainerArena::encode() const {
  std::vector<uint8_t> out;
  encode_into(out);
  return out;
}

Result<ContainerArena> ContainerArena::decode(std::span<const uint8_t> bytes) {
  ContainerArena arena;
  KELP_TRY(decode_rows_into(bytes, arena.rows));
  return arena;
}

Result<void> ContainerArena::decode_rows_into(std::span<const uint8_t> bytes, std::vector<ContainerRow>& rows) {
  ColumnReader r(bytes);
  KELP_TRY_MAP(decode_container_rows_into(r, rows), compact_decode_error);
  return {};
}

Result<ContainerID> decode_op_container(const ContainerRow& row, std::span<const PeerID> peers,
                                        std::span<const InternalString> keys) {
  if (row.kind > ContainerType::kMaxKeyedCode) return KelpError::DecodeDataCorruptionError();
  ContainerType type = ContainerType::from_code(row.kind);
  // Kinds 0 to 4 are the known types; from 5 up to the limit tested above, the byte is kept inside
  // an unknown type, so kind 5 becomes unknown(5).
  if (row.kind >= 5) type = ContainerType::unknown(row.kind);
  if (row.is_root) {
    if (row.key_idx_or_counter < 0 || static_cast<uint64_t>(row.key_idx_or_counter) >= keys.size())
      return KelpError::DecodeDataCorruptionError();
    return ContainerID::new_root(keys[row.key_idx_or_counter], type);
  }
  if (row.peer_idx >= peers.size()) return KelpError::DecodeDataCorruptionError();
  return ContainerID::new_normal(ID{peers[row.peer_idx], row.key_idx_or_counter}, type);
}

// Compares each position with its direct predecessor alone. For the positions {1,2,3} and
// {1,2,5,6} the rows are (0, {1,2,3}) and (2, {5,6}). A repeated position gives its full length as
// prefix and an empty rest.
PositionArena PositionArena::from_positions(std::span<const std::vector<uint8_t>> positions) {
  PositionArena arena;
  arena.rows.reserve(positions.size());
  const std::vector<uint8_t>* prev = nullptr;
  for (const auto& p : positions) {
    size_t common = 0;
    if (prev) {
      size_t n = std::min(prev->size(), p.size());
      while (common < n && (*prev)[common] == p[common]) ++common;
    }
    arena.rows.push_back(PositionRow{common, std::vector<uint8_t>(p.begin() + common, p.end())});
    // Points into the caller's span, not at a copy, which is why the loop takes p by reference.
    prev = &p;
  }
  return arena;
}

Result<std::vector<std::vector<uint8_t>>> PositionArena::into_positions() const {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(rows.size());
  for (const PositionRow& row : rows) {
    const std::vector<uint8_t>* prev = out.empty() ? nullptr : &out.back();
    size_t prev_len = prev ? prev->size() : 0;
    // For the first row prev_len is 0, so a first row with any prefix is refused as well.
    if (row.common_prefix_length > prev_len) return KelpError::DecodeDataCorruptionError();
    std::vector<uint8_t> p;
    p.reserve(row.common_prefix_length + row.rest.size());
    if (prev) p.insert(p.end(), prev->begin(), prev->begin() + row.common_prefix_length);
    p.insert(p.end(), row.rest.begin(), row.rest.end());
    out.push_back(std::move(p));
  }
  return out;
}

// Works in two passes: the first checks the prefixes and lays out (offset, length) ranges, the
// second fills a buffer allocated once. Rows (0, {1,2,3}) and (2, {5,6}) give the ranges (0,3) and
// (3,4) and 7 bytes; the second row copies 2 bytes from offset 0 to offset 3, then puts 5 and 6 at
// offset 5.
Result<std::vector<FractionalIndex>> PositionArena::into_fractional_indexes() const {
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(rows.size());
  size_t total = 0, prev_len = 0;
  for (const PositionRow& row : rows) {
    if (row.common_prefix_length > prev_len) return KelpError::DecodeDataCorruptionError();
    prev_len = row.common_prefix_length + row.rest.size();
    ranges.emplace_back(total, prev_len);
    total += prev_len;
  }
  std::vector<uint8_t> bytes(total);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* at = bytes.data() + ranges[i].first;
    // Row 0 has passed the first pass with a prefix of 0, so ranges[i - 1] below is read from row
    // 1 on. The prefix is no longer than the previous position, which ends where this one begins,
    // so the copied regions do not overlap.
    const size_t common = rows[i].common_prefix_length;
    // The previous position lies just before this one.
    if (common > 0) std::memcpy(at, at - ranges[i - 1].second, common);
    if (!rows[i].rest.empty()) std::memcpy(at + common, rows[i].rest.data(), rows[i].rest.size());
  }
  return FractionalIndex::views_of(std::move(bytes), ranges);
}

std::vector<uint8_t> PositionArena::encode() const { return PositionRecord{rows}.encode(); }

// Pairs with decode_or_empty, which takes no bytes as an empty arena and hands anything else to
// decode.
std::vector<uint8_t> PositionArena::encode_or_empty() const {
  if (rows.empty()) return {};
  return encode();
}

Result<PositionArena> PositionArena::decode(std::span<const uint8_t> bytes) {
  KELP_ASSIGN_OR_RETURN_MAP(PositionRecord rec, PositionRecord::decode(bytes), compact_decode_error);
  return PositionArena{std::move(rec.positions)};
}

Result<PositionArena> PositionArena::decode_or_empty(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return PositionArena{};
  return decode(bytes);
}

}  // namespace kelp
