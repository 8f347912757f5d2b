// Builders of the hostile blobs the document tests feed it, as a crafted
// change file or base.kelp (or a peer) would: update blobs of hand-made
// changes with their blocks patched, and snapshots whose tables were edited.
// Checksums are always made right again, so the bytes reach the decoders.
#ifndef TESTS_KELP_INTERNAL_DOC_CRAFTED_BLOBS_H_
#define TESTS_KELP_INTERNAL_DOC_CRAFTED_BLOBS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/block_codec.h"
#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/change_store/store_versions.h"
#include "kelp/internal/codec/export_header.h"
#include "kelp/internal/codec/snapshot_parts.h"
#include "kelp/kv_store/mem_store.h"

namespace kelp::testing {

// Edits the sections of an encoded block; a section it replaces must point
// at bytes that live until the block is written (the patch's own).
using BlockPatch = std::function<void(EncodedBlock&)>;

// An encoded block with its sections patched; bytes that do not parse as a
// block come back as they are.
inline std::vector<uint8_t> patch_block(std::vector<uint8_t> bytes, const BlockPatch& patch) {
  auto parsed = parse_encoded_block(bytes);
  if (!parsed.ok() || !patch) return bytes;
  // The sections point into `bytes`: each is copied before it is rewritten.
  std::vector<std::vector<uint8_t>> keep;
  keep.reserve(8);
  EncodedBlock b = *parsed;
  for (std::span<const uint8_t>* s :
       {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops, &b.delete_id_starts, &b.values}) {
    keep.emplace_back(s->begin(), s->end());
    *s = keep.back();
  }
  patch(b);
  std::vector<uint8_t> out;
  write_encoded_block(b, out);
  return out;
}

// The encoded block of `changes` (one peer, consecutive), patched.
inline std::vector<uint8_t> crafted_block(std::span<const Change> changes, const SharedArena& arena,
                                          const BlockPatch& patch = nullptr) {
  return patch_block(encode_block(changes, arena), patch);
}

// An update blob (mode 4) of the given blocks.
inline std::vector<uint8_t> update_blob(const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<uint8_t> blob;
  begin_blob(EncodeMode::FastUpdates, blob);
  for (const std::vector<uint8_t>& b : blocks) {
    write_uleb128(blob, b.size());
    blob.insert(blob.end(), b.begin(), b.end());
  }
  finish_blob(blob);
  return blob;
}

// An update blob of one block holding `changes`.
inline std::vector<uint8_t> update_blob(std::span<const Change> changes, const SharedArena& arena,
                                        const BlockPatch& patch = nullptr) {
  return update_blob({crafted_block(changes, arena, patch)});
}

// Edits a table image: `edit` gets the image's pairs in a store.
inline Bytes edit_table(const Bytes& image, const std::function<void(KvStore&)>& edit) {
  SharedKvStore s = MemKvStore::new_default();
  if (!s->store->import_all(image).ok()) return image;
  edit(*s->store);
  return s->store->export_all();
}

// An edit of an op-log table: the block that starts at `start` keeps its
// header but its ops no longer decode (an empty ops column).
inline std::function<void(KvStore&)> empty_ops_of_block(ID start) {
  return [start](KvStore& kv) {
    Bytes key = Bytes::copy_from(block_key(start));
    std::optional<Bytes> block = kv.get(key);
    if (!block) {
      ADD_FAILURE() << "no block starts at " << start.to_string();
      return;
    }
    std::vector<uint8_t> bytes(block->data(), block->data() + block->size());
    kv.set(key, Bytes(patch_block(std::move(bytes), [](EncodedBlock& b) { b.ops = {}; })));
  };
}

// A snapshot blob (mode 3) with its parts edited by `edit`.
inline std::vector<uint8_t> edit_parts(std::span<const uint8_t> snapshot,
                                       const std::function<void(SnapshotParts&)>& edit) {
  auto parsed = parse_header_and_body(snapshot, true);
  if (!parsed.ok()) return {};
  auto parts = read_snapshot_parts(Bytes::copy_from(parsed->body));
  if (!parts.ok()) return {};
  edit(*parts);
  std::vector<uint8_t> blob;
  begin_blob(EncodeMode::FastSnapshot, blob);
  write_snapshot_parts(*parts, blob);
  finish_blob(blob);
  return blob;
}

// A snapshot blob (mode 3) with its op-log and state tables edited.
inline std::vector<uint8_t> edit_snapshot(std::span<const uint8_t> snapshot,
                                          const std::function<void(KvStore&)>& edit_oplog,
                                          const std::function<void(KvStore&)>& edit_state) {
  auto parsed = parse_header_and_body(snapshot, true);
  if (!parsed.ok()) return {};
  auto parts = read_snapshot_parts(Bytes::copy_from(parsed->body));
  if (!parts.ok()) return {};
  if (edit_oplog) parts->oplog_bytes = edit_table(parts->oplog_bytes, edit_oplog);
  if (edit_state && parts->state_bytes) parts->state_bytes = edit_table(*parts->state_bytes, edit_state);
  std::vector<uint8_t> blob;
  begin_blob(EncodeMode::FastSnapshot, blob);
  write_snapshot_parts(*parts, blob);
  finish_blob(blob);
  return blob;
}

}  // namespace kelp::testing

#endif  // TESTS_KELP_INTERNAL_DOC_CRAFTED_BLOBS_H_
