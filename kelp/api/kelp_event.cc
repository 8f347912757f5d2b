/*
 * Turns the engine's events and diffs into the public types a callback receives, turns a public
 * batch back into the engine's form, and renders the public types as debug text. An event goes
 * from DiffEvent::from_doc_event or from_internal through ContainerDiff to public_diff, which
 * picks the conversion by the kind of diff. The document is passed all the way down because child
 * containers leave as attached handles; on the way back internal_diff keeps only their ids. A
 * batch carries its diffs in a map and their sequence in `order`, and the two have to name the
 * same containers.
 */
#include "kelp/api/kelp_event.h"

#include <string>
#include <string_view>
#include <utility>

#include "kelp/common/debug.h"
#include "kelp/internal/diff/resolved_map_delta.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/doc_event.h"
#include "kelp/internal/event/observer.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/text_handler.h"

namespace kelp {
namespace {

// The switch has no default, so a trigger that matches none of the three cases falls out of it and
// stops the program instead of being reported as some other trigger.
KelpEventTrigger public_trigger(EventTrigger t) {
  switch (t) {
    case EventTrigger::Local: return KelpEventTrigger::Local;
    case EventTrigger::Import: return KelpEventTrigger::Import;
    case EventTrigger::Checkout: return KelpEventTrigger::Checkout;
  }
  fatal("internal error: entered unreachable code");
}

// One replace item of the engine can both insert and delete, while a public item does one thing,
// so it is split with the insert first: a replace of 2 values with delete_ 3 gives Insert of 2,
// then Delete{3}. A side that is empty or 0 gives no item.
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
      // The move flag belongs to the whole replace but is passed on only with its insert; the
      // Delete split from the same item carries none.
      ins.is_move = rep.attr.from_move;
      out.push_back(std::move(ins));
    }
    if (rep.delete_ > 0) out.push_back(ListDiffItem::Delete{rep.delete_});
  }
  return out;
}

// A key whose entry has no value stays in the result with an empty optional, so a reader can tell
// it from a key the diff does not touch. The entry's op id is not carried over, which is why
// internal_diff has to fill in a placeholder.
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

// A public value back in event form: a child container is named by id.
KelpValue internal_list_value(KelpValueOrContainer v) {
  // The kind is tested before anything is moved, since both branches consume `v`.
  if (v.is_value()) return std::move(v).into_value();
  return KelpValue::from_container(std::move(v).into_container().id());
}

// A movable list's diff is a list's; a container of an unknown kind reads
// as Unknown.
EventDiff public_diff(const Diff& d, const KelpDocImpl& doc) {
  // A diff that matches none of the four kinds ends as a default EventDiff, which
  // ContainerDiff::from_internal then detects through kind().
  if (const auto* l = std::get_if<ListEventDiff>(&d)) return public_list_diff(*l, doc);
  if (const auto* m = std::get_if<ResolvedMapDelta>(&d)) return public_map_diff(*m, doc);
  if (const auto* t = std::get_if<TextEventDiff>(&d)) return EventDiff(richtext_collect_chunks(t->delta));
  if (const auto* t = std::get_if<TreeDiff>(&d)) return EventDiff(*t);
  return EventDiff();
}

