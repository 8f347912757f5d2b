/*
 * Turns one peer's committed edits into undo steps and plays them back. Document events and
 * explicit checkpoints feed record_checkpoint, which puts the counters written since
 * latest_counter on the undo stack as a range; imported changes and excluded origins are gathered
 * on both stacks instead. undo and redo share perform, which checkpoints, pops a range, has the
 * document revert it over the gathered changes, and pushes the range of the ops this produced on
 * the opposite stack. The state sits in a shared block that the document's callbacks reach through
 * weak pointers.
 */
#include "kelp/internal/undo/undo_manager.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include "kelp/internal/doc/commit_on_release.h"
#include "kelp/internal/event/wall_clock.h"
#include "kelp/internal/handler/handler.h"

namespace kelp {

namespace {

// The exclusive counter end of `peer` in the op log; 0 when it has none.
Counter counter_end(const KelpDocImpl& doc, PeerID peer) { return doc.oplog_counter_end(peer); }

// NaN or a double too large for int64_t has no defined conversion, hence the checks before the
// cast. The limit literal rounds up to 2^63 as a double, one past the largest int64_t, so the test
// has to be >=.
int64_t now_millis() {
  double ms = system_time_millis();
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

std::string stack_debug(const Stack& s) { return s.debug_string(); }

// A fresh cursor at `at` in a container with cursors, one arm per kind (a
// text counts Unicode characters, as its event diffs do); none for kinds
// without cursors, whose saved cursor stays.
std::optional<Cursor> cursor_at(const Handler& h, const AbsolutePosition& at) {
  if (const ListHandler* l = h.as_list()) return l->get_cursor(at.pos, at.side);
  if (const MovableListHandler* m = h.as_movable_list()) return m->get_cursor(at.pos, at.side);
  if (const TextHandler* t = h.as_text()) return t->get_cursor_with_unit(at.pos, at.side, TextUnit::Unicode);
  return std::nullopt;
}

}  // namespace

// latest_counter is an exclusive end, so it is also the start of the next span: with 5 stored and
// a new end of 10, the item covers counters 5 to 9.
struct UndoManagerInner {
  std::optional<Counter> latest_counter;  // this peer's counters accounted for; none: unknown
  Stack undo_stack;
  Stack redo_stack;
  bool processing_undo = false;  // an undo or redo is applying its changes
  int64_t last_undo_time = 0;    // ms; of the last item pushed without merging
  int64_t merge_interval = 0;    // ms
  uint64_t max_stack_size = std::numeric_limits<uint64_t>::max();
  std::vector<std::string> exclude_origin_prefixes;
  std::optional<UndoGroup> group;
  std::optional<UndoOnPush> on_push;
  std::optional<UndoOnPop> on_pop;
  std::optional<std::vector<CursorWithPos>> last_popped_cursors;

  Stack& stack(UndoOrRedo kind) { return kind == UndoOrRedo::Undo ? undo_stack : redo_stack; }

  // Records this peer's counters up to `latest` as an undo item (merged
  // into the last one when quick or grouped).
  void record_checkpoint(Counter latest, const DocEvent* event) {
    if (!latest_counter) {
      latest_counter = latest;  // the first commit after a checkout is not undoable
      return;
    }
    // Reached when nothing was written, or when a commit's event has recorded the range before
    // checkpoint asks for it.
    if (latest == *latest_counter) return;
    // These containers decide later whether an import ends the group and whether gathered changes
    // force a new segment. A checkpoint without an event adds none.
    if (group && event) {
      for (const TargetDiff& d : event->container_diffs) group->affected_cids.insert(d.id);
    }
    int64_t now = now_millis();
    CounterRange span{*latest_counter, latest};
    // Called for each new range, before it is known whether the range merges. If push extends the
    // last item, the meta returned here is dropped.
    UndoItemMeta meta = on_push ? (*on_push)(UndoOrRedo::Undo, span, event) : UndoItemMeta();
    int64_t elapsed = 0;
    // A difference that does not fit counts as a very long time, so it does not make the range
    // quick.
    if (__builtin_sub_overflow(now, last_undo_time, &elapsed)) elapsed = std::numeric_limits<int64_t>::max();
    // The window runs from the last unmerged push and does not slide. With an interval of 1000 and
    // a push at 5000, a range at 5600 is quick, but one at 6000 is not, even though 5600 was
    // merged in between.
    bool quick = elapsed < merge_interval;
    // In a group the first range normally opens an item and the rest join it. For a group started
    // at 12, a commit up to 15 sees 12 == 12 and pushes {12, 15} unless it is quick; one up to 18
    // sees 15 != 12 and extends the item to {12, 18}.
    bool merge = group ? !undo_stack.is_empty() && (quick || *latest_counter != group->start_counter)
                       : quick && !undo_stack.is_empty();
    if (merge) {
      // Passing true only permits a merge: push still adds a separate item when the spans do not
      // adjoin or a new segment is due.
      undo_stack.push(span, std::move(meta), true, group ? &group->affected_cids : nullptr);
    } else {
      last_undo_time = now;
      undo_stack.push(span, std::move(meta), false, nullptr);
    }
    latest_counter = latest;
    // A new edit ends the redo history. Undo and redo steps do not pass here, as perform pushes
    // their items itself.
    redo_stack.clear();
    while (undo_stack.size() > max_stack_size) undo_stack.pop_front();
  }

