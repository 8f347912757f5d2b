#include "kelp/api/kelp_doc.h"

#include <utility>

#include "kelp/api/kelp_list.h"
#include "kelp/api/kelp_map.h"
#include "kelp/internal/doc/kelp_doc.h"
#include "kelp/internal/handler/list_handler.h"
#include "kelp/internal/handler/map_handler.h"

namespace kelp {

KelpDoc::KelpDoc(KelpDocImpl impl) : impl_(std::make_unique<KelpDocImpl>(std::move(impl))) {}

KelpDoc::KelpDoc(const KelpDoc& other) : impl_(std::make_unique<KelpDocImpl>(*other.impl_)) {}

KelpDoc& KelpDoc::operator=(const KelpDoc& other) {
  if (this != &other) impl_ = std::make_unique<KelpDocImpl>(*other.impl_);
  return *this;
}

KelpDoc::KelpDoc(KelpDoc&&) noexcept = default;
KelpDoc& KelpDoc::operator=(KelpDoc&&) noexcept = default;
KelpDoc::~KelpDoc() = default;

KelpDoc KelpDoc::new_public() { return KelpDoc(KelpDocImpl::new_public()); }

Result<KelpDoc> KelpDoc::from_snapshot_public(std::span<const uint8_t> bytes) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl doc, KelpDocImpl::from_snapshot_public(bytes));
  return KelpDoc(std::move(doc));
}

Result<KelpDoc> KelpDoc::from_snapshot_public(Bytes blob) {
  KELP_ASSIGN_OR_RETURN(KelpDocImpl doc, KelpDocImpl::from_snapshot_public(std::move(blob)));
  return KelpDoc(std::move(doc));
}

bool KelpDoc::same_doc(const KelpDoc& other) const { return impl_->same_doc(*other.impl_); }

PeerID KelpDoc::peer_id() const { return impl_->peer_id(); }

Result<void> KelpDoc::set_peer_id(PeerID peer) { return impl_->set_peer_id(peer); }

VersionVector KelpDoc::oplog_vv() const { return impl_->oplog_vv(); }

Frontiers KelpDoc::oplog_frontiers() const { return impl_->oplog_frontiers(); }

Frontiers KelpDoc::state_frontiers() const { return impl_->state_frontiers(); }

size_t KelpDoc::len_changes() const { return impl_->len_changes(); }

size_t KelpDoc::pending_change_count() const { return impl_->pending_change_count(); }

CounterSpanMap KelpDoc::pending_change_spans() const { return impl_->pending_change_spans(); }

bool KelpDoc::has_container(const ContainerID& id) const { return impl_->has_container(id); }

KelpMap KelpDoc::get_map(std::string_view root_name) const { return KelpMap(impl_->get_map(root_name)); }

KelpList KelpDoc::get_list(std::string_view root_name) const { return KelpList(impl_->get_list(root_name)); }

KelpValue KelpDoc::get_deep_value() const { return impl_->get_deep_value(); }

Result<KelpValue> KelpDoc::try_get_deep_value() const { return impl_->try_get_deep_value(); }

Result<void> KelpDoc::scan_container_values(ContainerValueVisitor& visitor) const {
  return impl_->scan_container_values(visitor);
}

void KelpDoc::commit() { impl_->commit(); }

void KelpDoc::commit_then_renew() { impl_->commit_then_renew(); }

Result<ImportStatus> KelpDoc::import(std::span<const uint8_t> bytes) { return impl_->import(bytes); }

Result<ImportStatus> KelpDoc::import_batch(std::span<const std::vector<uint8_t>> blobs) {
  return impl_->import_batch(blobs);
}

std::vector<Result<ImportStatus>> KelpDoc::import_each(const NextBlob& next) { return impl_->import_each(next); }

Result<std::vector<uint8_t>, KelpEncodeError> KelpDoc::export_public(const ExportMode& mode) {
  return impl_->export_public(mode);
}

std::string KelpDoc::debug_string() const { return impl_->debug_string(); }

}  // namespace kelp
