#include "kelp/internal/change_store/change_store.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kelp/common/compact.h"
#include "kelp/common/debug.h"
#include "kelp/internal/change_store/block_codec.h"
#include "kelp/internal/change_store/block_encode.h"
#include "kelp/internal/op/raw_op.h"

namespace kelp {

namespace {

constexpr int64_t kCounterLimit = int64_t{1} << 31;
// How far below a block the wanted Lamport time must lie before the lookup
// stops walking blocks one by one and bisects.
constexpr Lamport kFarBelowLamport = 8 * 4096;

KelpError invalid_change(const std::string& what) {
  return KelpError::DecodeError("Decode block error (invalid change: " + what + ")");
}

// A list insert or text insert, the only ops a split may cut.
bool is_insert(const Op& op) {
  const StoredListOp* l = op.content.as_list();
  return l && (l->get<StoredListOp::Insert>() || l->get<StoredListOp::InsertText>());
}

// Elements per byte of estimate: text counts one per element, lists four.
bool counts_per_byte(const Op& op) {
  const StoredListOp* l = op.content.as_list();
  return l->get<StoredListOp::InsertText>() || op.container.get_type() == ContainerType::Text;
}

}  // namespace

size_t change_storage_estimate(const Change& change) {
  return change.estimated_size() + 4 * std::max<size_t>(1, change.deps.size());
}

// ---- ChangesBlock ----

std::optional<size_t> ChangesBlock::change_index_by_counter(Counter counter) const {
  const auto& cs = *changes;
  auto it =
      std::upper_bound(cs.begin(), cs.end(), counter, [](Counter c, const Change& ch) { return c < ch.id.counter; });
  if (it == cs.begin()) return std::nullopt;
  --it;
  if (counter >= it->ctr_end()) return std::nullopt;
  return static_cast<size_t>(it - cs.begin());
}

std::optional<size_t> ChangesBlock::change_index_by_lamport(Lamport lamport) const {
  const auto& cs = *changes;
  auto it = std::upper_bound(cs.begin(), cs.end(), lamport, [](Lamport l, const Change& ch) { return l < ch.lamport; });
  if (it == cs.begin()) return std::nullopt;
  return static_cast<size_t>(it - cs.begin() - 1);
}

std::optional<std::pair<size_t, size_t>> ChangesBlock::index_range_in_span(Counter from, Counter to) const {
  if (counter_end <= from || counter_start >= to || len() == 0) return std::nullopt;
  if (counter_start >= from && counter_end <= to) return std::make_pair(size_t{0}, len());
  const auto& cs = *changes;
  auto last_at_or_below = [&cs](Counter c) {
    auto it = std::upper_bound(cs.begin(), cs.end(), c, [](Counter x, const Change& ch) { return x < ch.id.counter; });
    return it == cs.begin() ? std::optional<size_t>() : std::optional<size_t>(it - cs.begin() - 1);
  };
  size_t start = 0;
  if (auto s = last_at_or_below(from)) start = from >= cs[*s].ctr_end() ? *s + 1 : *s;
  auto e = last_at_or_below(to - 1);
  if (!e) return std::nullopt;
  size_t end = *e + 1;
  if (start >= end) return std::nullopt;
  return std::make_pair(start, end);
}

const Op& OpInBlock::op() const { return change().ops[op_index]; }

std::optional<OpInBlock> op_at_counter(const ChangeInBlock& c, Counter counter) {
  const Change& ch = c.change();
  if (counter >= ch.ctr_end()) return std::nullopt;
  size_t lo = 0, hi = ch.ops.size();  // last op whose counter <= counter
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (ch.ops[mid].counter <= counter) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return OpInBlock{c.block, c.change_index, lo};
}

Result<void> check_change(const Change& c) {
  if (c.id.counter < 0) return invalid_change("counter");
  int64_t at = c.id.counter;
  for (const Op& op : c.ops) {
    uint64_t len = op.atom_len();
    if (op.counter != at || len == 0) return invalid_change("op counters");
    at += static_cast<int64_t>(len);
    if (at >= kCounterLimit) return invalid_change("counter overflow");
  }
  if (at == c.id.counter) return invalid_change("no ops");
  if (static_cast<uint64_t>(c.lamport) + static_cast<uint64_t>(at - c.id.counter) >
      std::numeric_limits<Lamport>::max()) {
    return invalid_change("lamport overflow");
  }
  bool bad = false;
  c.deps.for_each([&](ID d) {
    if (d.counter < 0) bad = true;
    if (d.peer == c.id.peer && d.counter != c.id.counter - 1) bad = true;
  });
  if (bad) return invalid_change("dependencies");
  return {};
}

// ---- iterators ----

std::optional<SlicedOp> BlockChangeOpsIter::next() {
  const Change& ch = change_.change();
  while (op_index_ < ch.ops.size()) {
    const Op& op = ch.ops[op_index_++];
    int64_t len = static_cast<int64_t>(op.atom_len());
    int64_t s = std::clamp<int64_t>(int64_t{from_} - op.counter, 0, len);
    int64_t e = std::clamp<int64_t>(int64_t{to_} - op.counter, 0, len);
    if (s == e) continue;
    return SlicedOp{op,
                    ch.id.peer,
                    ch.timestamp,
                    static_cast<uint32_t>(s),
                    static_cast<uint32_t>(e),
                    ch.lamport + static_cast<Lamport>(op.counter - ch.id.counter)};
  }
  return std::nullopt;
}

Lamport ReverseChangeIter::Run::key() const {
  if (blocks.empty()) return 0;
  return (*blocks.back()->changes)[index].lamport;
}

bool ReverseChangeIter::Run::exhausted() const {
  if (blocks.empty()) return true;
  const Change& c = (*blocks.back()->changes)[index];
  return c.ctr_end() - 1 < start;
}

void ReverseChangeIter::Run::step_back() {
  if (index > 0) {
    index--;
    return;
  }
  blocks.pop_back();
  if (!blocks.empty()) index = blocks.back()->len() - 1;
}

std::optional<ChangeInBlock> ReverseChangeIter::next() {
  while (!queue_.empty()) {
    Run run = queue_.top();
    queue_.pop();
    // A used-up run leaves the queue instead of ending the walk, so the
    // changes of the other peers still come out.
    if (run.exhausted()) continue;
    ChangeInBlock out{run.blocks.back(), run.index};
    run.step_back();
    if (!run.exhausted()) queue_.push(std::move(run));
    return out;
  }
  return std::nullopt;
}

// ---- ChangeStore ----

ChangeStore::ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<int64_t>> merge_interval)
    : arena_(std::move(arena)), merge_interval_(std::move(merge_interval)) {}

