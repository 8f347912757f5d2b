// KelpDocImpl::import of any blob (updates holding tree ops, above all) into
// a document that holds a tree two peers edited, and into an empty one;
// then the tree reads whole and consistent, takes local edits, and reads
// the same after a snapshot round trip and, unless the blob was loaded as
// a snapshot, rebuilt from its history.
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "fuzz/tree_checks.h"
#include "kelp/internal/codec/export_header.h"

namespace {

const std::vector<uint8_t>& base_snapshot() {
  static const std::vector<uint8_t> snapshot = kelp::fuzz::two_peer_tree_history().snapshot;
  return snapshot;
}

void exercise(kelp::KelpDocImpl& doc, const std::vector<uint8_t>& blob, bool state_from_history) {
  (void)doc.import(blob);
  kelp::fuzz::check_doc_tree(doc);
  kelp::fuzz::read_everything(doc);
  kelp::fuzz::edit_tree_as_known_peer(doc);
  kelp::fuzz::check_doc_tree(doc);
  kelp::fuzz::tree_reloads(doc, state_from_history);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  auto doc = kelp::KelpDocImpl::from_snapshot_public(base_snapshot());
  kelp::fuzz::check(doc.ok(), "the base snapshot loads");
  // A snapshot imported into a document with content takes the update road.
  exercise(*doc, blob, true);
  kelp::KelpDocImpl fresh = kelp::KelpDocImpl::new_public();
  auto parsed = kelp::parse_header_and_body(blob, false);
  exercise(fresh, blob, !parsed.ok() || parsed->mode != kelp::EncodeMode::FastSnapshot);
  return 0;
}
