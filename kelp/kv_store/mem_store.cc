/*
 * Resolves each key through layers: the memory table first, then the tables from the back of the
 * vector, which is the newest, to the front. The first layer that holds the key decides, even with
 * a tombstone, so a deletion hides older values without touching them. Writes and removals change
 * the memory table, and an import adds a table at the back. An export folds the layers into a
 * single table that takes their place, after which reads and the next export have one layer to
 * deal with.
 */
#include "kelp/kv_store/mem_store.h"

#include "kelp/common/error.h"

namespace kelp {

SharedKvStore MemKvStore::new_default() {
  return std::make_shared<LockedKvStore>(
      std::make_unique<MemKvStore>(kDefaultKvBlockSize, CompressionType::LZ4, false));
}

std::string MemKvStore::debug_string() const {
  std::string s = "MemKvStore { mem_tables: {";
  bool first = true;
  for (const auto& [k, v] : mem_tables_) {
    s += first ? " " : ", ";
    first = false;
    s += std::to_string(k.size()) + "B: " + std::to_string(v.size()) + "B";
  }
  s += " }, ss_table: [" + std::to_string(ss_table_.size()) + " tables]";
  s += ", block_size: " + std::to_string(block_size_);
  s += ", compression_type: " + std::string(compression_type_name(compression_type_));
  s += ", should_encode_none: " + std::string(should_encode_none_ ? "true" : "false") + " }";
  return s;
}

std::optional<Bytes> MemKvStore::get(ByteView key) const {
  auto it = mem_tables_.find(key);
  if (it != mem_tables_.end()) {
    // The search ends at a tombstone; going on to the tables would bring back the value it
    // deleted.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    const SsTable& table = **t;
    // The empty test stands first, so that first_key() and last_key() are asked only of a table
    // with blocks listed.
    if (table.meta().empty() || compare_bytes(table.first_key(), key) > 0 || compare_bytes(table.last_key(), key) < 0) {
      continue;
    }
    if (auto v = table.get(key)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void MemKvStore::get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const {
  auto deleted_as_none = [](std::optional<Bytes>& v) {
    if (v && v->empty()) v.reset();
  };
  // With a single layer the table's answers are final once empty values are turned into none.
  if (mem_tables_.empty() && ss_table_.size() == 1) {  // as loaded
    ss_table_[0]->get_sorted(keys, out);
    for (std::optional<Bytes>& v : out) deleted_as_none(v);
    return;
  }
  // Assigning, unlike resizing, also clears results left in `out` by an earlier call; a key found
  // nowhere keeps this none.
  out.assign(keys.size(), std::nullopt);
  // The keys still undecided (their places in `keys`), ascending: the
  // memory table decides first, then each table, newest first.
  std::vector<size_t> open;
  open.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = mem_tables_.find(keys[i]);
    if (it == mem_tables_.end()) {
      // A key with a tombstone in memory takes neither branch: it stays none and no table is asked
      // for it.
      open.push_back(i);
    } else if (!it->second.empty()) {
      out[i] = it->second;
    }
  }
  std::vector<ByteView> asked;
  std::vector<std::optional<Bytes>> found;
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend() && !open.empty(); ++t) {
    asked.clear();
    for (size_t i : open) asked.push_back(keys[i]);
    (*t)->get_sorted(asked, found);
    size_t still = 0;
    for (size_t j = 0; j < open.size(); ++j) {
      if (!found[j]) {
        // Packs the undecided places to the front. `still` never passes j, so no unread place is
        // overwritten, and the order stays ascending as the next table's get_sorted needs. With
        // open = {0, 2, 5} and only place 2 found, open becomes {0, 5}.
        open[still++] = open[j];
        continue;
      }
      // A tombstone gives none but still leaves `open`, so older tables cannot answer for the key.
      deleted_as_none(found[j]);
      out[open[j]] = std::move(found[j]);
    }
    open.resize(still);
  }
}

void MemKvStore::set(Bytes key, Bytes value) { mem_tables_.insert_or_assign(std::move(key), std::move(value)); }

bool MemKvStore::compare_and_swap(Bytes key, const std::optional<Bytes>& expected, Bytes value) {
  // A deleted key reads as none, so an `expected` of none matches it just as it matches a key
  // never written.
  std::optional<Bytes> cur = get(key);
  if (cur.has_value() != expected.has_value()) return false;
  if (cur && !(*cur == *expected)) return false;
  set(std::move(key), std::move(value));
  return true;
}

std::optional<Bytes> MemKvStore::remove(Bytes key) {
  // Read before the tombstone goes in, which would hide the old value. The tombstone is written
  // even when no layer holds the key.
  std::optional<Bytes> old = get(key);
  set(std::move(key), Bytes());
  return old;
}

bool MemKvStore::contains_key(ByteView key) const { return get(key).has_value(); }

MemStoreIterator MemKvStore::make_iter(const Bound& start, const Bound& end, bool skip_empty, bool cache_blocks) const {
  if (bounds_are_empty(start, end)) {
    // mem_table_range must not be given empty bounds, so this case is answered with an iterator
    // over nothing.
    return MemStoreIterator(mem_tables_.end(), mem_tables_.end(), MergeIterator({}), skip_empty);
  }
  auto [lo, hi] = mem_table_range(mem_tables_, start, end);
  std::vector<SsTableIter> children;
  children.reserve(ss_table_.size());
  // MergeIterator takes its children newest first, the reverse of how the tables are stored.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) children.emplace_back(*t, start, end, cache_blocks);
  return MemStoreIterator(lo, hi, MergeIterator(std::move(children)), skip_empty);
}

std::unique_ptr<KvIterator> MemKvStore::scan(const Bound& start, const Bound& end) const {
  return std::make_unique<MemScan>(make_iter(start, end, true));
}

std::unique_ptr<KvIterator> MemKvStore::scan_uncached(const Bound& start, const Bound& end) const {
  return std::make_unique<MemScan>(make_iter(start, end, true, false));
}

void MemKvStore::for_each_once(const std::function<bool(ByteView, ByteView)>& f) const {
  if (ss_table_.size() > 1) {
    KvStore::for_each_once(f);
    return;
  }
  // One table (as loaded) merged with the few writes made since: the memory
  // table wins equal keys; empty values are deletions.
  auto m = mem_tables_.begin();
  bool go = true;
  // Answers true for a tombstone without calling f, so a deletion is skipped and does not stop the
  // walk.
  auto emit = [&](ByteView k, ByteView v) { return v.empty() || f(k, v); };
  if (!ss_table_.empty()) {
    ss_table_[0]->for_each_once([&](ByteView k, ByteView v) {
      // Before each table pair, the memory entries up to its key go out. With b, d in memory and
      // a, b, c in the table, the order is a, b from memory, c, then d from the last loop.
      for (; m != mem_tables_.end(); ++m) {
        int c = compare_bytes(m->first.view(), k);
        if (c > 0) break;
        // `go` lives outside the lambda because returning false ends only the table's walk; the
        // last loop must know of the stop too.
        if (!(go = emit(m->first.view(), m->second.view()))) return false;
        if (c == 0) {
          // The return skips the loop's own increment, so the entry is passed here or it would be
          // emitted again.
          ++m;
          return true;
        }
      }
      return go = emit(k, v);
    });
  }
  for (; go && m != mem_tables_.end(); ++m) go = emit(m->first.view(), m->second.view());
}

size_t MemKvStore::len() const {
  MemStoreIterator it = make_iter(Bound::unbounded(), Bound::unbounded(), true);
  size_t n = 0;
  while (it.next()) n++;
  return n;
}

// Every layer counts in full, so a key overwritten in memory adds its old and new bytes, and a
// tombstone adds its key.
size_t MemKvStore::size() const {
  size_t n = 0;
  for (const auto& [k, v] : mem_tables_) n += k.size() + v.size();
  for (const auto& t : ss_table_) n += t->data().size();
  return n;
}

Bytes MemKvStore::export_all() {
  if (mem_tables_.empty() && ss_table_.size() == 1) return ss_table_[0]->data();
  SsTableBuilder b(block_size_, compression_type_, should_encode_none_);
  if (ss_table_.size() == 1) {
    export_with_encoded_block(b);
  } else {
    // Tombstones are let through to the builder, which was given should_encode_none_.
    MemStoreIterator it = make_iter(Bound::unbounded(), Bound::unbounded(), false);
    while (auto kv = it.next()) b.add(kv->first, kv->second);
  }
  return finish_export(b);
}

// One table and some writes: blocks that no memory entry falls into are
// handed over in their stored form; the others are merged entry by entry.
Bytes MemKvStore::export_with_encoded_block(SsTableBuilder& b) const {
  SsTableIter it(ss_table_[0], Bound::unbounded(), Bound::unbounded());
  auto m = mem_tables_.begin();
  while (m != mem_tables_.end()) {
    const Bytes& k = m->first;
    // At the top of the outer loop the front block is wholly unread, so a block ending below k can
    // go over whole. With blocks a..c and f..h and d, g in memory, the first block is copied, d is
    // added alone and g is merged into the second.
    while (it.has_next() && compare_bytes((*it.front_block())->last_key(), k) < 0) {
      b.add_new_block(*it.front_block());
      it.next_block();
    }
    if (!it.has_next() || compare_bytes((*it.front_block())->first_key(), k) > 0) {
      b.add(m->first, m->second);
      ++m;
      continue;
    }
    // The memory entry falls into the front block: merge the two.
    size_t bi = it.next_block_idx();
    while (it.has_next() && it.next_block_idx() == bi) {
      // Memory ran out inside the block. Part of it may already be added, so the rest follows pair
      // by pair, not as a stored block.
      if (m == mem_tables_.end()) {
        auto kv = it.next();
        b.add(kv->first, kv->second);
        continue;
      }
      int c = compare_bytes(it.peek_next_key(), m->first);
      if (c < 0) {
        auto kv = it.next();
        b.add(kv->first, kv->second);
      } else {
        // On equal keys the table's pair is read and dropped, so the memory entry replaces it.
        if (c == 0) it.next();
        b.add(m->first, m->second);
        ++m;
      }
    }
  }
  while (it.has_next()) {
    b.add_new_block(*it.front_block());
    it.next_block();
  }
  return Bytes();
}

Bytes MemKvStore::finish_export(SsTableBuilder& b) {
  // With nothing built, the memory table and the tables stay as they were.
  if (b.is_empty()) return Bytes();
  mem_tables_.clear();
  SsTablePtr t = b.build();
  ss_table_.clear();
  ss_table_.push_back(t);
  return t->data();
}

Result<void, std::string> MemKvStore::import_all(Bytes image) {
  if (image.empty()) return {};
  KELP_ASSIGN_OR_RETURN_MAP(auto t, SsTable::import_all(std::move(image), true),
                            [](const KelpError& e) { return e.to_string(); });
  // The new table wins over the older tables, but a key already in the memory table keeps its
  // memory value.
  ss_table_.push_back(std::move(t));
  return {};
}

SharedKvStore MemKvStore::clone_store() const {
  auto s = std::make_unique<MemKvStore>(block_size_, compression_type_, should_encode_none_);
  s->mem_tables_ = mem_tables_;
  for (const auto& t : ss_table_) s->ss_table_.push_back(t->clone());
  return std::make_shared<LockedKvStore>(std::move(s));
}

}  // namespace kelp