namespace {

// A block known only by its stored bytes, whose header was checked when the
// image was imported.
ChangesBlockPtr block_from_bytes(ID id, Bytes bytes) {
  auto range = decode_block_range(bytes);
  if (!range.ok()) fatal_parse_block_error(range.error());
  auto b = std::make_shared<ChangesBlock>();
  b->peer = id.peer;
  b->counter_start = range->counter_start;
  b->counter_end = range->counter_end;
  b->lamport_start = range->lamport_start;
  b->lamport_end = range->lamport_end;
  b->estimated_size = bytes.size();
  b->flushed = true;
  b->bytes = std::move(bytes);
  return b;
}

}  // namespace

void ChangeStore::load_block_at_or_before_locked(ID id) const {
  std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
  auto key = block_key(id);
  auto it = external_kv_->store->scan(Bound::unbounded(), Bound::included(Bytes::copy_from(key)));
  while (auto p = it->next_back()) {
    auto bid = id_of_block_key(p->first);
    if (!bid) continue;
    if (bid->peer == id.peer && !mem_parsed_kv_.contains(*bid))
      mem_parsed_kv_[*bid] = block_from_bytes(*bid, p->second);
    return;
  }
}

void ChangeStore::load_blocks_in_range_locked(ID from, ID to) const {
  std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
  auto it = external_kv_->store->scan(Bound::included(Bytes::copy_from(block_key(from))),
                                      Bound::excluded(Bytes::copy_from(block_key(to))));
  while (auto p = it->next()) {
    auto bid = id_of_block_key(p->first);
    if (bid && !mem_parsed_kv_.contains(*bid)) mem_parsed_kv_[*bid] = block_from_bytes(*bid, p->second);
  }
}

void ChangeStore::load_all_blocks_locked() const {
  load_blocks_in_range_locked(ID{0, std::numeric_limits<Counter>::min()},
                              ID{std::numeric_limits<PeerID>::max(), std::numeric_limits<Counter>::max()});
}

Result<ChangesBlockPtr> ChangeStore::parsed_locked(std::map<ID, ChangesBlockPtr>::iterator it) const {
  if (it->second->changes) return it->second;
  // Only the header of a stored block was checked at import: its changes
  // may still not decode.
  KELP_ASSIGN_OR_RETURN(std::vector<Change> changes, decode_block(it->second->bytes, arena_));
  // The child containers the loaded ops create get their parent links, as
  // those of inserted changes do: a state rebuilt from this history (a
  // snapshot that carries no latest state) must be able to place them.
  std::vector<ContainerID> children;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      visit_op_child_containers(arena_, op, [&](const ContainerID& child) { children.push_back(child); });
      for (const ContainerID& child : children) arena_.set_parent(arena_.register_container(child), op.container);
      children.clear();
    }
  }
  auto b = std::make_shared<ChangesBlock>(*it->second);
  b->changes = std::make_shared<const std::vector<Change>>(std::move(changes));
  it->second = std::move(b);
  return it->second;
}

int64_t ChangeStore::insert_change(Change&& change, bool split_when_exceeds, bool is_local) {
  size_t est = change_storage_estimate(change);
  if (est > kBlockSizeLimit && split_when_exceeds) return split_insert(std::move(change));
  return insert_unsplit(std::move(change), est, is_local);
}

// The most ops a join makes room for at once.
constexpr size_t kMaxOpsReserved = 2048;

