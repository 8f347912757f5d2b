/*
 * Forwards the public document calls to the KelpDocImpl that each KelpDoc owns, translating
 * wherever public and internal types differ. On the way out, handlers become container wrappers,
 * summaries and analysis results are copied into public structs, and JSON schemas become text; on
 * the way in, paths, commit options and diff batches take their internal form. Event, first-commit
 * and pre-commit callbacks are wrapped so that they receive public payloads. Errors from the
 * engine are returned to the caller as they come.
 */
#include "kelp/api/kelp_doc.h"

#include <utility>

#include "kelp/api/kelp_container.h"
#include "kelp/api/kelp_event.h"
#include "kelp/api/kelp_list.h"
#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_movable_list.h"
#include "kelp/api/kelp_text.h"
#include "kelp/internal/change/commit_message.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/event/diff_batch.h"
#include "kelp/internal/event/index.h"
#include "kelp/internal/handler/handler.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"
#include "kelp/internal/handler/movable_list_handler.h"
#include "kelp/internal/handler/text_handler.h"
#include "kelp/internal/json_schema/json_schema.h"

namespace kelp {
namespace {

// Gives get_change, walk_change_ancestors and the pre-commit hook one public form of a change. The
// result owns its fields, so a caller may keep it after the internal summary is gone.
KelpChangeSummary public_summary(const ChangeSummary& c) {
  KelpChangeSummary out;
  out.id = c.id;
  out.lamport = c.lamport;
  out.timestamp = c.timestamp;
  // Copied only when present, so a change without a message stays distinct from one whose message
  // is empty.
  if (c.message) out.message = *c.message;
  out.deps = c.deps;
  out.len = c.len;
  return out;
}

// Passes a failed lookup on as none; otherwise the value or handler is moved into its public form.
// Both path lookups end here.
std::optional<KelpValueOrContainer> public_value(std::optional<ValueOrHandler> v) {
  if (!v) return std::nullopt;
  return KelpValueOrContainer::from_value_or_handler(std::move(*v));
}

// Event callbacks live in the document's observer, so they hold the
// document weakly: a strong hold would keep it alive for good.
kelp::EventCallback public_event_callback(const KelpDocImpl& doc, KelpDoc::EventCallback callback) {
  std::weak_ptr<DocInner> weak = doc.inner();
  return std::make_shared<std::function<void(const ObserverEvent&)>>(
      [weak, callback = std::move(callback)](const ObserverEvent& e) {
        // The lock takes a strong hold for this one event, and the document handle given to the
        // DiffEvent is built from it. When the document is already gone the event is dropped and
        // the user's callback does not run.
        std::shared_ptr<DocInner> inner = weak.lock();
        if (!inner) return;
        callback(DiffEvent::from_internal(e, KelpDocImpl(std::move(inner))));
      });
}

}  // namespace

// Takes over an impl by moving it to the heap; the factories and forks below all build their
// result through this constructor.
KelpDoc::KelpDoc(KelpDocImpl impl) : impl_(std::make_unique<KelpDocImpl>(std::move(impl))) {}

// Copies the KelpDocImpl into an allocation of its own, since a unique_ptr cannot be shared. What
// the two handles have in common below that is decided by KelpDocImpl's copy constructor; fork is
// the separate call for a forked document.
KelpDoc::KelpDoc(const KelpDoc& other) : impl_(std::make_unique<KelpDocImpl>(*other.impl_)) {}

KelpDoc& KelpDoc::operator=(const KelpDoc& other) {
  // The new impl is complete before the old one is released, so an exception while copying leaves
  // this handle as it was. The test spares self-assignment a needless copy.
  if (this != &other) impl_ = std::make_unique<KelpDocImpl>(*other.impl_);
  return *this;
}

// Defaulted here, where KelpDocImpl is a complete type, because unique_ptr needs that to destroy
// it. After a move the source's impl_ is null, and the members below dereference impl_ without a
// test, so a moved-from KelpDoc may only be assigned to or destroyed.
KelpDoc::KelpDoc(KelpDoc&&) noexcept = default;
KelpDoc& KelpDoc::operator=(KelpDoc&&) noexcept = default;
KelpDoc::~KelpDoc() = default;

KelpDoc KelpDoc::new_public() { return KelpDoc(KelpDocImpl::new_public()); }

// A KelpDoc is made only once the load has succeeded; on failure the macro returns the engine's
// error and no document exists.
Result<KelpDoc> KelpDoc::from_snapshot_public(std::span<const uint8_t> bytes) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl doc, KelpDocImpl::from_snapshot_public(bytes));
  return KelpDoc(std::move(doc));
}

// Unlike the span overload, this one takes the blob by value and moves it into the engine.
Result<KelpDoc> KelpDoc::from_snapshot_public(Bytes blob) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl doc, KelpDocImpl::from_snapshot_public(std::move(blob)));
  return KelpDoc(std::move(doc));
}

