// Range iterators over several tables and over the memory table with them.
#ifndef KELP_KV_STORE_ITER_H_
#define KELP_KV_STORE_ITER_H_

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kelp/kv_store/bytes.h"
#include "kelp/kv_store/kv_store.h"
#include "kelp/kv_store/sstable.h"

namespace kelp {

// The memory table of a store: key to value; an empty value is a tombstone.
using MemTable = std::map<Bytes, Bytes, BytesLess>;

// Merges the iterators of several tables, the newest first; for a key held
// by several tables only the newest table's pair is returned.
class MergeIterator {
 public:
  explicit MergeIterator(std::vector<SsTableIter> children) : children_(std::move(children)) {}
  std::optional<KvPair> next();
  std::optional<KvPair> next_back();

 private:
  std::vector<SsTableIter> children_;
};

// Double-ended scan of a memory-table range merged with the tables: the
// memory table wins equal keys, then the newest table. With skip_empty set,
// pairs whose winning value is empty are left out. Reads the memory table
// and the tables directly: must not outlive them, nor survive a write.
class MemStoreIterator {
 public:
  MemStoreIterator(MemTable::const_iterator lo, MemTable::const_iterator hi, MergeIterator tables, bool skip_empty);
  std::optional<KvPair> next();
  std::optional<KvPair> next_back();

 private:
  std::optional<KvPair> step_front();
  std::optional<KvPair> step_back();

  MemTable::const_iterator lo_, hi_;  // memory range still unread: [lo_, hi_)
  MergeIterator tables_;
  std::optional<KvPair> front_mem_, front_table_, back_mem_, back_table_;
  bool skip_empty_;
};

// Whether no key can lie within the bounds.
bool bounds_are_empty(const Bound& start, const Bound& end);
// The range [first, second) of `table` within the bounds, which must not be
// empty.
std::pair<MemTable::const_iterator, MemTable::const_iterator> mem_table_range(const MemTable& table, const Bound& start,
                                                                              const Bound& end);

// A store's scan: the KvIterator face of a MemStoreIterator.
class MemScan : public KvIterator {
 public:
  explicit MemScan(MemStoreIterator it) : it_(std::move(it)) {}
  std::optional<KvPair> next() override { return it_.next(); }
  std::optional<KvPair> next_back() override { return it_.next_back(); }

 private:
  MemStoreIterator it_;
};

}  // namespace kelp

#endif  // KELP_KV_STORE_ITER_H_
