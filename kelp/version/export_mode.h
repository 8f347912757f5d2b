// ExportMode: what KelpDoc::export_ writes.
//
//   variant          payload                 mode  body
//   Snapshot         -                       3     the whole document
//   Updates          from: VersionVector     4     every change `from` lacks
//   UpdatesInRange   spans: list of IdSpan   4     the changes inside the spans
//   ShallowSnapshot  Frontiers               3     history from that version on
//   StateOnly        optional Frontiers      3     state there, least history
//   SnapshotAt       version: Frontiers      3     the document at `version`
//
#ifndef KELP_VERSION_EXPORT_MODE_H_
#define KELP_VERSION_EXPORT_MODE_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelp/common/id.h"
#include "kelp/version/frontiers.h"
#include "kelp/version/version_vector.h"

namespace kelp {

struct ExportMode {
  struct Snapshot {};
  struct Updates {
    VersionVector from;
  };
  struct UpdatesInRange {
    std::vector<IdSpan> spans;
  };
  struct ShallowSnapshot {
    Frontiers frontiers;
  };
  struct StateOnly {
    std::optional<Frontiers> frontiers;  // none: the op log's latest
  };
  struct SnapshotAt {
    Frontiers version;
  };
  using Variant = std::variant<Snapshot, Updates, UpdatesInRange, ShallowSnapshot, StateOnly, SnapshotAt>;

  Variant v;

  static ExportMode snapshot() { return ExportMode{Snapshot{}}; }
  static ExportMode updates(VersionVector from) { return ExportMode{Updates{std::move(from)}}; }
  static ExportMode updates_in_range(std::vector<IdSpan> spans) { return ExportMode{UpdatesInRange{std::move(spans)}}; }
  static ExportMode shallow_snapshot(Frontiers f) { return ExportMode{ShallowSnapshot{std::move(f)}}; }
  static ExportMode state_only(std::optional<Frontiers> f) { return ExportMode{StateOnly{std::move(f)}}; }
  static ExportMode snapshot_at(Frontiers version) { return ExportMode{SnapshotAt{std::move(version)}}; }
  // Everything up to `vv`: UpdatesInRange of (peer, 0..end) for each peer
  // with end > 0, in the vector's order.
  static ExportMode updates_up_to(const VersionVector& vv);

  // The text form: "Snapshot", "Updates { from: ... }", "UpdatesInRange {
  // spans: [...] }", "ShallowSnapshot(...)", "StateOnly(...)",
  // "SnapshotAt { version: ... }", payloads in their diagnostic forms.
  std::string debug_string() const;
};

}  // namespace kelp

#endif  // KELP_VERSION_EXPORT_MODE_H_