// The reverse: list values in runs of 8, text items appended to a text
// delta rope, map keys interned, each entry the id of no op (peer 0,
// Lamport 0).
Diff internal_diff(EventDiff d) {
  if (const auto* l = d.as_list()) {
    ListDeltaRope rope;
    for (const ListDiffItem& item : *l) {
      if (const auto* r = item.as_retain()) {
        rope.push_retain(r->retain, {});
      } else if (const auto* del = item.as_delete()) {
        rope.push_delete(del->delete_);
      } else {
        const auto* ins = item.as_insert();
        // Values gather here until the run is full. With a capacity of 8, an insert of 20 values
        // is pushed as 8, 8 and 4, the last by the push after the loop, and each piece repeats the
        // insert's is_move.
        ListDeltaKind<KelpValue>::Value run;
        for (const KelpValueOrContainer& v : ins->insert) {
          run.push(internal_list_value(v));
          // The exchange hands the full run over and leaves a new empty one, so the next value
          // never lands in a moved-from run.
          if (run.full()) rope.push_insert(std::exchange(run, {}), ListDeltaMeta{ins->is_move});
        }
        rope.push_insert(std::move(run), ListDeltaMeta{ins->is_move});
      }
    }
    return Diff(ListEventDiff(std::move(rope)));
  }
  if (const auto* m = d.as_map()) {
    ResolvedMapDelta out;
    out.updated.reserve(m->updated.size());
    for (const auto& [key, v] : m->updated) {
      // The entry starts without a value and stays so when `v` is empty, which carries
      // public_map_diff's key without a value back unchanged.
      ResolvedMapValue entry{std::nullopt, IdLp{0, 0}};
      if (v && v->is_value()) {
        entry.value = ResolvedValue(v->value());
      } else if (v) {
        // Only the child's id is taken from the handle; the rest of ResolvedChild keeps its
        // default.
        entry.value = ResolvedValue(ResolvedChild{v->container().id(), {}});
      }
      out.updated.insert_or_assign(InternalString(key), std::move(entry));
    }
    return Diff(std::move(out));
  }
  if (const auto* t = d.as_tree()) return Diff(*t);
  if (const auto* t = d.as_text()) {
    // Absent attributes become a default TextMeta, because the rope takes a meta with its retains
    // and inserts.
    auto meta = [](const std::optional<TextAttributes>& a) { return a ? TextMeta{*a} : TextMeta{}; };
    TextDeltaRope rope;
    for (const TextDelta& item : *t) {
      if (const auto* r = std::get_if<TextDelta::Retain>(&item.v)) {
        rope.push_retain(r->retain, meta(r->attributes));
      } else if (const auto* ins = std::get_if<TextDelta::Insert>(&item.v)) {
        rope.push_insert(StringSlice(ins->insert), meta(ins->attributes));
      } else {
        rope.push_delete(std::get<TextDelta::Delete>(item.v).del);
      }
    }
    return Diff(TextEventDiff(std::move(rope)));
  }
  return Diff(UnknownEventDiff{});
}

}  // namespace

// An item is an insert, a delete or a retain: the last line reads as_retain() unchecked, so a
// further kind needs its own test above it.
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

// Entries print in the order `updated` iterates, and a key without a value prints as None.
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

// Unknown is the answer when no accessor matches, so a new kind of diff reads as Unknown until it
// is tested here.
EventDiff::Kind EventDiff::kind() const {
  if (as_list()) return Kind::List;
  if (as_map()) return Kind::Map;
  if (as_text()) return Kind::Text;
  if (as_tree()) return Kind::Tree;
  return Kind::Unknown;
}

namespace {

// "<name>([<item>, <item>])".
template <typename T>
std::string debug_items(std::string_view name, const std::vector<T>& items) {
  std::string out = std::string(name) + "([";
  for (size_t n = 0; n < items.size(); ++n) {
    if (n > 0) out += ", ";
    out += items[n].debug_string();
  }
  return out + "])";
}

}  // namespace

std::string EventDiff::debug_string() const {
  if (const auto* l = as_list()) return debug_items("List", *l);
  if (const KelpMapDelta* m = as_map()) return "Map(" + m->debug_string() + ")";
  if (const auto* t = as_text()) return debug_items("Text", *t);
  if (const TreeDiff* t = as_tree()) return "Tree(" + t->debug_string() + ")";
  return "Unknown";
}

