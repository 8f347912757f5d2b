// ChangeStore: every change of a document's history, grouped into blocks of
// consecutive changes of one peer whose size estimate is kept near 4096
// bytes. Blocks are kept by the id of their first change, so one peer's
// blocks form one ordered range. Blocks live parsed in memory and encoded in
// the store's key-value table (under their 12-byte key, store_versions.h);
// a block is read from the table only when a lookup needs it and decoded
// only when its changes are read.
#ifndef KELP_INTERNAL_CHANGE_STORE_CHANGE_STORE_H_
#define KELP_INTERNAL_CHANGE_STORE_CHANGE_STORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "kelp/common/error.h"
#include "kelp/common/id.h"
#include "kelp/common/word_mutex.h"
#include "kelp/internal/arena/shared_arena.h"
#include "kelp/internal/change/change.h"
#include "kelp/internal/change_store/block_codec.h"
#include "kelp/internal/change_store/store_versions.h"
#include "kelp/kv_store/mem_store.h"
#include "kelp/version/version_vector.h"

namespace kelp {

inline constexpr size_t kBlockSizeLimit = 4096;

// A run of consecutive changes of one peer. Shared by reference count and
// changed copy-on-write: a holder that changes a block others still hold
// works on its own copy.
struct ChangesBlock {
  PeerID peer = 0;
  Counter counter_start = 0, counter_end = 0;  // [start, end)
  Lamport lamport_start = 0, lamport_end = 0;  // [start, end)
  size_t estimated_size = 0;
  bool flushed = false;                                // the key-value store holds exactly this content
  std::shared_ptr<const std::vector<Change>> changes;  // null until parsed
  Bytes bytes;                                         // the encoded form, when read from or written to the store

  size_t len() const { return changes ? changes->size() : 0; }
  // Index of the change holding `counter`, if any.
  std::optional<size_t> change_index_by_counter(Counter counter) const;
  // Last change whose lamport is <= `lamport`; none below the first.
  std::optional<size_t> change_index_by_lamport(Lamport lamport) const;
  // [start, end) of the changes overlapping counters [from, to), or none.
  std::optional<std::pair<size_t, size_t>> index_range_in_span(Counter from, Counter to) const;
};
using ChangesBlockPtr = std::shared_ptr<const ChangesBlock>;

// One change of a parsed block; valid as long as it is held.
struct ChangeInBlock {
  ChangesBlockPtr block;
  size_t change_index = 0;
  const Change& change() const { return (*block->changes)[change_index]; }
};

// One op of such a change.
struct OpInBlock {
  ChangesBlockPtr block;
  size_t change_index = 0;
  size_t op_index = 0;
  const Change& change() const { return (*block->changes)[change_index]; }
  const Op& op() const;
  Lamport lamport() const { return change().lamport + static_cast<Lamport>(op().counter - change().id.counter); }
};

// The op of `change` holding `counter`; none at or past the change's end.
// Requires counter >= the change's first counter.
std::optional<OpInBlock> op_at_counter(const ChangeInBlock& change, Counter counter);

// Refuses a change whose counters, Lamport times or dependencies the store
// cannot hold: counters and dependency counters in [0, 2^31) without
// overflow, ops that follow each other without gaps, each covering at least
// one counter, Lamport times that do not wrap, and a dependency on its own
// peer only as its predecessor (peer, counter - 1). Returns a decode error.
Result<void> check_change(const Change& change);

// An op cut to a counter range: atoms [start, end) of `op`.
struct SlicedOp {
  Op op;
  PeerID peer = 0;
  int64_t timestamp = 0;
  uint32_t start = 0, end = 0;
  Lamport lamport = 0;  // of the op's first atom
};

// The ops of one change that overlap counters [from, to), cut to them.
class BlockChangeOpsIter {
 public:
  BlockChangeOpsIter(ChangeInBlock change, Counter from, Counter to)
      : change_(std::move(change)), from_(from), to_(to) {}
  std::optional<SlicedOp> next();

 private:
  ChangeInBlock change_;
  Counter from_, to_;
  size_t op_index_ = 0;
};

// The changes between two versions, newest Lamport time first. A peer whose
// span is used up leaves the queue, so every change of every span comes out
// exactly once.
class ReverseChangeIter {
 public:
  std::optional<ChangeInBlock> next();