std::optional<int64_t> ChangeStore::join_last_change(Change& change) {
  if (change.ops.size() != 1) return std::nullopt;
  Op& op = change.ops[0];
  std::lock_guard<WordMutex> lock(inner_);
  // The block before the change's id: the one the last join found while it
  // ends where the change starts (blocks of a peer do not overlap, so none
  // lies between it and the id), else a search.
  auto it = tail_;
  if (!has_tail_ || it->second->peer != change.id.peer || it->second->counter_end != change.id.counter) {
    it = mem_parsed_kv_.lower_bound(change.id);
    if (it == mem_parsed_kv_.begin()) return std::nullopt;
    --it;
    tail_ = it;
    has_tail_ = true;
  }
  // Only a parsed block nobody else holds is changed in place; the other
  // cases take insert_unsplit's road.
  if (it->second.use_count() != 1) return std::nullopt;
  ChangesBlock& b = const_cast<ChangesBlock&>(*it->second);
  if (b.peer != change.id.peer || !b.changes || b.changes.use_count() != 1 || b.counter_end != change.id.counter) {
    return std::nullopt;
  }
  Change& last = const_cast<std::vector<Change>&>(*b.changes).back();
  // The peer and the counter are checked above on the block's end.
  if (!last.can_merge_right_at_end(change, merge_interval_->load())) return std::nullopt;
  // The change has one dependency (checked above), so it needs the room
  // of its op and one id, whether its op folds or not.
  const size_t op_est = op.estimated_size();
  if (op_est + 4 > kBlockSizeLimit) return std::nullopt;
  const Counter counter_end = saturating_add(op.counter, static_cast<int64_t>(op.atom_len()));
  // The block's end is the last op's end, which the change's counter
  // continues (checked above). An op that folds into the last one adds
  // nothing to the estimate.
  const bool folds = !last.ops.empty() && last.ops.back().merge_if_continued_by(op);
  if (!folds) {
    if (b.estimated_size + op_est + 4 > kBlockSizeLimit) return std::nullopt;
    // Room at once for the ops of this size the block can still take, so
    // that the change's ops grow once instead of doubling (each doubling
    // moves every op); never less than doubling would give.
    const size_t n = last.ops.size();
    if (n == last.ops.capacity()) {
      const size_t room = (kBlockSizeLimit - b.estimated_size - op_est) / std::max<size_t>(op_est, 1) + 1;
      last.ops.reserve(n + std::min(std::max(room, n), kMaxOpsReserved));
    }
    last.ops.push_unmerged(std::move(op));
    b.estimated_size += op_est;
  }
  b.lamport_end = change.lamport + static_cast<Lamport>(counter_end - change.id.counter);
  b.counter_end = counter_end;
  b.flushed = false;
  b.bytes = Bytes();
  return last.timestamp;
}

int64_t ChangeStore::insert_unsplit(Change&& change, size_t est, bool is_local) {
  std::lock_guard<WordMutex> lock(inner_);
  const ID id = change.id;
  auto it = mem_parsed_kv_.lower_bound(id);
  if (it != mem_parsed_kv_.begin()) {
    auto prev = std::prev(it);
    // A stored block whose changes do not decode takes no more changes: the
    // new one starts a block of its own.
    const bool appendable = prev->second->peer == id.peer && parsed_locked(prev).ok();
    const ChangesBlock& b = *prev->second;
    if (appendable) {
      if (b.counter_end != id.counter) fatal("counter should be continuous");
      int64_t interval = is_local ? merge_interval_->load() : 0;
      bool full = b.estimated_size + est > kBlockSizeLimit;
      const Change& last = b.changes->back();
      bool continues = change.ops.size() == 1 && !last.ops.empty() && last.ops.back().is_mergeable(change.ops[0]);
      bool merge = last.can_merge_right(change, interval) && (!full || continues);
      // The block's timestamp column must be able to take the change's.
      const auto& cs = *b.changes;
      int64_t last_delta = cs.size() >= 2 ? cs[cs.size() - 1].timestamp - cs[cs.size() - 2].timestamp : 0;
      bool append = !full && timestamp_fits_after(last.timestamp, last_delta, change.timestamp);
      if (merge || append) {
        // Copy-on-write: work in place only when nobody else holds the block.
        bool unique = prev->second.use_count() == 1 && b.changes.use_count() == 1;
        auto nb = unique ? std::const_pointer_cast<ChangesBlock>(prev->second) : std::make_shared<ChangesBlock>(b);
        auto list = unique ? std::const_pointer_cast<std::vector<Change>>(b.changes)
                           : std::make_shared<std::vector<Change>>(*b.changes);
        // The change was taken by value: its ops move, so its ends are
        // read first.
        const Counter counter_end = change.ctr_end();
        const Lamport lamport_end = change.lamport + static_cast<Lamport>(change.atom_len());
        if (merge) {
          Change& l = list->back();
          for (Op& op : change.ops) {
            size_t op_est = op.estimated_size();
            if (!l.push_op(std::move(op))) nb->estimated_size += op_est;
          }
        } else {
          list->push_back(std::move(change));
          nb->estimated_size += est;
        }
        const int64_t stored = list->back().timestamp;
        nb->flushed = false;
        nb->bytes = Bytes();
        nb->counter_end = counter_end;
        nb->lamport_end = lamport_end;
        nb->changes = std::move(list);
        prev->second = std::move(nb);
        return stored;
      }
    }
  }
  auto nb = std::make_shared<ChangesBlock>();
  nb->peer = id.peer;
  nb->counter_start = id.counter;
  nb->counter_end = change.ctr_end();
  nb->lamport_start = change.lamport;
  nb->lamport_end = change.lamport + static_cast<Lamport>(change.atom_len());
  nb->estimated_size = est;
  // Not a braced list: that would copy the change.
  auto list = std::make_shared<std::vector<Change>>();
  list->push_back(std::move(change));
  const int64_t stored = list->back().timestamp;
  nb->changes = std::move(list);
  mem_parsed_kv_[id] = std::move(nb);
  return stored;
}

