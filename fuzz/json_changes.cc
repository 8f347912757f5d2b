// The JSON change reader on any text, and what reading leads to: a document
// that reads writes back to text that reads as the same document, redacts
// without a stop, and imports into a new document (or is refused) without a
// stop; what such a document took in reads in full, writes as JSON that
// another document imports to the same value, and exports and reloads. The
// same text as a whole text delta must, when it reads, write back to itself.
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/doc_checks.h"
#include "fuzz/fuzz_target.h"
#include "kelp/internal/json_schema/json_redact.h"
#include "kelp/internal/json_schema/json_schema.h"
#include "kelp/internal/json_schema/text_delta_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto delta = kelp::text_delta_from_json_text(text); delta.ok()) {
    std::string once = kelp::text_delta_to_json(delta.value()).dump();
    auto again = kelp::text_delta_from_json_text(once);
    kelp::fuzz::check(again.ok() && kelp::text_delta_to_json(again.value()).dump() == once,
                      "a text delta writes back to itself");
  }
  auto schema = kelp::JsonSchema::from_json_text(text);
  if (!schema.ok()) return 0;
  auto again = kelp::JsonSchema::from_json_text(schema.value().to_json_text());
  kelp::fuzz::check(again.ok() && again.value() == schema.value(), "a JSON change document writes back to itself");

  // Everything of every peer redacted, whatever the outcome.
  kelp::JsonSchema redacted = schema.value();
  kelp::PeerCounterRanges all;
  for (const kelp::JsonChange& c : redacted.changes) {
    kelp::PeerID peer = c.id.peer;
    if (redacted.peers) peer = c.id.peer < redacted.peers->size() ? (*redacted.peers)[c.id.peer] : 0;
    all[peer] = kelp::CounterRange{INT32_MIN, INT32_MAX};
  }
  (void)kelp::redact_json_schema(redacted, all);
  kelp::fuzz::check(kelp::JsonSchema::from_json_text(redacted.to_json_text()).ok(),
                    "a redacted JSON change document reads");

  kelp::KelpDocImpl doc = kelp::KelpDocImpl::new_public();
  auto imported = doc.import_json_updates(text);
  // Compared before anything reads the roots by name (which lists them
  // empty), and only when nothing waits (a waiting change's containers are
  // listed too).
  if (imported.ok() && !imported.value().pending) {
    auto exported = doc.changes_to_json(kelp::VersionVector(), doc.oplog_vv(), true);
    kelp::fuzz::check(exported.ok(), "an imported JSON document exports as JSON");
    kelp::KelpDocImpl other = kelp::KelpDocImpl::new_public();
    auto reimported = other.import_json_updates(exported.value().to_json_text());
    kelp::fuzz::check(reimported.ok(), "an exported JSON document imports");
    auto a = doc.try_get_deep_value();
    auto b = other.try_get_deep_value();
    kelp::fuzz::check(a.ok() == b.ok() && (!a.ok() || a.value() == b.value()),
                      "a JSON document exported and imported again gives the same value");
  }
  kelp::fuzz::read_everything(doc);
  kelp::fuzz::export_and_reload(doc);
  return 0;
}