// `is_unknown` is taken from the converted diff, not from `d`, so it cannot disagree with what
// kind() tells the receiver. The path keeps its order, with each index put in public form.
ContainerDiff ContainerDiff::from_internal(const TargetDiff& d, const KelpDocImpl& doc) {
  ContainerDiff out{d.id, {}, false, public_diff(d.diff, doc)};
  out.is_unknown = out.diff.kind() == EventDiff::Kind::Unknown;
  out.path.reserve(d.path.size());
  for (const auto& [id, index] : d.path) out.path.emplace_back(id, KelpIndex::from_internal(index));
  return out;
}

// Gives one result per pointer, in the same order; the pointers are followed unchecked and must
// not be null.
std::vector<ContainerDiff> ContainerDiff::from_internal_list(const std::vector<const TargetDiff*>& diffs,
                                                             const KelpDocImpl& doc) {
  std::vector<ContainerDiff> out;
  out.reserve(diffs.size());
  for (const TargetDiff* d : diffs) out.push_back(from_internal(*d, doc));
  return out;
}

// Presents the event as an observer of the whole document would get it: no target, and all
// container diffs. `whole` only points into `e`, so `e` has to stay alive and unmoved until the
// conversion returns.
DiffEvent DiffEvent::from_doc_event(const DocEvent& e, const KelpDocImpl& doc) {
  ObserverEvent whole{std::nullopt, {}, &e};
  whole.diffs.reserve(e.container_diffs.size());
  for (const TargetDiff& d : e.container_diffs) whole.diffs.push_back(&d);
  return from_internal(whole, doc);
}

// The first diff for a container wins: a second one for the same id is handed back and the batch
// stays as it was, while nullopt means it was taken. The map copies `id` before `order` takes it
// by move, so those two lines cannot be swapped.
std::optional<EventDiff> EventDiffBatch::push(ContainerID id, EventDiff diff) {
  if (cid_to_events.count(id)) return diff;
  cid_to_events.emplace(id, std::move(diff));
  order.push_back(std::move(id));
  return std::nullopt;
}

// Prints in `order`, and an id there without a diff in the map stops the program, where
// into_internal passes over it.
std::string EventDiffBatch::debug_string() const {
  std::string out = "EventDiffBatch { ";
  for (size_t i = 0; i < order.size(); ++i) {
    auto it = cid_to_events.find(order[i]);
    if (it == cid_to_events.end()) fatal("no entry found for key");
    out += (i ? ", (" : "(") + order[i].to_string() + ", " + it->second.debug_string() + ")";
  }
  return out + " }";
}

EventDiffBatch EventDiffBatch::from_internal(DiffBatch batch, const KelpDocImpl& doc) {
  EventDiffBatch out;
  out.cid_to_events.reserve(batch.cid_to_events.size());
  for (const auto& [id, diff] : batch.cid_to_events) out.cid_to_events.emplace(id, public_diff(diff, doc));
  out.order = std::move(batch.order);
  return out;
}

// Uses up the batch. It follows `order`, so a diff whose id is missing there is left out, as is an
// id without a diff.
DiffBatch EventDiffBatch::into_internal() && {
  DiffBatch out;
  for (ContainerID& id : order) {
    auto it = cid_to_events.find(id);
    if (it == cid_to_events.end()) continue;
    // `id` is copied as the key here before the next line moves it away.
    out.cid_to_events.emplace(id, internal_diff(std::move(it->second)));
    out.order.push_back(std::move(id));
  }
  return out;
}

// `e.doc_event` is read unchecked and must be set; trigger and origin come from it, while the
// target and the diffs come from the observer's own view of the event.
DiffEvent DiffEvent::from_internal(const ObserverEvent& e, const KelpDocImpl& doc) {
  DiffEvent out;
  out.triggered_by = public_trigger(e.doc_event->trigger);
  out.origin = std::string(e.doc_event->origin.as_str());
  out.current_target = e.target;
  out.events = ContainerDiff::from_internal_list(e.diffs, doc);
  return out;
}

}  // namespace kelp