int64_t ChangeStore::split_insert(Change&& change) {
  const PeerID peer = change.id.peer;
  Change p;
  p.id = change.id;
  p.lamport = change.lamport;
  p.timestamp = change.timestamp;
  p.deps = change.deps;
  p.commit_msg = change.commit_msg;
  int64_t size = static_cast<int64_t>(4 * std::max<size_t>(1, change.deps.size()));
  uint64_t total = 0;
  int64_t stored = change.timestamp;
  auto emit = [&] {
    uint64_t len = p.atom_len();
    if (len == 0) return;
    total += len;
    Change next;
    next.id = ID{peer, p.ctr_end()};
    next.lamport = p.lamport + static_cast<Lamport>(len);
    next.timestamp = p.timestamp;
    next.commit_msg = p.commit_msg;
    next.deps = Frontiers(ID{peer, p.ctr_end() - 1});
    size = 4;
    Change piece = std::move(p);
    p = std::move(next);
    size_t est = change_storage_estimate(piece);
    stored = insert_unsplit(std::move(piece), est, false);
  };
  const int64_t limit = static_cast<int64_t>(kBlockSizeLimit);
  for (const Op& src : change.ops) {
    Op o = src;
    if (static_cast<int64_t>(o.estimated_size()) >= limit - size) emit();
    bool done = false;
    while (static_cast<int64_t>(o.estimated_size()) > limit - size) {
      if (!is_insert(o)) fatal("internal error: entered unreachable code");
      int64_t space = limit - size;
      int64_t len = static_cast<int64_t>(o.atom_len());
      int64_t n = std::min(counts_per_byte(o) ? space : space / 4, len);
      if (n < 1) n = 1;  // a piece always makes progress
      p.push_op(o.slice(0, static_cast<uint64_t>(n)));
      emit();
      if (n < len) {
        o = o.slice(static_cast<uint64_t>(n), static_cast<uint64_t>(len));
      } else {
        done = true;
        break;
      }
    }
    if (done) continue;
    size += static_cast<int64_t>(o.estimated_size());
    p.push_op(std::move(o));
  }
  if (p.atom_len() > 0) {
    total += p.atom_len();
    size_t est = change_storage_estimate(p);
    stored = insert_unsplit(std::move(p), est, false);
  }
  if (total != change.atom_len()) fatal("split pieces do not add up to the change");
  return stored;
}

Result<std::optional<ChangeInBlock>> ChangeStore::get_change(ID id) const {
  std::lock_guard<WordMutex> lock(inner_);
  auto covering = [&]() -> std::optional<std::map<ID, ChangesBlockPtr>::iterator> {
    auto it = mem_parsed_kv_.upper_bound(id);
    if (it == mem_parsed_kv_.begin()) return std::nullopt;
    --it;
    if (it->second->peer != id.peer || id.counter >= it->second->counter_end) return std::nullopt;
    return it;
  };
  auto found = covering();
  if (!found) {
    load_block_at_or_before_locked(id);
    found = covering();
    if (!found) return std::optional<ChangeInBlock>();
  }
  KELP_ASSIGN_OR_RETURN(ChangesBlockPtr b, parsed_locked(*found));
  auto idx = b->change_index_by_counter(id.counter);
  if (!idx) fatal("change not found in the block that covers its id");
  return std::optional<ChangeInBlock>(ChangeInBlock{std::move(b), *idx});
}

ChangesBlockPtr ChangeStore::block_containing(ID id) const {
  std::lock_guard<WordMutex> lock(inner_);
  auto covering = [&]() -> ChangesBlockPtr {
    auto it = mem_parsed_kv_.upper_bound(id);
    if (it == mem_parsed_kv_.begin()) return nullptr;
    --it;
    if (it->second->peer != id.peer || id.counter >= it->second->counter_end) return nullptr;
    return it->second;
  };
  if (ChangesBlockPtr b = covering()) return b;
  load_block_at_or_before_locked(id);
  return covering();
}

