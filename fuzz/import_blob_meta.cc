// decode_import_blob_meta of any blob, with and without the checksum; when
// the metadata reads and a fresh document imports the same bytes, the two
// agree: the kind (snapshot or update, shallow or not), the version a
// snapshot reaches and starts from, and the counters an update holds.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"
#include "kelp/internal/codec/import_blob_meta.h"
#include "kelp/internal/doc/kelp_doc.h"

namespace {

using kelp::ImportBlobMeta;
using kelp::fuzz::check;

// Equality of the start and end versions, start frontiers, timestamps, change count and kind; a
// difference in just one of them fails the comparison.
bool same_meta(const ImportBlobMeta& a, const ImportBlobMeta& b) {
  return a.start_vv == b.start_vv && a.end_vv == b.end_vv && a.start_frontiers == b.start_frontiers &&
         a.start_timestamp == b.start_timestamp && a.end_timestamp == b.end_timestamp &&
         a.change_count == b.change_count && a.kind == b.kind;
}

// Every range lies inside what the metadata says the update holds.
void check_within(const kelp::CounterSpanMap& ranges, const ImportBlobMeta& meta, const char* what) {
  for (const auto& [peer, range] : ranges) {
    // A peer missing from either version fails the check rather than counting as zero. With a
    // start of 3 and an end of 8, the range 3 to 8 passes, while 2 to 5 and 3 to 9 both fail.
    std::optional<kelp::Counter> start = meta.start_vv.get(peer);
    std::optional<kelp::Counter> end = meta.end_vv.get(peer);
    check(start && end && range.start >= *start && range.end <= *end, what);
  }
}

void check_snapshot(const ImportBlobMeta& meta, kelp::KelpDocImpl& doc) {
  // The caller sends every kind except kUpdates here, so this turns away a kind that is none of
  // the three. It also lets the next check read "not shallow" as "full".
  check(meta.kind == ImportBlobMeta::kFullSnapshot || meta.kind == ImportBlobMeta::kShallowSnapshot,
        "a snapshot's kind is a snapshot kind");
  check(doc.is_shallow() == (meta.kind == ImportBlobMeta::kShallowSnapshot),
        "the kind says whether the imported history is shallow");
  // Both versions are printed before the failure is raised, since the failure message itself is
  // fixed text.
  if (doc.oplog_vv() != meta.end_vv) {
    std::fprintf(stderr, "meta end %s, imported %s\n", meta.end_vv.debug_string().c_str(),
                 doc.oplog_vv().debug_string().c_str());
    kelp::fuzz::broken("a snapshot reaches the version its metadata ends at");
  }
  // This runs for full snapshots too, so their start must also equal what the document reports.
  check(doc.shallow_since_vv().to_vv() == meta.start_vv, "a snapshot starts where its metadata starts");
  check(doc.shallow_since_frontiers() == meta.start_frontiers, "the start frontiers agree");
}

// Expects `doc` to have been empty before the import that gave `status`; earlier content would
// show up in its version and break the bounds below.
void check_updates(const ImportBlobMeta& meta, const kelp::ImportStatus& status, kelp::KelpDocImpl& doc) {
  check(!doc.is_shallow(), "an update into an empty document leaves no shallow history");
  check_within(status.success, meta, "imported counters lie inside the update's ranges");
  // Counters held back as pending still came from this blob, so the same bounds apply to them.
  if (status.pending) check_within(*status.pending, meta, "pending counters lie inside the update's ranges");
  for (const auto& [peer, end] : doc.oplog_vv()) {
    std::optional<kelp::Counter> meta_end = meta.end_vv.get(peer);
    // Only an upper bound, because pending changes can leave the document short of the metadata's
    // end: 5 imported against an end of 8 passes. A peer at 0 holds no ops, so the metadata need
    // not list it.
    check(end == 0 || (meta_end && end <= *meta_end), "the imported version is inside the update's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kelp::decode_import_blob_meta({data, size}, false);
  // The input is const and resealing edits the bytes in place, hence the copy. Resealing lets
  // mutated bytes get past the checksum to the decoding behind it.
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  auto meta = kelp::decode_import_blob_meta(blob, true);
  if (!meta.ok()) return 0;
  auto unchecked = kelp::decode_import_blob_meta(blob, false);
  check(unchecked.ok() && same_meta(*meta, *unchecked), "the checksum check changes nothing on a sealed blob");

  kelp::KelpDocImpl doc = kelp::KelpDocImpl::new_public();
  auto status = doc.import(blob);
  // Readable metadata does not promise that the import accepts the body; a refusal leaves nothing
  // to compare.
  if (!status.ok()) return 0;
  if (meta->kind == ImportBlobMeta::kUpdates) {
    check_updates(*meta, *status, doc);
  } else {
    check_snapshot(*meta, doc);
  }
  return 0;
}