bool KelpDoc::same_doc(const KelpDoc& other) const { return impl_->same_doc(*other.impl_); }

PeerID KelpDoc::peer_id() const { return impl_->peer_id(); }

Result<void> KelpDoc::set_peer_id(PeerID peer) { return impl_->set_peer_id(peer); }

void KelpDoc::renew_peer_id() { impl_->renew_peer_id(); }

VersionVector KelpDoc::oplog_vv() const { return impl_->oplog_vv(); }

Frontiers KelpDoc::oplog_frontiers() const { return impl_->oplog_frontiers(); }

Frontiers KelpDoc::state_frontiers() const { return impl_->state_frontiers(); }

ImVersionVector KelpDoc::shallow_since_vv() const { return impl_->shallow_since_vv(); }

Frontiers KelpDoc::shallow_since_frontiers() const { return impl_->shallow_since_frontiers(); }

bool KelpDoc::is_shallow() const { return impl_->is_shallow(); }

int64_t KelpDoc::state_timestamp() const { return impl_->state_timestamp(); }

size_t KelpDoc::len_changes() const { return impl_->len_changes(); }

size_t KelpDoc::pending_change_count() const { return impl_->pending_change_count(); }

CounterSpanMap KelpDoc::pending_change_spans() const { return impl_->pending_change_spans(); }

bool KelpDoc::has_container(const ContainerID& id) const { return impl_->has_container(id); }

KelpMap KelpDoc::get_map(std::string_view root_name) const { return KelpMap(impl_->get_map(root_name)); }

KelpList KelpDoc::get_list(std::string_view root_name) const { return KelpList(impl_->get_list(root_name)); }

KelpTree KelpDoc::get_tree(std::string_view root_name) const { return KelpTree(impl_->get_tree(root_name)); }
KelpMovableList KelpDoc::get_movable_list(std::string_view root_name) const {
  return KelpMovableList(impl_->get_movable_list(root_name));
}

KelpText KelpDoc::get_text(std::string_view root_name) const { return KelpText(impl_->get_text(root_name)); }

KelpText KelpDoc::get_text(const ContainerID& id) const { return KelpText(impl_->get_text(id)); }

KelpList KelpDoc::get_list(const ContainerID& id) const { return KelpList(impl_->get_list(id)); }

Result<CursorQueryResult, CursorPositionError> KelpDoc::query_cursor_pos(const Cursor& cursor) const {
  return impl_->query_cursor_pos(cursor);
}

void KelpDoc::set_default_text_style(std::optional<StyleConfig> style) { impl_->set_default_text_style(style); }

// Uses the engine's try_ form, so a failed read reaches the caller as an error in the Result.
Result<KelpValue> KelpDoc::get_deep_value() const { return impl_->try_get_deep_value(); }

Result<void> KelpDoc::scan_container_values(ContainerValueVisitor& visitor) const {
  return impl_->scan_container_values(visitor);
}

Result<KelpValue> KelpDoc::get_deep_value_with_id() const { return impl_->get_deep_value_with_id(); }

// Keeps the order and the ids of the engine's steps and converts only the index of each. None and
// an empty path are different answers: none comes straight from the engine, while an empty path
// would come back as an empty vector.
std::optional<KelpContainerPath> KelpDoc::get_path_to_container(const ContainerID& id) const {
  std::optional<ContainerPath> path = impl_->get_path_to_container(id);
  if (!path) return std::nullopt;
  KelpContainerPath out;
  out.reserve(path->size());
  for (const auto& [cid, index] : *path) out.emplace_back(cid, KelpIndex::from_internal(index));
  return out;
}

// The index conversion of get_path_to_container in reverse: every public index becomes an internal
// one, in the same order, before the lookup. An empty path is not treated apart here; it reaches
// the engine as an empty list of steps.
std::optional<KelpValueOrContainer> KelpDoc::value_at_path(const std::vector<KelpIndex>& path) const {
  std::vector<Index> steps;
  steps.reserve(path.size());
  for (const KelpIndex& i : path) steps.push_back(i.to_internal());
  return public_value(impl_->value_at_path(steps));
}

std::optional<KelpValueOrContainer> KelpDoc::value_at_text_path(std::string_view path) const {
  return public_value(impl_->value_at_text_path(path));
}

void KelpDoc::delete_root_container(const ContainerID& id) { impl_->delete_root_container(id); }

void KelpDoc::set_hide_empty_root_containers(bool hide) { impl_->set_hide_empty_root_containers(hide); }

std::optional<KelpChangeSummary> KelpDoc::get_change(ID id) const {
  std::optional<ChangeSummary> c = impl_->get_change(id);
  if (!c) return std::nullopt;
  return public_summary(*c);
}

