// ValueRegister: hands out dense indices for distinct keys while encoding, so
// rows refer to a peer, key, container id or position by its index in a
// table written once.
#ifndef KELP_INTERNAL_ENCODING_VALUE_REGISTER_H_
#define KELP_INTERNAL_ENCODING_VALUE_REGISTER_H_

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelp {

template <typename K, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ValueRegister {
 public:
  // The key's index; a new key gets the next one (the former length).
  uint64_t register_value(const K& key) {
    // A few keys (a small block's peers, containers and keys) are found by
    // a scan: the table is built only when they grow past that.
    if (index_.empty()) {
      if (std::optional<uint64_t> i = scan(key)) return *i;
      if (values_.size() < kScanned) {
        values_.push_back(key);
        return values_.size() - 1;
      }
      for (size_t i = 0; i < values_.size(); ++i) index_.emplace(values_[i], i);
    }
    auto [it, inserted] = index_.try_emplace(key, values_.size());
    if (inserted) values_.push_back(key);
    return it->second;
  }
  // Alias of register_value, the name the format code uses.
  uint64_t reg(const K& key) { return register_value(key); }
  const K* get(uint64_t i) const { return i < values_.size() ? &values_[i] : nullptr; }
  std::optional<uint64_t> find(const K& key) const {
    if (index_.empty()) return scan(key);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<K>& values() const { return values_; }
  std::vector<K> take_values() {
    index_.clear();
    return std::move(values_);
  }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // Forgets every key, keeping the storage of the first few.
  void clear() {
    values_.clear();
    if (!index_.empty()) {
      index_ = {};
      std::vector<K>().swap(values_);
    }
  }

 private:
  static constexpr size_t kScanned = 8;
  std::optional<uint64_t> scan(const K& key) const {
    for (size_t i = 0; i < values_.size(); ++i) {
      if (Eq{}(values_[i], key)) return i;
    }
    return std::nullopt;
  }

  std::vector<K> values_;  // in order of first registration
  std::unordered_map<K, uint64_t, Hash, Eq> index_;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_ENCODING_VALUE_REGISTER_H_