  void compose_remote(std::span<const TargetDiff> diffs) {
    // Items of either stack may be reverted later, so both must know what changed since.
    undo_stack.compose_remote_event(diffs);
    redo_stack.compose_remote_event(diffs);
  }
};

struct UndoManager::Shared {
  // Recursive, because on_push and on_pop run while it is held and may read the manager again on
  // the same thread.
  mutable std::recursive_mutex mu;
  UndoManagerInner inner;  // guarded by mu
  // Atomic, as checkpoint and perform load it without holding mu.
  std::atomic<PeerID> peer{0};
  std::mutex remap_mu;
  ContainerRemap remap;  // guarded by remap_mu

  void on_doc_event(const DocEvent& e) {
    std::lock_guard<std::recursive_mutex> g(mu);
    switch (e.trigger) {
      case EventTrigger::Local: {
        // perform accounts for the ops of its own step; recording them here would add a second
        // item and clear the redo stack.
        if (inner.processing_undo) return;
        std::optional<Counter> counter;
        for (ID id : e.to_version) {
          if (id.peer == peer.load()) counter = id.counter;
        }
        if (!counter) return;
        for (const std::string& prefix : inner.exclude_origin_prefixes) {
          if (e.origin.as_str().starts_with(prefix)) {
            // Kept as a change of another peer: later undos rebase over it.
            inner.compose_remote(e.container_diffs);
            // Moves the start of the next span past the excluded ops. With 10 stored and an
            // excluded commit ending at 14, a following commit up to 16 records {14, 16}, which
            // cannot join an item ending at 10.
            inner.latest_counter = *counter + 1;
            return;
          }
        }
        // The version names the last op included, so one is added to get the exclusive end.
        inner.record_checkpoint(*counter + 1, &e);
        return;
      }
      case EventTrigger::Import: {
        forget_recreated_tree_nodes(e);
        // An import into a container the group has edited ends the group, so later commits no
        // longer join its item on the group's account. Imports elsewhere leave it open.
        if (inner.group) {
          for (const TargetDiff& d : e.container_diffs) {
            if (inner.group->affected_cids.count(d.id)) {
              inner.group.reset();
              break;
            }
          }
        }
        inner.compose_remote(e.container_diffs);
        return;
      }
      case EventTrigger::Checkout: {
        inner.undo_stack.clear();
        inner.redo_stack.clear();
        // With no known counter, the next record_checkpoint sets a new baseline and pushes
        // nothing.
        inner.latest_counter.reset();
        return;
      }
    }
  }

  // A tree node created by an import lives again under its own id: an
  // earlier recreation of it no longer stands for it.
  void forget_recreated_tree_nodes(const DocEvent& e) {
    std::lock_guard<std::mutex> g(remap_mu);
    for (const TargetDiff& d : e.container_diffs) {
      const auto* tree = std::get_if<TreeDiff>(&d.diff);
      if (!tree) continue;
      for (const TreeDiffItem& item : tree->diff) {
        if (std::holds_alternative<TreeDiffItem::Create>(item.action)) {
          // The remap is keyed by container, so the node is looked up as the Map container with
          // the same peer and counter.
          remap.erase(ContainerID::new_normal(ID{item.target.peer, item.target.counter}, ContainerType::Map));
        }
      }
    }
  }