 private:
  friend class ChangeStore;
  struct Run {
    std::vector<ChangesBlockPtr> blocks;  // ascending; the current change is in the last
    size_t index = 0;                     // current change within blocks.back()
    Counter start = 0, end = 0;           // the peer's span [start, end)
    Lamport key() const;
    bool exhausted() const;
    void step_back();
  };
  struct ByKey {
    bool operator()(const Run& a, const Run& b) const { return a.key() < b.key(); }
  };
  std::priority_queue<Run, std::vector<Run>, ByKey> queue_;
};

class ChangeStore {
 public:
  // `merge_interval` is the document's setting in seconds, read afresh for
  // every local change.
  explicit ChangeStore(SharedArena arena = SharedArena(), std::shared_ptr<std::atomic<int64_t>> merge_interval =
                                                              std::make_shared<std::atomic<int64_t>>(1000));
  ChangeStore(const ChangeStore&) = delete;
  ChangeStore& operator=(const ChangeStore&) = delete;

  // Adds a change that continues its peer's history. A change estimated
  // above 4096 bytes is split when split_when_exceeds; local changes may
  // merge into the previous change of their block within the interval.
  // Returns the timestamp of the stored change that holds its last op (an
  // earlier one's when it merged).
  int64_t insert_change(Change&& change, bool split_when_exceeds, bool is_local);
  int64_t insert_change(const Change& change, bool split_when_exceeds, bool is_local) {
    return insert_change(Change(change), split_when_exceeds, is_local);
  }
  // The short road of a local change of one op that joins the last change
  // of its peer's last block, as insert_change(change, true, true) would
  // store it: its op is moved onto that change, whose timestamp is
  // returned. None, with nothing done, for any other change.
  std::optional<int64_t> join_last_change(Change& change);

  // The lookups below decode the blocks they read. A stored block read from
  // an imported image decodes only then: one that does not (bytes whose
  // checksums hold but whose changes do not decode) gives its decode error.
  Result<std::optional<ChangeInBlock>> get_change(ID id) const;
  // The change of `peer` holding `lamport`, else its last change below it.
  Result<std::optional<ChangeInBlock>> change_at_or_before_lamport(PeerID peer, Lamport lamport) const;
  // Every change of the peer overlapping the span, in counter order; a span
  // that starts before the peer's first block still yields them all.
  Result<std::vector<ChangeInBlock>> iter_changes_in_span(const IdSpan& span) const;
  // The peer's blocks overlapping [start, end), in counter order.
  Result<std::vector<ChangesBlockPtr>> blocks_for_span(const IdSpan& span) const;
  // The block holding `id` as it is held, read from the key-value table when
  // needed but not decoded: its `changes` stay null while only its bytes are
  // known. Null when no block holds the id.
  ChangesBlockPtr block_containing(ID id) const;
  Result<void> visit_all_changes(const std::function<void(const Change&)>& visitor) const;
  // Hands `visitor` the changes of every block that may hold an op `wanted`
  // asks for, in key order: a decoded block always (visiting it costs no
  // decoding), a block still encoded when `wanted` holds for the names its
  // tables list (it is then decoded and kept). The others stay encoded and
  // unread. A null `wanted` reads every block (visit_all_changes). A block
  // that does not decode ends the walk with its error.
  Result<void> visit_changes_naming(const std::function<bool(const BlockNames&)>& wanted,
                                    const std::function<void(const Change&)>& visitor) const;
  // Hands each block's changes to `visitor`, block by block in key order;
  // a block still encoded is decoded for the visit and not kept. A block
  // that does not decode ends the walk with its error.
  Result<void> iter_blocks(const std::function<void(const std::vector<Change>&)>& visitor) const;
  size_t change_count() const;
  // The changes in `to` beyond `from`, newest Lamport time first. A block
  // that does not decode is a fatal stop (expect_parsed).
  ReverseChangeIter iter_changes(const VersionVector& from, const VersionVector& to) const;

