// KelpDoc::import of any blob into a new document, as a first sync or the
// first change file of an empty project would; then what ko does next: read
// everything, edit as the first peer of the version and commit, export.
#include <vector>

#include "fuzz/doc_checks.h"
#include "fuzz/edit.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/reseal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  kelp::fuzz::reseal_blob(blob);
  kelp::KelpDoc doc = kelp::KelpDoc::new_public();
  (void)doc.import(blob);
  kelp::fuzz::read_everything(doc);
  kelp::fuzz::edit_as_known_peer(doc);
  kelp::fuzz::export_and_reload(doc);
  return 0;
}
