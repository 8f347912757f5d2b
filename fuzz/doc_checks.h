// The properties every document target checks after feeding the engine its
// input: whatever the document took in can be read in full, and whatever it
// exports loads again.
#ifndef FUZZ_DOC_CHECKS_H_
#define FUZZ_DOC_CHECKS_H_

#include <cstdint>
#include <vector>

#include "kelp/internal/doc/kelp_doc.h"

namespace kelp::fuzz {

// Reads every container as the commands do: the deep value, the one-pass
// scan, and the root maps "meta" and "tasks" key by key. Failures are
// allowed (a record that does not decode); stops are not.
void read_everything(KelpDocImpl& doc);

// The document of snapshot `base` with the input (its checksum made right
// again) imported, as a peer's update or a change file meets a loaded
// project, and read in full (read_everything).
KelpDocImpl import_into(const std::vector<uint8_t>& base, const uint8_t* data, size_t size);

// Exports a snapshot and the update from the empty version. An export may
// fail with an error; one that succeeds must load again: the snapshot into
// a new document with the same version (and the same root maps "meta" and
// "tasks", when they read), the update into an empty document (unless it
// holds history on a container kind this build keeps no state for, which
// any import here refuses) with the whole version, unless the document's
// history is shallow.
void export_and_reload(KelpDocImpl& doc);

// A document just loaded from `blob` must stand where its history does: a
// fresh document imports the history alone (the loaded document's update
// from the empty version; for a shallow history, the same blob with its
// latest state dropped, so that the state is rebuilt from the shallow
// root). The loaded state is at the history's version; a shallow one holds
// something only in roots that the kept history or the root state names,
// and reaches only containers within the version. That is what a load
// checks without decoding every record and block; values are not compared,
// since a byte changed inside a record's content (checksums resealed), a
// value naming another container or a root renamed in a full snapshot
// still loads by design and reads otherwise than its history.
void history_matches_state(KelpDocImpl& doc, const std::vector<uint8_t>& blob);

}  // namespace kelp::fuzz

#endif  // FUZZ_DOC_CHECKS_H_