  // Writes every block changed since the last flush into the key-value
  // store, then "vv" and "fr".
  void flush_blocks_to_kv(const VersionVector& vv, const Frontiers& frontiers);
  // Flushes and exports the key-value store as one table image.
  Bytes encode_all(const VersionVector& vv, const Frontiers& frontiers);
  // The image of a new store holding the changes between the two versions
  // and recording the start version ("sv", "sf"): a trimmed history.
  // Error: a stored block it reads does not decode.
  Result<Bytes> export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                            const VersionVector& latest_vv, const Frontiers& latest_frontiers) const;
  // The image of a new store holding the changes in vv beyond start_vv,
  // with "vv" and "fr" set to vv and frontiers and no start version: the
  // history of an earlier version. A peer of vv with nothing beyond
  // start_vv is recorded as written up to its entry in vv. Error: as above.
  Result<Bytes> fork_range(const VersionVector& start_vv, const Frontiers& frontiers, const VersionVector& vv) const;
  // Loads a table image into this empty store. Blocks stay encoded until a
  // lookup needs them; their headers and the version keys are checked here
  // (read_and_check_versions), and the blocks of the latest changes are
  // decoded, so that a refused image leaves the store as it was. The op log
  // asks `check_history` (Lamport times and frontiers, store_versions.h) of
  // an image that becomes its history.
  Result<StoreImportInfo> import_all(Bytes image, bool check_history = false);
  // Appends the update body of the changes in latest_vv beyond start_vv:
  // each block as its uleb128 length and its bytes, in key order. Error: a
  // stored block it reads does not decode (`out` is then left as it was).
  Result<void> encode_updates_since(const VersionVector& start_vv, const VersionVector& latest_vv,
                                    std::vector<uint8_t>& out) const;
  // Appends the update body of the changes inside `spans` (a span whose end
  // is below its start covers [end + 1, start + 1)). Error: as above.
  Result<void> export_blocks_in_spans(std::span<const IdSpan> spans, std::vector<uint8_t>& out) const;
  // The changes of a snapshot's table image beyond `version`, blocks in key
  // order.
  static Result<std::vector<Change>> decode_snapshot_changes(Bytes image, const SharedArena& arena,
                                                             const VersionVector& version);
  // The changes of one block of an update body beyond `version`.
  static Result<std::vector<Change>> decode_update_block(std::span<const uint8_t> bytes, const SharedArena& arena,
                                                         const VersionVector& version);

  // For tests: the blocks in memory, in key order, and the number of them
  // that are parsed.
  std::vector<ChangesBlockPtr> blocks() const;
  size_t parsed_block_count() const;

 private:
  // These run with inner_ held; they take the key-value store's lock inside.
  void load_block_at_or_before_locked(ID id) const;
  void load_blocks_in_range_locked(ID from, ID to) const;  // keys in [from, to)
  void load_all_blocks_locked() const;
  // The block at `it` with its changes decoded (kept in the map).
  Result<ChangesBlockPtr> parsed_locked(std::map<ID, ChangesBlockPtr>::iterator it) const;
  Result<std::vector<ChangesBlockPtr>> blocks_for_span_locked(const IdSpan& span) const;

  int64_t insert_unsplit(Change&& change, size_t est, bool is_local);
  int64_t split_insert(Change&& change);
  // Copies the part [from, to) of the peer's history into `scratch`.
  Result<void> copy_span_into(ChangeStore& scratch, PeerID peer, Counter from, Counter to) const;
  // The same with the changes of the span [from, to) already looked up.
  static void copy_changes_into(ChangeStore& scratch, const std::vector<ChangeInBlock>& changes, Counter from,
                                Counter to);
  void write_blocks(std::vector<uint8_t>& out) const;

  SharedArena arena_;
  mutable WordMutex inner_;                              // taken before the key-value store's lock
  mutable std::map<ID, ChangesBlockPtr> mem_parsed_kv_;  // by the id of each block's first change
  // The block the last join found, while has_tail_ (blocks are never taken
  // out of the map, which is only replaced whole: that clears it).
  std::map<ID, ChangesBlockPtr>::iterator tail_;
  bool has_tail_ = false;
  SharedKvStore external_kv_ = MemKvStore::new_default();
  VersionVector external_vv_;  // per peer, the counter up to which blocks are written
  VersionVector start_vv_;     // where a trimmed history starts; empty for a full one
  Frontiers start_frontiers_;
  std::shared_ptr<std::atomic<int64_t>> merge_interval_;
};

// Change::storage_estimate: the ops' estimates plus 4 per dependency (at
// least one).
size_t change_storage_estimate(const Change& change);

// The value of a change-store lookup made where no error can be returned:
// the history walks of checkout and difference calculation. A block that
// does not decode stops there ("Parse block error"); the roads that take in
// outside bytes (import, export, commit) get the error as a value instead.
[[noreturn]] void fatal_parse_block_error(const KelpError& e);
template <typename T>
T expect_parsed(Result<T> r) {
  if (!r.ok()) fatal_parse_block_error(r.error());
  return std::move(r).value();
}
inline void expect_parsed(Result<void> r) {
  if (!r.ok()) fatal_parse_block_error(r.error());
}

}  // namespace kelp

#endif  // KELP_INTERNAL_CHANGE_STORE_CHANGE_STORE_H_