Result<std::optional<ChangeInBlock>> ChangeStore::change_at_or_before_lamport(PeerID peer, Lamport lamport) const {
  std::lock_guard<WordMutex> lock(inner_);
  using Iter = std::map<ID, ChangesBlockPtr>::iterator;
  constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();
  // A peer's Lamport times grow with its counters, so the answer lies in the
  // peer's last block that starts at or below the time. First find the last
  // such block in memory (m), then look in the key-value store for one in
  // the gap between m and the block after it, which memory may lack.
  const Iter lo = mem_parsed_kv_.lower_bound(ID{peer, 0});
  const Iter hi = mem_parsed_kv_.upper_bound(ID{peer, kMaxCounter});
  std::optional<Iter> m;
  Iter it = hi;
  while (it != lo) {
    Iter b = std::prev(it);
    if (b->second->lamport_start <= lamport) {
      m = b;
      break;
    }
    if (b->second->lamport_start - lamport > kFarBelowLamport) {
      // Far below: bisect over counters in [0, b's counter). at(c) is the
      // last block with a key counter <= c; "none there" counts as at or
      // below the time, so the test holds on [0, x) and fails from x on.
      auto at = [&](Counter c) -> std::optional<Iter> {
        Iter u = mem_parsed_kv_.upper_bound(ID{peer, c});
        if (u == lo) return std::nullopt;
        return std::prev(u);
      };
      auto below = [&](Counter c) {
        auto a = at(c);
        return !a || (*a)->second->lamport_start <= lamport;
      };
      Counter good = -1, bad = b->first.counter;  // below(bad) is false
      while (bad - good > 1) {
        Counter mid = good + (bad - good) / 2;
        (below(mid) ? good : bad) = mid;
      }
      if (good >= 0) m = at(good);
      break;
    }
    it = b;
  }
  const Iter next = m ? std::next(*m) : lo;
  const bool adjacent = m && next != hi && next->second->counter_start == (*m)->second->counter_end;
  // The key-value store holds nothing past what has been written.
  const bool past_written = m && (*m)->second->counter_end >= external_vv_.get(peer).value_or(0);
  std::optional<Iter> found = m;
  if (!adjacent && !past_written) {
    std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
    Bound from = m ? Bound::excluded(Bytes::copy_from(block_key((*m)->first)))
                   : Bound::included(Bytes::copy_from(block_key(ID{peer, 0})));
    Bound to = next != hi ? Bound::excluded(Bytes::copy_from(block_key(next->first)))
                          : Bound::included(Bytes::copy_from(block_key(ID{peer, kMaxCounter})));
    auto kv_it = external_kv_->store->scan(std::move(from), std::move(to));
    while (auto p = kv_it->next_back()) {
      auto bid = id_of_block_key(p->first);
      if (!bid) continue;
      auto range = decode_block_range(p->second);
      if (!range.ok()) fatal_parse_block_error(range.error());
      if (range->lamport_start > lamport) continue;
      found = mem_parsed_kv_.emplace(*bid, block_from_bytes(*bid, p->second)).first;
      break;
    }
  }
  if (!found) return std::optional<ChangeInBlock>();
  KELP_ASSIGN_OR_RETURN(ChangesBlockPtr b, parsed_locked(*found));
  auto idx = b->change_index_by_lamport(lamport);
  if (!idx) return std::optional<ChangeInBlock>();
  return std::optional<ChangeInBlock>(ChangeInBlock{std::move(b), *idx});
}

Result<std::vector<ChangesBlockPtr>> ChangeStore::blocks_for_span(const IdSpan& span) const {
  std::lock_guard<WordMutex> lock(inner_);
  return blocks_for_span_locked(span);
}

