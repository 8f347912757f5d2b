/*
 * Drives the engine's UndoManager through public types. Plain calls go straight to it, while item
 * metas are copied field by field between the public and the internal struct in both directions.
 * Program callbacks are wrapped in lambdas that translate the arguments on the way in and, for a
 * push, the returned meta on the way out, so the engine never sees a public type.
 */
#include "kelp/api/kelp_undo.h"

#include <utility>

#include "kelp/api/kelp_event.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/undo/undo_manager.h"

namespace kelp {

namespace {

KelpUndoOrRedo public_kind(UndoOrRedo k) { return k == UndoOrRedo::Undo ? KelpUndoOrRedo::Undo : KelpUndoOrRedo::Redo; }

KelpUndoItemMeta public_meta(const UndoItemMeta& m) {
  KelpUndoItemMeta out{m.value, {}};
  out.cursors.reserve(m.cursors.size());
  for (const CursorWithPos& c : m.cursors) out.cursors.push_back(KelpCursorWithPos{c.cursor, c.pos});
  return out;
}

// Counterpart of public_meta for what a push callback returns. Cursor order is kept both ways, so
// a program gets its cursors back in the order it added them.
UndoItemMeta internal_meta(const KelpUndoItemMeta& m) {
  UndoItemMeta out{m.value, {}};
  out.cursors.reserve(m.cursors.size());
  for (const KelpCursorWithPos& c : m.cursors) out.cursors.push_back(CursorWithPos{c.cursor, c.pos});
  return out;
}

std::optional<KelpUndoItemMeta> public_meta(const std::optional<UndoItemMeta>& m) {
  if (!m) return std::nullopt;
  return public_meta(*m);
}

}  // namespace

// doc_ is a handle on the same document that inner_ works on; set_on_push needs it later to build
// events. The limit of 100 is set before the caller can reach the manager.
KelpUndoManager::KelpUndoManager(const KelpDoc& doc) : doc_(doc), inner_(std::make_unique<UndoManager>(doc.impl())) {
  inner_->set_max_undo_steps(100);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// UndoManager type, which the header only declares.
KelpUndoManager::~KelpUndoManager() = default;

Result<bool> KelpUndoManager::undo() { return inner_->undo(); }
Result<bool> KelpUndoManager::redo() { return inner_->redo(); }
Result<void> KelpUndoManager::record_new_checkpoint() { return inner_->record_new_checkpoint(); }
bool KelpUndoManager::can_undo() const { return inner_->can_undo(); }
bool KelpUndoManager::can_redo() const { return inner_->can_redo(); }
uint64_t KelpUndoManager::undo_count() const { return inner_->undo_count(); }
uint64_t KelpUndoManager::redo_count() const { return inner_->redo_count(); }
std::optional<KelpUndoItemMeta> KelpUndoManager::top_undo_meta() const { return public_meta(inner_->top_undo_meta()); }
std::optional<KelpUndoItemMeta> KelpUndoManager::top_redo_meta() const { return public_meta(inner_->top_redo_meta()); }
std::optional<KelpValue> KelpUndoManager::top_undo_value() const { return inner_->top_undo_value(); }
std::optional<KelpValue> KelpUndoManager::top_redo_value() const { return inner_->top_redo_value(); }
void KelpUndoManager::set_max_undo_steps(uint64_t n) { inner_->set_max_undo_steps(n); }
void KelpUndoManager::set_merge_interval(int64_t ms) { inner_->set_merge_interval(ms); }
void KelpUndoManager::add_exclude_origin_prefix(std::string_view prefix) { inner_->add_exclude_origin_prefix(prefix); }
Result<void> KelpUndoManager::group_start() { return inner_->group_start(); }
void KelpUndoManager::group_end() { inner_->group_end(); }
void KelpUndoManager::clear() { inner_->clear(); }
PeerID KelpUndoManager::peer() const { return inner_->peer(); }

// Replaces the callback; nullopt removes it. The lambda owns the moved callback and its own
// document handle, so it does not refer back to this object.
void KelpUndoManager::set_on_push(std::optional<OnPush> callback) {
  if (!callback) {
    inner_->set_on_push(std::nullopt);
    return;
  }
  // The commit's event in its public form, children as handles on the
  // document.
  KelpDocImpl doc = doc_.impl();
  inner_->set_on_push(
      UndoOnPush([cb = std::move(*callback), doc](UndoOrRedo kind, CounterRange span, const DocEvent* event) {
        // An item not made from a commit has no event, and the callback must be ready for the null
        // pointer.
        if (!event) return internal_meta(cb(public_kind(kind), span, nullptr));
        // The public event is a local of this call, so the pointer given to the callback is dead
        // once it returns; a program that needs the event later must copy what it wants.
        DiffEvent e = DiffEvent::from_doc_event(*event, doc);
        return internal_meta(cb(public_kind(kind), span, &e));
      }));
}

// Works like set_on_push but needs no document, since a pop carries no event. The meta the
// callback gets is a temporary copy, so changing the engine's item through it is not possible.
void KelpUndoManager::set_on_pop(std::optional<OnPop> callback) {
  if (!callback) {
    inner_->set_on_pop(std::nullopt);
    return;
  }
  inner_->set_on_pop(UndoOnPop([cb = std::move(*callback)](UndoOrRedo kind, CounterRange span, const UndoItemMeta& m) {
    cb(public_kind(kind), span, public_meta(m));
  }));
}

}  // namespace kelp
