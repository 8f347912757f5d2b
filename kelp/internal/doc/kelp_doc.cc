#include "kelp/internal/doc/kelp_doc.h"

#include "kelp/common/debug.h"

namespace kelp {

namespace {
[[noreturn]] void not_yet() { fatal("KelpDoc: not yet"); }
}  // namespace

DocInner::DocInner()
    : config(),
      lock_group(LockGroup::make()),
      peer(std::make_shared<std::atomic<PeerID>>(DefaultRandom::next_u64())),
      oplog(lock_group, LockKind::OpLog, nullptr),
      state(lock_group, LockKind::DocState, nullptr),
      observer(std::make_shared<Observer>(arena)),
      diff_calculator(lock_group, LockKind::DiffCalculator, std::make_unique<DiffCalculator>(true)),
      txn(lock_group, LockKind::Txn, std::nullopt) {}

KelpDoc KelpDoc::create() { not_yet(); }
KelpDoc KelpDoc::new_public() { not_yet(); }
Result<KelpDoc> KelpDoc::from_snapshot(std::span<const uint8_t>) { not_yet(); }
Result<KelpDoc> KelpDoc::from_snapshot_public(std::span<const uint8_t>) { not_yet(); }
KelpDoc::~KelpDoc() = default;
PeerID KelpDoc::peer_id() const { not_yet(); }
Result<void> KelpDoc::set_peer_id(PeerID) { not_yet(); }
void KelpDoc::renew_peer_id() { not_yet(); }
bool KelpDoc::can_edit() const { not_yet(); }
Result<Transaction> KelpDoc::begin_transaction(std::string_view) { not_yet(); }
void KelpDoc::start_auto_commit() { not_yet(); }
std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> KelpDoc::commit_txn(CommitOptions, bool) {
  not_yet();
}
std::pair<std::optional<CommitOptions>, TxnSlotGuard> KelpDoc::commit_then_stop() { not_yet(); }
void KelpDoc::commit_then_renew() { not_yet(); }
void KelpDoc::commit() { not_yet(); }
std::pair<std::optional<CommitOptions>, std::optional<TxnSlotGuard>> KelpDoc::commit_with(CommitOptions) {
  not_yet();
}
void KelpDoc::renew_txn_if_auto_commit(std::optional<CommitOptions>) { not_yet(); }
void KelpDoc::renew_txn_after_commit(std::optional<CommitOptions>, TxnSlotGuard) { not_yet(); }
void KelpDoc::set_next_commit_origin(std::string_view) { not_yet(); }
void KelpDoc::set_next_commit_message(std::string_view) { not_yet(); }
void KelpDoc::set_next_commit_timestamp(int64_t) { not_yet(); }
void KelpDoc::set_next_commit_options(const CommitOptions&) { not_yet(); }
void KelpDoc::clear_next_commit_options() { not_yet(); }
uint32_t KelpDoc::get_pending_txn_len() { not_yet(); }
VersionVector KelpDoc::oplog_vv() const { not_yet(); }
Frontiers KelpDoc::oplog_frontiers() const { not_yet(); }
Frontiers KelpDoc::state_frontiers() const { not_yet(); }
ImVersionVector KelpDoc::shallow_since_vv() const { not_yet(); }
Frontiers KelpDoc::shallow_since_frontiers() const { not_yet(); }
int64_t KelpDoc::state_timestamp() const { not_yet(); }
bool KelpDoc::has_container(const ContainerID&) const { not_yet(); }
KelpValue KelpDoc::get_deep_value() const { not_yet(); }
std::optional<ContainerPath> KelpDoc::get_path_to_container(const ContainerID&) const { not_yet(); }
size_t KelpDoc::len_changes() const { not_yet(); }
Subscription KelpDoc::subscribe(const ContainerID&, EventCallback) { not_yet(); }
Subscription KelpDoc::subscribe_all(EventCallback) { not_yet(); }
Subscription KelpDoc::subscribe_local_update(LocalUpdateCallback) { not_yet(); }
Subscription KelpDoc::subscribe_peer_id_change(PeerIdCallback) { not_yet(); }
Subscription KelpDoc::subscribe_first_commit_from_peer(FirstCommitCallback) { not_yet(); }
Subscription KelpDoc::subscribe_pre_commit(PreCommitCallback) { not_yet(); }
std::vector<DocEvent> KelpDoc::take_state_events() { not_yet(); }
void KelpDoc::emit_events() { not_yet(); }
Result<ImportStatus> KelpDoc::import(std::span<const uint8_t>) { not_yet(); }
Result<ImportStatus> KelpDoc::import_bytes(std::span<const uint8_t>, std::string_view) { not_yet(); }
Result<ImportStatus> KelpDoc::import_batch(std::span<const std::vector<uint8_t>>) { not_yet(); }
Result<ImportStatus> KelpDoc::import_from_doc(const KelpDoc&) { not_yet(); }
Result<std::vector<uint8_t>, KelpEncodeError> KelpDoc::export_(const ExportMode&) { not_yet(); }
bool KelpDoc::has_history_cache() const { not_yet(); }
void KelpDoc::free_history_cache() { not_yet(); }
void KelpDoc::free_diff_calculator() { not_yet(); }
std::string KelpDoc::debug_string() const { not_yet(); }
std::optional<TxnSlotGuard> KelpDoc::lock_txn_for_edit() { not_yet(); }

Transaction Transaction::open(const std::shared_ptr<DocInner>&, InternalString) { not_yet(); }
Transaction::Transaction(Transaction&&) noexcept { not_yet(); }
Transaction::~Transaction() = default;
Result<void> Transaction::apply_local_op(ContainerIdx, RawOpContent, EventHint, const KelpDoc&) { not_yet(); }
Result<std::optional<CommitOptions>> Transaction::commit() { not_yet(); }
void Transaction::apply_commit_options(const CommitOptions&) { not_yet(); }
void Transaction::set_commit_defaults(const CommitOptions&) { not_yet(); }
std::string Transaction::debug_string() const { not_yet(); }

uint64_t EventHint::hint_len() const { not_yet(); }
bool EventHint::try_merge(const EventHint&) { not_yet(); }
std::string EventHint::debug_string() const { not_yet(); }
std::string ExportMode::debug_string() const { not_yet(); }
int64_t pre_commit_now_seconds() { not_yet(); }

}  // namespace kelp