  bool on_peer_id_change(const ID& next) {
    std::lock_guard<std::recursive_mutex> g(mu);
    // Spans carry no peer, and perform pairs them with the current one. Items kept from the old
    // peer would name the wrong ops.
    inner.undo_stack.clear();
    inner.redo_stack.clear();
    inner.latest_counter = next.counter;
    peer.store(next.peer);
    return true;
  }

  // Rebases a saved cursor over `remote` into the container that now holds
  // its content.
  void transform_cursor(CursorWithPos& saved, const DiffBatch& remote, const KelpDocImpl& doc) {
    // The caller must hold remap_mu and the mutex of the batch passed as `remote`. The container
    // is resolved first, because the batch lookup and the new cursor both use the container that
    // now holds the content.
    ContainerID container = saved.cursor.container;
    bool remapped = resolve_remap(remap, container);
    // Without an id there is no element to follow, so at most the container is replaced and the
    // position stays.
    if (!saved.cursor.id) {
      if (remapped) saved.cursor.container = container;
      return;
    }
    if (auto it = remote.cid_to_events.find(container); it != remote.cid_to_events.end()) {
      if (const auto* l = std::get_if<ListEventDiff>(&it->second)) {
        saved.pos.pos = l->delta.transform_pos(saved.pos.pos, false);
      } else if (const auto* t = std::get_if<TextEventDiff>(&it->second)) {
        saved.pos.pos = t->delta.transform_pos(saved.pos.pos, false);
      }
    }
    if (!doc.has_container(container)) return;  // a container the document lacks keeps its cursor
    // When no cursor can be made at the new position, the saved cursor stays, although pos has
    // already moved.
    if (std::optional<Cursor> c = cursor_at(Handler::new_attached(container, doc), saved.pos)) {
      saved.cursor = std::move(*c);
    }
  }
};

UndoManager::UndoManager(KelpDocImpl doc) : shared_(std::make_shared<Shared>()), doc_(std::move(doc)) {
  // Both values are set before subscribing, so the first event finds a baseline. Ops already in
  // the log are not undoable: if this peer's counters run from 0 to 19, recording starts at 20.
  shared_->peer.store(doc_.peer_id());
  shared_->inner.latest_counter = counter_end(doc_, shared_->peer.load());
  // The callbacks hold a weak pointer so that a subscription does not keep the state alive; once
  // the manager is gone, lock() yields null and the event is ignored.
  std::weak_ptr<Shared> weak = shared_;
  event_subscription_ =
      doc_.subscribe_all(std::make_shared<std::function<void(const ObserverEvent&)>>([weak](const ObserverEvent& e) {
        if (std::shared_ptr<Shared> s = weak.lock(); s && e.doc_event) s->on_doc_event(*e.doc_event);
      }));
  peer_change_subscription_ = doc_.subscribe_peer_id_change([weak](const ID& next) {
    if (std::shared_ptr<Shared> s = weak.lock()) return s->on_peer_id_change(next);
    return false;
  });
}

UndoManager::~UndoManager() = default;

Result<void> UndoManager::record_new_checkpoint() {
  checkpoint();
  return {};
}

Counter UndoManager::checkpoint() {
  // An untouched transaction's commit would make nothing to record.
  if (!doc_.hold_untouched_txn()) doc_.commit();
  Counter latest = counter_end(doc_, shared_->peer.load());
  // Taken after the commit, whose event handler locks mu as well. If that handler has recorded the
  // range already, the call below finds equal counters and does nothing.
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.record_checkpoint(latest, nullptr);
  return latest;
}

Result<bool> UndoManager::undo() { return perform(UndoOrRedo::Undo); }
Result<bool> UndoManager::redo() { return perform(UndoOrRedo::Redo); }

// Suppose item {10, 14} is undone while the log ends at 20. If reverting it writes ops up to 23,
// the redo stack gets {20, 23}, and redoing means reverting that range in turn. Items whose
// reversal writes nothing are skipped, so one call may consume several; false means the stack ran
// out.
Result<bool> UndoManager::perform(UndoOrRedo kind) {
  Shared& s = *shared_;
  const UndoOrRedo other = kind == UndoOrRedo::Undo ? UndoOrRedo::Redo : UndoOrRedo::Undo;
  // Pending edits become an item of their own before the pop, and `start` marks where the step's
  // ops will begin. If there were such edits, this also empties the redo stack, so a redo then
  // finds nothing.
  const Counter start = checkpoint();
  const PeerID peer = s.peer.load();
  std::optional<std::pair<StackItem, SharedDiffBatch>> popped;
  {
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.inner.processing_undo = true;
    popped = s.inner.stack(kind).pop();
  }
  // The returns below go through this, errors included; a flag left set would make on_doc_event
  // ignore later local edits.
  auto done = [&](Result<bool> r) {
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.inner.processing_undo = false;
    return r;
  };
  while (popped) {
    StackItem& item = popped->first;
    DiffBatch remote;
    {
      std::lock_guard<std::mutex> g(popped->second->mu);
      // A copy is needed because a popped item's batch is normally still the newest segment's, and
      // rebase_older may rewrite it during the step.
      remote = popped->second->value;
    }
    // What is still collected for older items is re-expressed for a
    // document in which this item is reverted.
    std::function<void(const DiffBatch&)> rebase_older;
    bool collected = false;
    {
      std::lock_guard<std::recursive_mutex> g(s.mu);
      // Also true when the stack has no older items, in which case rebase_older stays an empty
      // function.
      collected = !s.inner.stack(kind).last_batch_is_empty();
    }
    if (collected) {
      rebase_older = [&](const DiffBatch& inverse) {
        std::lock_guard<std::recursive_mutex> g(s.mu);
        s.inner.stack(kind).transform_last_batch(inverse);
      };
    }
    {
      std::unique_lock<std::mutex> remap_lock(s.remap_mu);
      // Nobody but this manager, which ignores it, would get the step's event.
      const bool unwatched = doc_.event_subscriber_count() == std::optional<size_t>(1);
      Result<CommitOnRelease> step =
          doc_.apply_undo_span(IdSpan(peer, item.span), s.remap, std::move(remote), rebase_older, unwatched);
      // Unlocked here because the cursor step below locks remap_mu again, and this mutex is not
      // recursive.
      remap_lock.unlock();
      if (!step.ok()) return done(std::move(step).error());
      std::move(step).value().release();
    }
    std::optional<std::vector<CursorWithPos>> previous;
    // Held until the new item is pushed and latest_counter is moved, so no checkpoint can record
    // the step's ops in between.
    std::unique_lock<std::recursive_mutex> g(s.mu);
    if (s.inner.on_pop) {
      {
        std::lock_guard<std::mutex> batch_lock(popped->second->mu);
        std::lock_guard<std::mutex> remap_lock(s.remap_mu);
        // Done before on_pop runs, so the callback receives cursors that fit the current document.
        for (CursorWithPos& c : item.meta.cursors) s.transform_cursor(c, popped->second->value, doc_);
      }
      (*s.inner.on_pop)(kind, item.span, item.meta);
      previous = std::move(s.inner.last_popped_cursors);
      s.inner.last_popped_cursors = item.meta.cursors;
    }
    const Counter end = counter_end(doc_, peer);
    // Equal ends mean that the step wrote no ops. `start` then still holds for the next item.
    if (end != start) {
      CounterRange span{start, end};
      UndoItemMeta meta = s.inner.on_push ? (*s.inner.on_push)(other, span, nullptr) : UndoItemMeta();
      // The new item takes the cursors of the item popped before this one. After undoing edit 3
      // and then edit 2, the redo item for edit 2 carries edit 3's cursors, since redoing it
      // returns to the state in which they stood. On the first pop there are none, and those from
      // on_push stay.
      if (previous) meta.cursors = std::move(*previous);
      s.inner.stack(other).push(span, std::move(meta), false, nullptr);
      // Marks the step's ops as accounted for; otherwise the next checkpoint would record them as
      // a new edit.
      s.inner.latest_counter = end;
      g.unlock();
      return done(true);
    }
    // Its effect was already gone: on to the next item.
    popped = s.inner.stack(kind).pop();
  }
  return done(false);
}

void UndoManager::set_max_undo_steps(uint64_t n) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  // Nothing is trimmed here: the limit is applied when record_checkpoint next pushes or merges a
  // range.
  shared_->inner.max_stack_size = n;
}

void UndoManager::set_merge_interval(int64_t ms) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.merge_interval = ms;
}

