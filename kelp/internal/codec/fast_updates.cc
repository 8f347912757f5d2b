#include "kelp/internal/codec/fast_updates.h"

#include <algorithm>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/change/child_container_check.h"
#include "kelp/internal/change/sequence_op_check.h"
#include "kelp/internal/change/tree_op_check.h"
#include "kelp/internal/change_store/change_store.h"
#include "kelp/internal/op/raw_op.h"
#include "kelp/internal/state/container_state.h"
#include "kelp/kv_store/bytes.h"

namespace kelp {

namespace {

// Reads a uleb128 of at most 10 bytes that fits 64 bits.
bool read_block_len(std::span<const uint8_t> body, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= body.size()) return false;
    uint8_t b = body[pos++];
    if (i == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// The op-log part of a fast snapshot body: a u32 little-endian length and
// that many bytes.
Result<std::span<const uint8_t>> snapshot_oplog_part(std::span<const uint8_t> body) {
  if (body.size() < 4) return KelpError::DecodeDataCorruptionError();
  uint32_t len = static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
                 static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24;
  if (len > body.size() - 4) return KelpError::DecodeDataCorruptionError();
  return body.subspan(4, len);
}

// Refuses changes that touch a container of a kind this build keeps no
// state for, or does not import yet (an op on one, or a value that names one
// as a child): they could be neither applied nor written into a snapshot,
// and would stop the next export. Nothing has entered the op log yet when this refuses.
Result<void> refuse_kinds_without_state(const std::vector<Change>& changes, const SharedArena& arena) {
  std::optional<ContainerType> refused;
  for (const Change& change : changes) {
    for (const Op& op : change.ops) {
      if (!kind_is_importable(op.container.get_type())) refused = op.container.get_type();
      visit_op_child_containers(arena, op, [&](const ContainerID& child) {
        if (!kind_is_importable(child.container_type())) refused = child.container_type();
      });
      if (refused) return KelpError::NotImplemented("importing changes to " + refused->to_string() + " containers");
    }
  }
  return {};
}

bool is_already_known(const VersionVector& vv, const Change& c) {
  std::optional<Counter> end = vv.get(c.id.peer);
  Counter change_end = c.ctr_end();
  return end ? *end >= change_end : change_end <= 0;
}

// The block framed at `pos` of an update body, `pos` moved past it; false
// when its length runs past the body or its varint is too long.
bool next_update_block(std::span<const uint8_t> body, size_t& pos, std::span<const uint8_t>& block) {
  uint64_t n = 0;
  if (!read_block_len(body, pos, n)) return false;
  if (n > body.size() - pos) return false;
  block = body.subspan(pos, static_cast<size_t>(n));
  pos += static_cast<size_t>(n);
  return true;
}

}  // namespace

Result<std::vector<std::span<const uint8_t>>> split_update_blocks(std::span<const uint8_t> body) {
  std::vector<std::span<const uint8_t>> blocks;
  size_t pos = 0;
  std::span<const uint8_t> block;
  while (pos < body.size()) {
    if (!next_update_block(body, pos, block)) return KelpError::DecodeDataCorruptionError();
    blocks.push_back(block);
  }
  return blocks;
}

ApplyResult apply_decoded_changes(std::vector<Change> changes, OpLog& oplog) {
  ApplyResult r;
  for (Change& change : changes) {
    if (is_already_known(oplog.dag.vv(), change)) continue;
    if (oplog.dag.is_on_trimmed_history(change.deps)) {
      r.changes_before_shallow_root.push_back(std::move(change));
      continue;
    }
    // Only a change already waiting can be woken by these ids.
    if (!oplog.pending_changes.empty()) r.latest_ids.push_back(change.last_id());
    if (!oplog.dag.holds_all_deps(change)) {
      r.pending_changes.push_back(std::move(change));
      continue;
    }
    // Every replica must give a change the same Lamport time: one whose
    // time does not follow from its dependencies is dropped, not fixed.
    Result<void> lamport = oplog.check_change_lamport(change);
    if (lamport.ok()) lamport = oplog.check_tree_causality(change);
    if (!lamport.ok()) {
      if (!r.refused) r.refused = std::move(lamport).error();
      continue;
    }
    if (!oplog.trim_known_prefix(change)) continue;
    extend_counter_span(r.imported, change.id.peer, change.id.counter, change.ctr_end());
    oplog.insert_new_change(std::move(change), false);
  }
  return r;
}

bool kind_can_be_imported(ContainerType kind) { return kind_is_importable(kind); }

Result<void> check_changes_for_import(const std::vector<Change>& changes, const SharedArena& arena) {
  KELP_TRY(refuse_kinds_without_state(changes, arena));
  return check_changes_encodable(changes, arena);
}

Result<void> check_changes_encodable(const std::vector<Change>& changes, const SharedArena& arena) {
  for (const Change& c : changes) {
    KELP_TRY(check_sequence_ops(c));
    KELP_TRY(check_tree_ops(c));
    KELP_TRY(check_child_containers(c, arena));
  }
  return {};
}

// GCC 12 at -O3 takes the optional error `refused` for uninitialized where
// it is moved; it is constructed empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<UpdatesOutcome> import_changes_into_oplog(std::vector<Change> changes, OpLog& oplog) {
  KELP_TRY(check_changes_for_import(changes, oplog.arena));
  auto by_lamport = [](const Change& a, const Change& b) { return a.lamport < b.lamport; };
  // Sorting sorted changes would leave them as they are, at the cost of a
  // buffer.
  if (!std::is_sorted(changes.begin(), changes.end(), by_lamport)) {
    std::stable_sort(changes.begin(), changes.end(), by_lamport);
  }