Result<Frontiers, ID> KelpDoc::shrink_frontiers(const Frontiers& frontiers) const {
  return impl_->shrink_frontiers(frontiers);
}

// Turns the internal analysis into a plain struct. The three totals are methods on the internal
// side, so they are evaluated now and stored; the result does not follow later edits of the
// document.
Result<KelpDocAnalysis> KelpDoc::analyze() {
  KELP_ASSIGN_OR_RETURN(DocAnalysis a, impl_->analyze());
  KelpDocAnalysis out;
  out.containers.reserve(a.containers.size());
  for (const auto& [id, info] : a.containers) {
    // The braces fill KelpContainerAnalysisInfo by position, so this order must match the order in
    // which its fields are declared. Numeric fields exchanged there could still compile and would
    // swap their values.
    out.containers.emplace(
        id, KelpContainerAnalysisInfo{info.size, info.depth, info.ops_num, info.last_edit_time, info.dropped});
  }
  out.dropped_count = a.dropped_count();
  out.tiny_container_count = a.tiny_container_count();
  out.large_container_count = a.large_container_count();
  return out;
}

void KelpDoc::commit() { impl_->commit(); }

void KelpDoc::commit_then_renew() { impl_->commit_then_renew(); }

void KelpDoc::set_next_commit_origin(std::string_view origin) { impl_->set_next_commit_origin(origin); }

void KelpDoc::set_next_commit_message(std::string_view message) { impl_->set_next_commit_message(message); }

void KelpDoc::set_next_commit_timestamp(int64_t timestamp) { impl_->set_next_commit_timestamp(timestamp); }

// Builds a full CommitOptions and hands it over in one call. Given only a timestamp of 1700000000,
// o carries that timestamp, while origin and commit_msg keep what a default CommitOptions holds.
void KelpDoc::set_next_commit_options(const KelpCommitOptions& options) {
  CommitOptions o;
  if (options.origin) o.origin = InternalString(*options.origin);
  // Both sides are optionals, so absence carries over by plain assignment; the other two fields
  // need a conversion and therefore a test first.
  o.timestamp = options.timestamp;
  if (options.commit_msg) o.commit_msg = make_commit_message(*options.commit_msg);
  impl_->set_next_commit_options(o);
}

void KelpDoc::clear_next_commit_options() { impl_->clear_next_commit_options(); }

uint32_t KelpDoc::get_pending_txn_len() { return impl_->get_pending_txn_len(); }

Result<ImportStatus> KelpDoc::import(std::span<const uint8_t> bytes) { return impl_->import(bytes); }

// Works in two steps: the engine collects the changes into a schema, then the schema is written as
// text. An error in the first step returns before any text is made.
Result<std::string> KelpDoc::changes_to_json(const VersionVector& start, const VersionVector& end,
                                             bool peer_compression) {
  KELP_ASSIGN_OR_RETURN(JsonSchema schema, impl_->changes_to_json(start, end, peer_compression));
  return schema.to_json_text();
}

// Writes the bare list of changes as text, where changes_to_json writes a whole JsonSchema.
Result<std::string> KelpDoc::span_to_json(const IdSpan& span) const {
  KELP_ASSIGN_OR_RETURN(std::vector<JsonChange> changes, impl_->span_to_json(span));
  return json_changes_to_text(changes);
}

// None means that the engine gave no schema for the pending ops; it is not reported as an error or
// as empty text.
std::optional<std::string> KelpDoc::pending_ops_as_json() {
  std::optional<JsonSchema> schema = impl_->pending_ops_as_json();
  if (!schema) return std::nullopt;
  return schema->to_json_text();
}

Result<ImportStatus> KelpDoc::import_json_updates(std::string_view json) { return impl_->import_json_updates(json); }

Result<void, AncestorWalkError> KelpDoc::walk_change_ancestors(std::span<const ID> ids,
                                                               const AncestorVisitor& visitor) {
  // The adapter refers to the caller's visitor instead of owning it, so it is valid only while
  // this call runs. The visitor's result is returned to the engine unchanged.
  return impl_->walk_change_ancestors(ids, [&](ChangeSummary s) { return visitor(public_summary(s)); });
}

Result<std::unordered_set<ContainerID>> KelpDoc::containers_changed_in_span(ID id, int64_t len) {
  return impl_->containers_changed_in_span(id, len);
}

Result<ImportStatus> KelpDoc::import_batch(std::span<const std::vector<uint8_t>> blobs) {
  return impl_->import_batch(blobs);
}

// Each blob's outcome is a Result of its own in the vector, so the call as a whole has no error to
// return.
std::vector<Result<ImportStatus>> KelpDoc::import_each(const NextBlob& next) { return impl_->import_each(next); }

Result<ImportStatus> KelpDoc::import_from_doc(const KelpDoc& other) { return impl_->import_from_doc(*other.impl_); }