void UndoManager::add_exclude_origin_prefix(std::string_view prefix) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  // Tested against the origins of later local events; ranges already recorded stay on the stack.
  shared_->inner.exclude_origin_prefixes.emplace_back(prefix);
}

void UndoManager::set_on_push(std::optional<UndoOnPush> callback) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.on_push = std::move(callback);
}

void UndoManager::set_on_pop(std::optional<UndoOnPop> callback) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  // Without this callback, perform neither rebases saved cursors nor carries them over to the
  // opposite stack.
  shared_->inner.on_pop = std::move(callback);
}

Result<void> UndoManager::group_start() {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  UndoManagerInner& in = shared_->inner;
  if (in.group) return KelpError::UndoGroupAlreadyStarted();
  // The start counter lets record_checkpoint tell the group's first range from later ones. After a
  // checkout it is unknown, so the end of the op log stands in.
  in.group = UndoGroup{in.latest_counter.value_or(counter_end(doc_, shared_->peer.load())), {}};
  return {};
}

void UndoManager::group_end() {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.group.reset();
}

// latest_counter is kept, so the next commit is still undoable, unlike the first one after a
// checkout.
void UndoManager::clear() {
  {
    std::lock_guard<std::recursive_mutex> g(shared_->mu);
    shared_->inner.undo_stack.clear();
  }
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.redo_stack.clear();
}

