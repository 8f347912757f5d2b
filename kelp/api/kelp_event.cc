#include "kelp/api/kelp_event.h"

#include <string>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/observer.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {
namespace {

KelpEventTrigger public_trigger(EventTrigger t) {
  switch (t) {
    case EventTrigger::Local: return KelpEventTrigger::Local;
    case EventTrigger::Import: return KelpEventTrigger::Import;
    case EventTrigger::Checkout: return KelpEventTrigger::Checkout;
  }
  fatal("internal error: entered unreachable code");
}

std::vector<ListDiffItem> public_list_diff(const ListEventDiff& d, const KelpDocImpl& doc) {
  std::vector<ListDiffItem> out;
  for (const auto& item : d.delta.tree().iter()) {
    if (const auto* r = item.as_retain()) {
      out.push_back(ListDiffItem::Retain{r->len});
      continue;
    }
    const auto& rep = *item.as_replace();
    if (!rep.value.empty()) {
      ListDiffItem::Insert ins;
      ins.insert.reserve(rep.value.size());
      // A child container is a Container value here: it becomes its handle.
      for (const KelpValue& v : rep.value) {
        ins.insert.push_back(KelpValueOrContainer::from_value_or_handler(ValueOrHandler::from_state_value(v, doc)));
      }
      ins.is_move = rep.attr.from_move;
      out.push_back(std::move(ins));
    }
    if (rep.delete_ > 0) out.push_back(ListDiffItem::Delete{rep.delete_});
  }
  return out;
}

KelpMapDelta public_map_diff(const ResolvedMapDelta& d, const KelpDocImpl& doc) {
  KelpMapDelta out;
  for (const auto& [key, entry] : d.updated) {
    std::optional<KelpValueOrContainer> v;
    if (entry.value) {
      if (const auto* child = std::get_if<ResolvedChild>(&*entry.value)) {
        v = KelpValueOrContainer(KelpContainer::from_handler(Handler::new_attached(child->id, doc)));
      } else {
        v = KelpValueOrContainer(std::get<KelpValue>(*entry.value));
      }
    }
    out.updated.emplace(std::string(key.as_str()), std::move(v));
  }
  return out;
}

// Kinds without a public diff yet (tree) read as Unknown.
EventDiff public_diff(const Diff& d, const KelpDocImpl& doc) {
  if (const auto* l = std::get_if<ListEventDiff>(&d)) return public_list_diff(*l, doc);
  if (const auto* m = std::get_if<ResolvedMapDelta>(&d)) return public_map_diff(*m, doc);
  if (const auto* t = std::get_if<TextEventDiff>(&d)) return EventDiff(richtext_collect_chunks(t->delta));
  return EventDiff();
}

}  // namespace

std::string ListDiffItem::debug_string() const {
  if (const Insert* i = as_insert()) {
    std::string out = "Insert { insert: [";
    for (size_t n = 0; n < i->insert.size(); ++n) {
      if (n > 0) out += ", ";
      out += i->insert[n].debug_string();
    }
    return out + "], is_move: " + (i->is_move ? "true" : "false") + " }";
  }
  if (const Delete* d = as_delete()) return "Delete { delete: " + std::to_string(d->delete_) + " }";
  return "Retain { retain: " + std::to_string(as_retain()->retain) + " }";
}

std::string KelpMapDelta::debug_string() const {
  std::string out = "MapDelta { updated: {";
  bool first = true;
  for (const auto& [key, v] : updated) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    out += v ? "Some(" + v->debug_string() + ")" : "None";
  }
  return out + "} }";
}

std::string EventDiff::debug_string() const {
  if (const auto* l = as_list()) {
    std::string out = "List([";
    for (size_t n = 0; n < l->size(); ++n) {
      if (n > 0) out += ", ";
      out += (*l)[n].debug_string();
    }
    return out + "])";
  }
  if (const KelpMapDelta* m = as_map()) return "Map(" + m->debug_string() + ")";
  if (const auto* t = as_text()) {
    std::string out = "Text([";
    for (size_t n = 0; n < t->size(); ++n) {
      if (n > 0) out += ", ";
      out += (*t)[n].debug_string();
    }
    return out + "])";
  }
  return "Unknown";
}

ContainerDiff ContainerDiff::from_internal(const TargetDiff& d, const KelpDocImpl& doc) {
  ContainerDiff out{d.id, {}, false, public_diff(d.diff, doc)};
  out.is_unknown = out.diff.kind() == EventDiff::Kind::Unknown;
  out.path.reserve(d.path.size());
  for (const auto& [id, index] : d.path) out.path.emplace_back(id, KelpIndex::from_internal(index));
  return out;
}

DiffEvent DiffEvent::from_internal(const ObserverEvent& e, const KelpDocImpl& doc) {
  DiffEvent out;
  out.triggered_by = public_trigger(e.doc_event->trigger);
  out.origin = std::string(e.doc_event->origin.as_str());
  out.current_target = e.target;
  out.events.reserve(e.diffs.size());
  for (const TargetDiff* d : e.diffs) out.events.push_back(ContainerDiff::from_internal(*d, doc));
  return out;
}

}  // namespace kelp
