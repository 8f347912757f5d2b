// MemKvStore: the engine's KvStore. An ordered memory table of recent writes
// on top of immutable tables imported from images. The deciding value of a
// key is the memory table's, else the newest table's that holds the key.
#ifndef KELP_KV_STORE_MEM_STORE_H_
#define KELP_KV_STORE_MEM_STORE_H_

#include <vector>

#include "kelp/kv_store/iter.h"
#include "kelp/kv_store/kv_store.h"

namespace kelp {

class MemKvStore : public KvStore {
 public:
  MemKvStore(size_t block_size, CompressionType compression_type, bool should_encode_none)
      : block_size_(block_size), compression_type_(compression_type), should_encode_none_(should_encode_none) {}
  MemKvStore(const MemKvStore&) = delete;
  MemKvStore& operator=(const MemKvStore&) = delete;

  // An empty store (block size 4096, LZ4, tombstones not written), wrapped
  // in a new shared holder.
  static SharedKvStore new_default();

  std::string debug_string() const override;
  std::optional<Bytes> get(ByteView key) const override;
  void get_sorted(std::span<const ByteView> keys, std::vector<std::optional<Bytes>>& out) const override;
  void set(Bytes key, Bytes value) override;
  bool compare_and_swap(Bytes key, const std::optional<Bytes>& expected, Bytes value) override;
  std::optional<Bytes> remove(Bytes key) override;
  bool contains_key(ByteView key) const override;
  std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const override;
  std::unique_ptr<KvIterator> scan_uncached(const Bound& start, const Bound& end) const override;
  // A store of one table (as loaded from an image) is walked block by block,
  // merged by hand with the writes made since.
  void for_each_once(const std::function<bool(ByteView, ByteView)>& f) const override;
  size_t len() const override;
  bool is_empty() const override { return len() == 0; }
  size_t size() const override;
  // Unchanged image when nothing was written since the one import; blocks
  // that no write falls into are copied in their stored form when there is
  // one table; otherwise a full merge.
  Bytes export_all() override;
  // Verifies the meta checksum and every block checksum, so damage is found
  // here rather than as a silently missing block later.
  Result<void, std::string> import_all(Bytes image) override;
  SharedKvStore clone_store() const override;

  // For tests: the number of imported tables and memory-table entries.
  size_t table_count() const { return ss_table_.size(); }
  size_t mem_table_len() const { return mem_tables_.size(); }

 private:
  MemStoreIterator make_iter(const Bound& start, const Bound& end, bool skip_empty, bool cache_blocks = true) const;
  Bytes export_with_encoded_block(SsTableBuilder& b) const;
  Bytes finish_export(SsTableBuilder& b);

  MemTable mem_tables_;
  std::vector<SsTablePtr> ss_table_;  // oldest first
  size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;
};

inline constexpr size_t kDefaultKvBlockSize = 4096;

}  // namespace kelp

#endif  // KELP_KV_STORE_MEM_STORE_H_