Result<std::vector<uint8_t>, KelpEncodeError> KelpDoc::export_public(const ExportMode& mode) {
  return impl_->export_public(mode);
}

Result<void> KelpDoc::checkout(const Frontiers& target) { return impl_->checkout(target); }

Result<void> KelpDoc::checkout_to_latest() { return impl_->checkout_to_latest(); }

bool KelpDoc::is_detached() const { return impl_->is_detached(); }

bool KelpDoc::can_edit() const { return impl_->can_edit(); }

void KelpDoc::set_detached_editing(bool enable) { impl_->set_detached_editing(enable); }

bool KelpDoc::is_detached_editing_enabled() const { return impl_->is_detached_editing_enabled(); }

Result<EventDiffBatch> KelpDoc::diff(const Frontiers& from, const Frontiers& to) {
  KELP_ASSIGN_OR_RETURN(DiffBatch batch, impl_->diff(from, to));
  // The internal batch is moved, not copied, into its public form, which is also given the
  // document it came from.
  return EventDiffBatch::from_internal(std::move(batch), *impl_);
}

Result<void> KelpDoc::revert_to(const Frontiers& target) { return impl_->revert_to(target); }

// Takes the batch by value because into_internal consumes it; a caller who needs it again passes a
// copy.
Result<void> KelpDoc::apply_diff(EventDiffBatch batch) {
  // Starts empty for each call and is dropped on return, so nothing the engine records in it
  // reaches the caller or a later apply_diff.
  ContainerRemap remap;
  return impl_->apply_diff(std::move(batch).into_internal(), remap, false);
}

// The engine produces another document here, which can fail with an encode error; copying a
// KelpDoc only copies the handle and has no error to return.
Result<KelpDoc, KelpEncodeError> KelpDoc::fork() {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl copy, impl_->fork());
  return KelpDoc(std::move(copy));
}

Result<KelpDoc, KelpEncodeError> KelpDoc::fork_at(const Frontiers& version) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl copy, impl_->fork_at(version));
  return KelpDoc(std::move(copy));
}

Result<KelpDoc, KelpEncodeError> KelpDoc::fork_at_public(const Frontiers& version) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl copy, impl_->fork_at_public(version));
  return KelpDoc(std::move(copy));
}

// Goes through public_event_callback, as subscribe_root does, so both kinds of subscriber receive
// a DiffEvent and neither keeps the document alive by its callback. The two differ only in the
// engine call: one container's id, or all.
KelpSubscription KelpDoc::subscribe(const ContainerID& id, EventCallback callback) {
  return KelpSubscription(impl_->subscribe(id, public_event_callback(*impl_, std::move(callback))));
}

KelpSubscription KelpDoc::subscribe_root(EventCallback callback) {
  return KelpSubscription(impl_->subscribe_all(public_event_callback(*impl_, std::move(callback))));
}

KelpSubscription KelpDoc::subscribe_local_update(LocalUpdateCallback callback) {
  // No adapter is needed, since the engine takes this callback type as it is; the same holds for
  // peer id changes below.
  return KelpSubscription(impl_->subscribe_local_update(std::move(callback)));
}

KelpSubscription KelpDoc::subscribe_peer_id_change(PeerIdCallback callback) {
  return KelpSubscription(impl_->subscribe_peer_id_change(std::move(callback)));
}

KelpSubscription KelpDoc::subscribe_first_commit_from_peer(FirstCommitCallback callback) {
  // The callback is moved into the lambda because it is called long after this function has
  // returned; a reference to the parameter would dangle. Only the peer is carried over into the
  // public notice.
  return KelpSubscription(impl_->subscribe_first_commit_from_peer(
      [callback = std::move(callback)](const NewPeerNotice& n) { return callback(KelpNewPeerNotice{n.peer}); }));
}

KelpSubscription KelpDoc::subscribe_pre_commit(PreCommitCallback callback) {
  // Runs with a new public payload at every call. The summary in it is a copy, so changing it does
  // not alter the commit; the modifier is the part built from the engine's own p.modifier. As
  // above, the lambda owns the callback and passes its result back.
  return KelpSubscription(impl_->subscribe_pre_commit([callback = std::move(callback)](const PreCommitPayload& p) {
    return callback(KelpPreCommitPayload{public_summary(p.change_meta), p.origin, KelpChangeModifier(p.modifier)});
  }));
}

void KelpDoc::check_state_diff_calc_consistency_slow() { impl_->check_state_diff_calc_consistency_slow(); }

bool KelpDoc::has_history_cache() const { return impl_->has_history_cache(); }

void KelpDoc::free_history_cache() { impl_->free_history_cache(); }

void KelpDoc::free_diff_calculator() { impl_->free_diff_calculator(); }

std::string KelpDoc::debug_string() const { return impl_->debug_string(); }

}  // namespace kelp