// Counts recorded items; edits not yet committed do not show until a commit or checkpoint records
// them.
bool UndoManager::can_undo() const { return undo_count() != 0; }
bool UndoManager::can_redo() const { return redo_count() != 0; }

uint64_t UndoManager::undo_count() const {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  return shared_->inner.undo_stack.size();
}

uint64_t UndoManager::redo_count() const {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  return shared_->inner.redo_stack.size();
}

std::optional<UndoItemMeta> UndoManager::top_undo_meta() const {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  return shared_->inner.undo_stack.top_meta();
}

std::optional<UndoItemMeta> UndoManager::top_redo_meta() const {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  return shared_->inner.redo_stack.top_meta();
}

std::optional<KelpValue> UndoManager::top_undo_value() const {
  // A copy made under the lock, so its value can be read after the lock is released.
  std::optional<UndoItemMeta> m = top_undo_meta();
  if (!m) return std::nullopt;
  return m->value;
}

std::optional<KelpValue> UndoManager::top_redo_value() const {
  std::optional<UndoItemMeta> m = top_redo_meta();
  if (!m) return std::nullopt;
  return m->value;
}

void UndoManager::set_top_undo_meta(UndoItemMeta meta) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.undo_stack.set_top_meta(std::move(meta));
}

void UndoManager::set_top_redo_meta(UndoItemMeta meta) {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  shared_->inner.redo_stack.set_top_meta(std::move(meta));
}

PeerID UndoManager::peer() const { return shared_->peer.load(); }

// Takes mu before remap_mu, the order on_doc_event uses for imports. The two callbacks and the
// last popped cursors are left out of the text.
std::string UndoManager::debug_string() const {
  std::lock_guard<std::recursive_mutex> g(shared_->mu);
  const UndoManagerInner& in = shared_->inner;
  std::string out = "UndoManager { peer: " + std::to_string(shared_->peer.load()) + ", container_remap: {";
  {
    std::lock_guard<std::mutex> r(shared_->remap_mu);
    bool first = true;
    for (const auto& [from, to] : shared_->remap) {
      out += (first ? "" : ", ") + from.debug_string() + ": " + to.debug_string();
      first = false;
    }
  }
  out += "}, inner: UndoManagerInner { latest_counter: ";
  out += in.latest_counter ? "Some(" + std::to_string(*in.latest_counter) + ")" : "None";
  out += ", undo_stack: " + stack_debug(in.undo_stack) + ", redo_stack: " + stack_debug(in.redo_stack);
  out += ", processing_undo: " + std::string(in.processing_undo ? "true" : "false");
  out += ", last_undo_time: " + std::to_string(in.last_undo_time);
  out += ", merge_interval: " + std::to_string(in.merge_interval);
  out += ", max_stack_size: " + std::to_string(in.max_stack_size);
  out += ", exclude_origin_prefixes: [";
  for (size_t i = 0; i < in.exclude_origin_prefixes.size(); ++i) {
    out += (i ? ", \"" : "\"") + in.exclude_origin_prefixes[i] + "\"";
  }
  out += "], group: ";
  if (in.group) {
    out += "Some(UndoGroup { start_counter: " + std::to_string(in.group->start_counter) + ", affected_cids: {";
    bool first = true;
    for (const ContainerID& id : in.group->affected_cids) {
      out += (first ? "" : ", ") + id.debug_string();
      first = false;
    }
    out += "} })";
  } else {
    out += "None";
  }
  return out + " } }";
}

}  // namespace kelp
