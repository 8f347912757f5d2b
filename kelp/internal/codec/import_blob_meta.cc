/*
 * Decodes the header of an export blob and sends its body down one of two paths by mode. A
 * snapshot body is cut into three parts, and the first is decoded into a temporary op log that
 * then supplies versions, timestamps and the change count. An updates body is split into blocks
 * whose changes are decoded, sorted by Lamport time and folded into the same result struct. A
 * failing step returns its error at once, so no partly filled result reaches the caller.
 */
#include "kelp/internal/codec/import_blob_meta.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/fast_updates.h"
#include "kelp/internal/oplog/op_log.h"

namespace kelp {

namespace {

// The three parts of a snapshot body as views; none when a length field is
// cut off or a part runs past the body.
std::optional<std::array<std::span<const uint8_t>, 3>> snapshot_part_views(std::span<const uint8_t> body) {
  std::array<std::span<const uint8_t>, 3> parts;
  size_t pos = 0;
  for (auto& part : parts) {
    // pos moves only after a check and so stays within body.size(), which keeps this unsigned
    // subtraction from wrapping. Comparing with what is left also avoids a sum that could
    // overflow.
    if (body.size() - pos < 4) return std::nullopt;
    uint32_t len = static_cast<uint32_t>(body[pos]) | static_cast<uint32_t>(body[pos + 1]) << 8 |
                   static_cast<uint32_t>(body[pos + 2]) << 16 | static_cast<uint32_t>(body[pos + 3]) << 24;
    pos += 4;
    if (len > body.size() - pos) return std::nullopt;
    part = body.subspan(pos, len);
    pos += len;
  }
  return parts;
}

// The largest timestamp of the changes at `frontiers` that `oplog` holds
// (0 when none): a block that does not decode is an error.
Result<int64_t> max_timestamp_held(const OpLog& oplog, const Frontiers& frontiers) {
  int64_t out = 0;
  for (ID id : frontiers) {
    KELP_ASSIGN_OR_RETURN(std::optional<ChangeInBlock> c, oplog.change_store->get_change(id));
    if (c) out = std::max(out, c->change().timestamp);
  }
  return out;
}

Result<ImportBlobMeta> snapshot_meta(std::span<const uint8_t> body) {
  auto parts = snapshot_part_views(body);
  if (!parts) return KelpError::DecodeDataCorruptionError();
  OpLog oplog;
  KELP_TRY(oplog.decode_change_store(Bytes::copy_from((*parts)[0])));
  ImportBlobMeta meta;
  meta.start_frontiers = oplog.dag.shallow_since_frontiers();
  meta.start_vv = oplog.dag.shallow_since_vv().to_vv();
  KELP_ASSIGN_OR_RETURN(meta.start_timestamp, max_timestamp_held(oplog, meta.start_frontiers));
  KELP_ASSIGN_OR_RETURN(meta.end_timestamp, max_timestamp_held(oplog, oplog.dag.frontiers()));
  meta.end_vv = oplog.dag.vv();
  meta.change_count = static_cast<uint32_t>(oplog.change_count());
  // The third part is only tested for emptiness; neither it nor the state part is decoded.
  meta.kind = (*parts)[2].empty() ? ImportBlobMeta::kFullSnapshot : ImportBlobMeta::kShallowSnapshot;
  return meta;
}

Result<ImportBlobMeta> updates_meta(std::span<const uint8_t> body) {
  KELP_ASSIGN_OR_RETURN(std::vector<std::span<const uint8_t>> blocks, split_update_blocks(body));
  SharedArena arena;
  VersionVector none;
  std::vector<Change> changes;
  for (std::span<const uint8_t> block : blocks) {
    KELP_ASSIGN_OR_RETURN(std::vector<Change> decoded, ChangeStore::decode_update_block(block, arena, none));
    for (Change& c : decoded) changes.push_back(std::move(c));
  }
  // Stable, so changes with equal Lamport times keep their order in the body. The timestamps below
  // follow this order, not their size: Lamport 3 at time 50 and Lamport 8 at time 40 give start 50
  // and end 40.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  ImportBlobMeta meta;
  meta.kind = ImportBlobMeta::kUpdates;
  meta.change_count = static_cast<uint32_t>(changes.size());
  for (const Change& c : changes) {
    std::optional<Counter> lowest = meta.start_vv.get(c.id.peer);
    if (!lowest || c.id.counter < *lowest) meta.start_vv.insert(c.id.peer, c.id.counter);
    meta.end_vv.insert_max(c.id.peer, c.ctr_end());
  }
  // Needs the final lowest counter of each peer, hence a second loop. If that is 2, a dependency
  // on counter 1 goes into start_frontiers and one on counter 4 does not.
  for (const Change& c : changes) {
    for (ID dep : c.deps) {
      std::optional<Counter> start = meta.start_vv.get(dep.peer);
      if (!start || dep.counter < *start) meta.start_frontiers.push(dep);
    }
  }
  // front() and back() need a non-empty vector; with no changes both timestamps stay 0.
  if (!changes.empty()) {
    meta.start_timestamp = changes.front().timestamp;
    meta.end_timestamp = changes.back().timestamp;
  }
  return meta;
}

}  // namespace

Result<ImportBlobMeta> decode_import_blob_meta(std::span<const uint8_t> blob, bool check_checksum) {
  KELP_ASSIGN_OR_RETURN(ParsedBlob parsed, parse_header_and_body(blob, check_checksum));
  switch (parsed.mode) {
    case EncodeMode::DeprecatedUpdates:
    case EncodeMode::DeprecatedSnapshot: return KelpError::ImportUnsupportedEncodingMode();
    case EncodeMode::FastSnapshot: return snapshot_meta(parsed.body);
    case EncodeMode::FastUpdates: return updates_meta(parsed.body);
    default:  // 255: no body rule
      return KelpError::IncompatibleFutureEncodingError(static_cast<uint16_t>(parsed.mode));
  }
}

}  // namespace kelp
