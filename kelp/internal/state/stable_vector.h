// StableVector: a vector whose elements never move. It grows by blocks of
// doubling size (16, 32, 64, ... elements), so growing copies nothing, an
// element's address stays valid for its life, and a large table is never
// held twice while it grows. Element i lives in block k = floor(log2(i / 16
// + 1)) at offset i - 16 * (2^k - 1). Blocks are table memory: a large one
// sits on huge pages.
#ifndef KELP_INTERNAL_STATE_STABLE_VECTOR_H_
#define KELP_INTERNAL_STATE_STABLE_VECTOR_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "kelp/internal/state/table_memory.h"

namespace kelp {

template <typename T>
class StableVector {
 public:
  StableVector() noexcept = default;
  StableVector(StableVector&& o) noexcept { take(o); }
  StableVector& operator=(StableVector&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  // A copy of each element (T must be copyable).
  StableVector(const StableVector& o) {
    for (size_t i = 0; i < o.size_; ++i) emplace_back(o[i]);
  }
  StableVector& operator=(const StableVector& o) {
    if (this != &o) *this = StableVector(o);
    return *this;
  }
  ~StableVector() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return *at(i); }
  const T& operator[](size_t i) const { return *at(i); }

  template <typename... A>
  T& emplace_back(A&&... args) {
    const size_t k = block_of(size_);
    if (size_ == first_of(k)) {
      blocks_[k] = static_cast<T*>(allocate_table_block(block_size(k) * sizeof(T), alignof(T)));
      based_[k] = reinterpret_cast<uintptr_t>(blocks_[k]) - first_of(k) * sizeof(T);
    }
    T* p = new (at(size_)) T(std::forward<A>(args)...);
    ++size_;
    return *p;
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void push_back(const T& v) { emplace_back(v); }

  void clear() noexcept {
    for (size_t i = size_; i > 0; --i) std::destroy_at(at(i - 1));
    for (size_t k = 0; k < kBlocks && blocks_[k]; ++k) {
      release_table_block(blocks_[k], block_size(k) * sizeof(T), alignof(T));
      blocks_[k] = nullptr;
      based_[k] = 0;
    }
    size_ = 0;
  }

 private:
  static constexpr size_t kFirst = 16;
  static constexpr size_t kBlocks = 29;  // room for 16 * (2^29 - 1) elements

  static size_t block_size(size_t k) { return kFirst << k; }
  // The block of element i, and the index of a block's first element.
  static size_t block_of(size_t i) { return static_cast<size_t>(std::bit_width(i / kFirst + 1)) - 1; }
  static size_t first_of(size_t k) { return (kFirst << k) - kFirst; }
  // Each block's address less its first index's elements: element i is at
  // based_[block_of(i)] + i * sizeof(T), one load and no offset to work out.
  T* at(size_t i) const { return reinterpret_cast<T*>(based_[block_of(i)] + i * sizeof(T)); }
  void take(StableVector& o) noexcept {
    for (size_t k = 0; k < kBlocks; ++k) {
      blocks_[k] = std::exchange(o.blocks_[k], nullptr);
      based_[k] = std::exchange(o.based_[k], 0);
    }
    size_ = std::exchange(o.size_, 0);
  }

  T* blocks_[kBlocks] = {};
  uintptr_t based_[kBlocks] = {};
  size_t size_ = 0;
};

}  // namespace kelp

#endif  // KELP_INTERNAL_STATE_STABLE_VECTOR_H_