  ApplyResult applied = apply_decoded_changes(std::move(changes), oplog);
  UpdatesOutcome out{std::move(applied.imported), {}};
  for (const Change& c : applied.pending_changes)
    extend_counter_span(out.pending, c.id.peer, c.id.counter, c.ctr_end());
  std::optional<KelpError> refused = std::move(applied.refused);
  Result<void> woken = oplog.pending_changes.import_changes(oplog, std::move(applied.latest_ids), &out.imported);
  if (!woken.ok() && !refused) refused = std::move(woken).error();
  if (!applied.pending_changes.empty()) {
    KELP_TRY(oplog.pending_changes.classify_changes(oplog, std::move(applied.pending_changes)));
  }
  if (!applied.changes_before_shallow_root.empty()) return KelpError::ImportUpdatesThatDependsOnOutdatedVersion();
  if (refused) return std::move(*refused);
  return out;
}
#pragma GCC diagnostic pop

Result<UpdatesOutcome> decode_fast_updates(OpLog& oplog, const ParsedBlob& blob) {
  std::vector<Change> changes;
  switch (blob.mode) {
    case EncodeMode::DeprecatedUpdates:
    case EncodeMode::DeprecatedSnapshot: return KelpError::ImportUnsupportedEncodingMode();
    case EncodeMode::FastSnapshot: {
      KELP_ASSIGN_OR_RETURN(std::span<const uint8_t> part, snapshot_oplog_part(blob.body));
      KELP_ASSIGN_OR_RETURN(changes,
                            ChangeStore::decode_snapshot_changes(Bytes::copy_from(part), oplog.arena, oplog.dag.vv()));
      break;
    }
    case EncodeMode::FastUpdates: {
      // The framing is checked whole before any block is decoded.
      std::span<const uint8_t> block;
      for (size_t pos = 0; pos < blob.body.size();) {
        if (!next_update_block(blob.body, pos, block)) return KelpError::DecodeDataCorruptionError();
      }
      for (size_t pos = 0; pos < blob.body.size();) {
        next_update_block(blob.body, pos, block);
        KELP_ASSIGN_OR_RETURN(std::vector<Change> decoded,
                              ChangeStore::decode_update_block(block, oplog.arena, oplog.dag.vv()));
        if (changes.empty()) {
          changes = std::move(decoded);
        } else {
          for (Change& c : decoded) changes.push_back(std::move(c));
        }
      }
      break;
    }
    default: fatal("internal error: entered unreachable code");
  }
  return import_changes_into_oplog(std::move(changes), oplog);
}

Result<void> write_updates_body(const OpLog& oplog, const VersionVector& from, std::vector<uint8_t>& out) {
  // The change store starts no peer below where a trimmed history begins.
  return oplog.change_store->encode_updates_since(from, oplog.dag.vv(), out);
}

}  // namespace kelp
