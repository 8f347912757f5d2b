/*
 * Turns a version into a mode that exports spans, and a mode into its text. A mode from
 * updates_up_to is built by updates_in_range, so it prints as UpdatesInRange.
 */
#include "kelp/version/export_mode.h"

namespace kelp {

ExportMode ExportMode::updates_up_to(const VersionVector& vv) {
  std::vector<IdSpan> spans;
  for (const auto& [peer, end] : vv) {
    // An end of 0 means no atoms, so {1: 3, 2: 0} gives one span, peer 1 from 0 to 3.
    if (end > 0) spans.push_back(IdSpan(peer, 0, end));
  }
  return updates_in_range(std::move(spans));
}

std::string ExportMode::debug_string() const {
  // std::visit needs an overload here for each alternative; one added to Variant without it does
  // not compile.
  struct Visit {
    std::string operator()(const Snapshot&) const { return "Snapshot"; }
    std::string operator()(const Updates& u) const { return "Updates { from: " + u.from.debug_string() + " }"; }
    std::string operator()(const UpdatesInRange& u) const {
      std::string s = "UpdatesInRange { spans: [";
      for (size_t i = 0; i < u.spans.size(); ++i) {
        if (i) s += ", ";
        s += u.spans[i].debug_string();
      }
      return s + "] }";
    }
    std::string operator()(const ShallowSnapshot& s) const {
      return "ShallowSnapshot(" + s.frontiers.debug_string() + ")";
    }
    std::string operator()(const StateOnly& s) const {
      return "StateOnly(" + (s.frontiers ? "Some(" + s.frontiers->debug_string() + ")" : std::string("None")) + ")";
    }
    std::string operator()(const SnapshotAt& s) const {
      return "SnapshotAt { version: " + s.version.debug_string() + " }";
    }
  };
  return std::visit(Visit{}, v);
}

}  // namespace kelp