Result<std::vector<ChangesBlockPtr>> ChangeStore::blocks_for_span_locked(const IdSpan& span) const {
  std::vector<ChangesBlockPtr> out;
  const PeerID peer = span.peer;
  const Counter start = span.counter.start, end = span.counter.end;
  if (start >= end) return out;
  Counter from = start;
  auto at = mem_parsed_kv_.upper_bound(ID{peer, start});
  if (at != mem_parsed_kv_.begin() && std::prev(at)->second->peer == peer) from = std::prev(at)->first.counter;
  for (auto it = mem_parsed_kv_.lower_bound(ID{peer, from}); it != mem_parsed_kv_.end(); ++it) {
    if (it->first.peer != peer || it->first.counter >= end) break;
    // A block that ends where the span starts is not decoded for nothing.
    if (it->second->counter_end <= start) continue;
    KELP_ASSIGN_OR_RETURN(ChangesBlockPtr b, parsed_locked(it));
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<ChangeInBlock>> ChangeStore::iter_changes_in_span(const IdSpan& span) const {
  std::vector<ChangeInBlock> out;
  if (span.counter.start == span.counter.end) return out;
  if (span.counter.start > span.counter.end) {
    fatal("assertion failed: id_span.counter.start < id_span.counter.end");
  }
  // The range begins at the block holding the span start when there is one,
  // else at the span start itself, so that blocks after a start that lies
  // before the peer's first block are still found.
  std::lock_guard<WordMutex> lock(inner_);
  // Blocks of one peer do not overlap: with one in memory that covers the
  // span, the table holds no other block of it to load.
  auto at = mem_parsed_kv_.upper_bound(ID{span.peer, span.counter.start});
  const bool covered = at != mem_parsed_kv_.begin() && std::prev(at)->second->peer == span.peer &&
                       std::prev(at)->second->counter_end >= span.counter.end;
  if (!covered) {
    load_blocks_in_range_locked(ID{span.peer, span.counter.start}, ID{span.peer, span.counter.end});
    load_block_at_or_before_locked(ID{span.peer, span.counter.start});
  }
  KELP_ASSIGN_OR_RETURN(std::vector<ChangesBlockPtr> blocks, blocks_for_span_locked(span));
  for (const ChangesBlockPtr& b : blocks) {
    auto r = b->index_range_in_span(span.counter.start, span.counter.end);
    if (!r) continue;
    for (size_t i = r->first; i < r->second; i++) out.push_back(ChangeInBlock{b, i});
  }
  return out;
}

Result<void> ChangeStore::visit_all_changes(const std::function<void(const Change&)>& visitor) const {
  return visit_changes_naming(nullptr, visitor);
}

Result<void> ChangeStore::visit_changes_naming(const std::function<bool(const BlockNames&)>& wanted,
                                               const std::function<void(const Change&)>& visitor) const {
  std::lock_guard<WordMutex> lock(inner_);
  load_all_blocks_locked();
  for (auto it = mem_parsed_kv_.begin(); it != mem_parsed_kv_.end(); ++it) {
    if (wanted && !it->second->changes) {
      KELP_ASSIGN_OR_RETURN(BlockNames names, decode_block_names(it->second->bytes));
      if (!wanted(names)) continue;
    }
    KELP_ASSIGN_OR_RETURN(ChangesBlockPtr b, parsed_locked(it));
    for (const Change& c : *b->changes) visitor(c);
  }
  return {};
}

Result<void> ChangeStore::iter_blocks(const std::function<void(const std::vector<Change>&)>& visitor) const {
  std::lock_guard<WordMutex> lock(inner_);
  load_all_blocks_locked();
  for (const auto& [id, block] : mem_parsed_kv_) {
    if (block->changes) {
      visitor(*block->changes);
      continue;
    }
    KELP_ASSIGN_OR_RETURN(std::vector<Change> changes, decode_block(block->bytes, arena_));
    visitor(changes);
  }
  return {};
}

size_t ChangeStore::change_count() const {
  std::lock_guard<WordMutex> lock(inner_);
  load_all_blocks_locked();
  size_t n = 0;
  for (const auto& [id, b] : mem_parsed_kv_) {
    if (b->changes) {
      n += b->len();
    } else {
      // Counted from the header alone, without decoding the changes.
      auto h = decode_block_header(b->bytes);
      if (!h.ok()) fatal_parse_block_error(h.error());  // checked at import
      n += h->n_changes;
    }
  }
  return n;
}

size_t ChangeStore::parsed_block_count() const {
  std::lock_guard<WordMutex> lock(inner_);
  size_t n = 0;
  for (const auto& [id, b] : mem_parsed_kv_) n += b->changes != nullptr;
  return n;
}

void ChangeStore::flush_blocks_to_kv(const VersionVector& vv, const Frontiers& frontiers) {
  std::lock_guard<WordMutex> lock(inner_);
  std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
  KvStore& kv = *external_kv_->store;
  for (auto it = mem_parsed_kv_.begin(); it != mem_parsed_kv_.end(); ++it) {
    const ChangesBlock& b = *it->second;
    if (b.flushed) continue;
    Counter written = external_vv_.get(b.peer).value_or(0);
    if (written >= b.counter_end) {
      fatal("Peer=" + std::to_string(b.peer) + " Block Counter Range=" + std::to_string(b.counter_start) + ".." +
            std::to_string(b.counter_end) + ", counter_start=" + std::to_string(written));
    }
    auto key = Bytes::copy_from(block_key(it->first));
    if (b.counter_start < written && !kv.get(key)) fatal("assertion failed: store.get(&id_bytes).is_some()");
    external_vv_.insert(b.peer, b.counter_end);
    auto nb = std::make_shared<ChangesBlock>(b);
    nb->bytes = Bytes(encode_block(*b.changes, arena_));
    nb->estimated_size = nb->bytes.size();
    nb->flushed = true;
    kv.set(key, nb->bytes);
    it->second = std::move(nb);
  }
  if (start_vv_.empty() && !(external_vv_ == vv)) fatal("flushed version differs from the op log's version");
  write_version_keys(kv, vv, frontiers);
}

Bytes ChangeStore::encode_all(const VersionVector& vv, const Frontiers& frontiers) {
  flush_blocks_to_kv(vv, frontiers);
  std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
  return external_kv_->store->export_all();
}

Result<StoreImportInfo> ChangeStore::import_all(Bytes image, bool check_history) {
  StoreImportInfo info;
  // What the store held before, put back when the image is refused late;
  // the old table also outlives the guard on its mutex below.
  SharedKvStore kv_before;
  std::map<ID, ChangesBlockPtr> blocks_before;
  VersionVector vv_before, start_vv_before;
  Frontiers start_frontiers_before;
  {
    std::lock_guard<WordMutex> lock(inner_);
    std::lock_guard<std::mutex> kv_lock(external_kv_->mutex);
    KvStore& kv = *external_kv_->store;
    if (kv.len() > 2) fatal("kv store should be empty when using decode_all");
    // Checked on a scratch store first, so a refused image leaves this one
    // as it was.
    SharedKvStore scratch = kv.clone_store();
    KELP_TRY_MAP(scratch->store->import_all(image), KelpError::DecodeError);
    KELP_ASSIGN_OR_RETURN(info, read_and_check_versions(*scratch->store, check_history));
    kv_before = std::exchange(external_kv_, scratch);
    blocks_before = mem_parsed_kv_;
    has_tail_ = false;
    vv_before = std::exchange(external_vv_, info.vv);
    start_vv_before = start_vv_;
    start_frontiers_before = start_frontiers_;
    if (info.start_version) {
      start_vv_ = info.start_version->first;
      start_frontiers_ = info.start_version->second;
    }
  }
  // Only the blocks that hold the latest changes are loaded now. A
  // transaction reads them, so one that does not decode refuses the image.
  Result<void> latest;
  info.frontiers.for_each([&](ID id) {
    if (!latest.ok()) return;
    auto c = get_change(id);
    if (!c.ok()) latest = c.error();
  });
  if (!latest.ok()) {
    std::lock_guard<WordMutex> lock(inner_);
    external_kv_ = std::move(kv_before);
    mem_parsed_kv_ = std::move(blocks_before);
    has_tail_ = false;
    external_vv_ = std::move(vv_before);
    start_vv_ = std::move(start_vv_before);
    start_frontiers_ = std::move(start_frontiers_before);
    return std::move(latest).error();
  }
  return info;
}

Result<void> ChangeStore::copy_span_into(ChangeStore& scratch, PeerID peer, Counter from, Counter to) const {
  if (from >= to) return {};
  KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, iter_changes_in_span(IdSpan(peer, from, to)));
  copy_changes_into(scratch, changes, from, to);
  return {};
}

void ChangeStore::copy_changes_into(ChangeStore& scratch, const std::vector<ChangeInBlock>& changes, Counter from,
                                    Counter to) {
  for (const ChangeInBlock& cib : changes) {
    const Change& c = cib.change();
    int64_t len = static_cast<int64_t>(c.atom_len());
    int64_t s = std::clamp<int64_t>(int64_t{from} - c.id.counter, 0, len);
    int64_t e = std::clamp<int64_t>(int64_t{to} - c.id.counter, 0, len);
    if (s == e) continue;
    scratch.insert_change(s == 0 && e == len ? c : c.slice(s, e), false, false);
  }
}

void ChangeStore::write_blocks(std::vector<uint8_t>& out) const {
  std::lock_guard<WordMutex> lock(inner_);
  for (auto it = mem_parsed_kv_.begin(); it != mem_parsed_kv_.end(); ++it) {
    // A scratch store holds only changes inserted in memory.
    append_encoded_block(*expect_parsed(parsed_locked(it))->changes, arena_, out);
  }
}

Result<void> ChangeStore::encode_updates_since(const VersionVector& start_vv, const VersionVector& latest_vv,
                                               std::vector<uint8_t>& out) const {
  std::optional<IdSpan> first;
  size_t peers = 0;
  // What peer `peer` (at `end`) brings past the start; counts it.
  auto note = [&](PeerID peer, Counter end) {
    // Most peers have nothing new: one lookup tells.
    Counter start = start_vv.end_of(peer);
    if (start >= end) return;
    // Never below where a trimmed history starts.
    start = std::max(start, start_vv_.end_of(peer));
    if (start >= end) return;
    if (peers++ == 0) first = IdSpan(peer, start, end);
  };
  // A start copied from the latest version reads its table: only the peers
  // apart can have moved. Which of two comes first the table's order tells.
  std::optional<VersionVector::PeersApart> apart = start_vv.peers_apart(latest_vv);
  if (apart) {
    for (size_t i = 0; i < apart->n; ++i) note(apart->peers[i], latest_vv.end_of(apart->peers[i]));
  }
  if (!apart || peers > 1) {
    first.reset();
    peers = 0;
    for (const auto& [peer, end] : latest_vv) note(peer, end);
  }
  if (peers == 0) return {};
  const Counter from = first->counter.start, to = first->counter.end;
  // One change, or a part of one: the body's only block, as a scratch store
  // would hold it, without building one.
  auto write_part_of = [&](const Change& c) {
    int64_t len = static_cast<int64_t>(c.atom_len());
    int64_t s = std::clamp<int64_t>(int64_t{from} - c.id.counter, 0, len);
    int64_t e = std::clamp<int64_t>(int64_t{to} - c.id.counter, 0, len);
    if (s == e) return;
    std::optional<Change> part;
    if (!(s == 0 && e == len)) part = c.slice(s, e);
    append_encoded_block(std::span<const Change>(part ? &*part : &c, 1), arena_, out);
  };
  if (peers == 1) {
    // Most often the span lies in the change that holds its start.
    Result<std::optional<ChangeInBlock>> holder = get_change(ID{first->peer, from});
    if (holder.ok() && *holder && (*holder)->change().ctr_end() >= to) {
      write_part_of((*holder)->change());
      return {};
    }
  }
  KELP_ASSIGN_OR_RETURN(std::vector<ChangeInBlock> changes, iter_changes_in_span(*first));
  if (peers == 1 && changes.size() == 1) {
    write_part_of(changes[0].change());
    return {};
  }
  ChangeStore scratch(arena_, merge_interval_);
  copy_changes_into(scratch, changes, from, to);
  if (peers > 1) {
    for (const auto& [peer, end] : latest_vv) {
      if (peer == first->peer) continue;
      Counter start = start_vv.end_of(peer);
      if (start >= end) continue;
      start = std::max(start, start_vv_.end_of(peer));
      KELP_TRY(copy_span_into(scratch, peer, start, end));
    }
  }
  scratch.write_blocks(out);
  return {};
}

Result<Bytes> ChangeStore::export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                                       const VersionVector& latest_vv, const Frontiers& latest_frontiers) const {
  ChangeStore scratch(arena_, merge_interval_);
  for (const auto& [peer, end] : latest_vv) {
    KELP_TRY(copy_span_into(scratch, peer, start_vv.get(peer).value_or(0), end));
  }
  {
    std::lock_guard<WordMutex> lock(scratch.inner_);
    std::lock_guard<std::mutex> kv_lock(scratch.external_kv_->mutex);
    write_start_keys(*scratch.external_kv_->store, start_vv, start_frontiers);
    scratch.start_vv_ = start_vv;
    scratch.start_frontiers_ = start_frontiers;
  }
  return scratch.encode_all(latest_vv, latest_frontiers);
}

