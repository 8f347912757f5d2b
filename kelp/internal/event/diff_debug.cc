/*
 * Renders diffs as nested text by visiting the variant and leaning on the debug strings of the
 * types inside it. Map entries go through one helper that sorts their keys, so the text does not
 * depend on how a map iterates. Some kinds print only a summary, so equal text does not prove
 * equal diffs.
 */
#include "kelp/internal/event/diff_debug.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/common/debug.h"

namespace kelp {

namespace {

std::string optional_value(const std::optional<KelpValue>& v) { return v ? "Some(" + v->debug_string() + ")" : "None"; }

// Absence has two levels: a missing entry prints as None, while an entry that holds no value
// prints as Some(MapValue { value: None, ... }) and keeps its lamp and peer.
std::string map_value(const std::optional<MapValue>& e) {
  if (!e) return "None";
  return "Some(MapValue { value: " + optional_value(e->value) + ", lamp: " + std::to_string(e->lamp) +
         ", peer: " + std::to_string(e->peer) + " })";
}

// The value prints in one of three forms: None, Some(Container(id)) for a resolved child, of which
// only the id is shown, or Some(Value(...)) for a plain value.
std::string resolved(const ResolvedMapValue& v) {
  std::string value = "None";
  if (v.value) {
    if (const auto* child = std::get_if<ResolvedChild>(&*v.value)) {
      value = "Some(Container(" + child->id.debug_string() + "))";
    } else {
      value = "Some(Value(" + std::get<KelpValue>(*v.value).debug_string() + "))";
    }
  }
  return "ResolvedMapValue { value: " + value + ", idlp: " + v.idlp.to_string() + " }";
}

// "{\"a\": x, \"b\": y}" with keys in byte order.
template <typename Map, typename F>
std::string sorted_entries(const Map& map, F entry) {
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  // Entries are bound by reference because the views outlive each turn of the loop, and a view
  // into a copied key could dangle.
  for (const auto& [k, _] : map) keys.push_back(k.as_str());
  // Byte order puts "B" before "a" and "a10" before "a2".
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, keys[i]);
    // The lookup needs the map's key type, so the view is turned back into one; it finds an entry
    // because every view came from this same map.
    out += ": " + entry(map.at(InternalString(keys[i])));
  }
  return out + "}";
}

}  // namespace

std::string state_diff_debug_string(const StateDiff& diff) {
  struct Visit {
    std::string operator()(const ListRawDiff& d) const { return "ListRaw(" + d.debug_string() + ")"; }
    std::string operator()(const RichtextRawDiff&) const { return "RichtextRaw(RichtextRawDiff)"; }
    std::string operator()(const MapDelta& d) const {
      std::string out = "Map(MapDelta { updated: " + sorted_entries(d.updated, map_value);
      // The id_only part appears only when it has entries; these are not optional, so each prints
      // as Some(...), though the value inside may still be None.
      if (!d.id_only.empty()) {
        out += ", id_only: " + sorted_entries(d.id_only, [](const MapValue& v) { return map_value(v); });
      }
      return out + " })";
    }
    std::string operator()(const TreeDelta& d) const { return "Tree(" + d.debug_string() + ")"; }
    std::string operator()(const MovableListRawDiff& d) const {
      // Elements are given as a count alone, so changes to different elements can print alike.
      return "MovableList(MovableListRawDiff { list: " + d.list.debug_string() +
             ", elements: " + std::to_string(d.elements.size()) + " })";
    }
    std::string operator()(const UnknownDiff&) const { return "Unknown"; }
  };
  return std::visit(Visit{}, diff);
}

std::string diff_debug_string(const Diff& diff) {
  struct Visit {
    std::string operator()(const ListEventDiff& d) const { return "List(" + d.delta.debug_string() + ")"; }
    std::string operator()(const TextEventDiff& d) const { return "Text(" + d.delta.debug_string() + ")"; }
    std::string operator()(const ResolvedMapDelta& d) const {
      return "Map(ResolvedMapDelta { updated: " + sorted_entries(d.updated, resolved) + " })";
    }
    std::string operator()(const TreeDiff& d) const { return "Tree(" + d.debug_string() + ")"; }
    std::string operator()(const UnknownEventDiff&) const { return "Unknown"; }
  };
  // The visitor has one overload per kind, so a kind added to the variant without a matching
  // overload fails to compile instead of printing nothing.
  return std::visit(Visit{}, diff);
}

// GCC 12 at -O3 sees overlaps in the inlined copies of literal + std::string
// that cannot happen (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string target_diff_debug_string(const TargetDiff& target) {
  return "(" + target.id.debug_string() + ", " + diff_debug_string(target.diff) + ")";
}
#pragma GCC diagnostic pop

}  // namespace kelp
