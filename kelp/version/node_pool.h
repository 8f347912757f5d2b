// NodePool: an allocator for node-based containers copied whole again and
// again (version vectors and the many-id frontiers of a document with many
// peers or heads): one-object allocations, a node each, go back to a list
// of the thread's own for the next copy instead of to malloc, which spends
// more on a node than the copy does. Arrays (bucket tables) and builds
// with AddressSanitizer, which must see every free, use std::allocator.
#ifndef KELP_VERSION_NODE_POOL_H_
#define KELP_VERSION_NODE_POOL_H_

#include <cstddef>
#include <memory>

namespace kelp {

#if defined(__SANITIZE_ADDRESS__)
#define KELP_NODE_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELP_NODE_POOL_OFF 1
#endif
#endif

template <typename T>
class NodePool {
 public:
  using value_type = T;

  NodePool() noexcept = default;
  template <typename U>
  NodePool(const NodePool<U>&) noexcept {}  // NOLINT: rebinding, as std::allocator

  T* allocate(size_t n) {
#ifndef KELP_NODE_POOL_OFF
    if (n == 1) {
      Free& f = free_list();
      if (f.head != nullptr) {
        Block* b = f.head;
        f.head = b->next;
        --f.count;
        return reinterpret_cast<T*>(b);
      }
    }
#endif
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, size_t n) noexcept {
#ifndef KELP_NODE_POOL_OFF
    Free& f = free_list();
    if (n == 1 && f.count < kKept) {
      Block* b = reinterpret_cast<Block*>(p);
      b->next = f.head;
      f.head = b;
      ++f.count;
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const NodePool&, const NodePool&) { return true; }

 private:
  // A free node holds the link to the next one.
  struct Block {
    Block* next;
  };
  static_assert(sizeof(T) >= sizeof(Block) && alignof(T) >= alignof(Block), "a node holds the free list's link");
  struct Free {
    Block* head = nullptr;
    size_t count = 0;
    ~Free() {
      while (head != nullptr) {
        Block* next = head->next;
        std::allocator<T>().deallocate(reinterpret_cast<T*>(head), 1);
        head = next;
      }
      count = 0;
    }
  };
  // At most this many nodes wait per thread and node type.
  static constexpr size_t kKept = size_t{1} << 16;

  static Free& free_list() {
    thread_local Free f;
    return f;
  }
};

}  // namespace kelp

#endif  // KELP_VERSION_NODE_POOL_H_