Result<Bytes> ChangeStore::fork_range(const VersionVector& start_vv, const Frontiers& frontiers,
                                      const VersionVector& vv) const {
  ChangeStore scratch(arena_, merge_interval_);
  for (const auto& [peer, end] : vv) {
    Counter start = start_vv.get(peer).value_or(0);
    if (start < end) {
      KELP_TRY(copy_span_into(scratch, peer, start, end));
    } else {
      // Nothing of this peer lies in the range, yet the image's version
      // names it: count it as written so the flush's version check holds.
      scratch.external_vv_.insert(peer, end);
    }
  }
  return scratch.encode_all(vv, frontiers);
}

Result<void> ChangeStore::export_blocks_in_spans(std::span<const IdSpan> spans, std::vector<uint8_t>& out) const {
  ChangeStore scratch(arena_, merge_interval_);
  for (const IdSpan& sp : spans) {
    Counter from = sp.counter.start, to = sp.counter.end;
    if (to < from) {
      from = sp.counter.end + 1;
      to = sp.counter.start + 1;
    }
    KELP_TRY(copy_span_into(scratch, sp.peer, from, to));
  }
  scratch.write_blocks(out);
  return {};
}

Result<std::vector<Change>> ChangeStore::decode_snapshot_changes(Bytes image, const SharedArena& arena,
                                                                 const VersionVector& version) {
  ChangeStore s(arena, std::make_shared<std::atomic<int64_t>>(0));
  KELP_TRY(s.import_all(std::move(image)));
  std::vector<Change> out;
  KELP_TRY(s.visit_all_changes([&](const Change& c) {
    Counter t = version.get(c.id.peer).value_or(0);
    if (c.id.counter >= t) {
      out.push_back(c);
    } else if (c.ctr_end() > t) {
      out.push_back(c.slice(static_cast<uint64_t>(t - c.id.counter), c.atom_len()));
    }
  }));
  return out;
}

Result<std::vector<Change>> ChangeStore::decode_update_block(std::span<const uint8_t> bytes, const SharedArena& arena,
                                                             const VersionVector& version) {
  KELP_ASSIGN_OR_RETURN(std::vector<Change> changes, decode_block(bytes, arena));
  if (!changes.empty()) {
    Counter t = version.get(changes.front().id.peer).value_or(0);
    trim_changes_below(changes, t);
  }
  return changes;
}

void fatal_parse_block_error(const KelpError& e) { fatal("Parse block error " + e.to_string()); }

ReverseChangeIter ChangeStore::iter_changes(const VersionVector& from, const VersionVector& to) const {
  ReverseChangeIter it;
  for (const auto& [peer, end] : to) {
    Counter start = from.get(peer).value_or(0);
    if (start >= end) continue;
    ReverseChangeIter::Run run;
    run.blocks = expect_parsed(blocks_for_span(IdSpan(peer, start, end)));
    run.start = start;
    run.end = end;
    if (!run.blocks.empty()) run.index = run.blocks.back()->len() - 1;
    while (!run.blocks.empty()) {
      const auto& cs = *run.blocks.back()->changes;
      if (run.index < cs.size() && cs[run.index].id.counter < end) break;
      run.step_back();
    }
    if (!run.exhausted()) it.queue_.push(std::move(run));
  }
  return it;
}

std::vector<ChangesBlockPtr> ChangeStore::blocks() const {
  std::lock_guard<WordMutex> lock(inner_);
  std::vector<ChangesBlockPtr> out;
  for (auto it = mem_parsed_kv_.begin(); it != mem_parsed_kv_.end(); ++it)
    out.push_back(expect_parsed(parsed_locked(it)));
  return out;
}

}  // namespace kelp
