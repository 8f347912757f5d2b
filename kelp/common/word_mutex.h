// WordMutex: a plain mutex in one word, for the locks a document takes many
// times per edit (its lock-order mutexes, its arena's tables, its change
// store, its causal graph): an uncontended lock and release each change the
// word with one atomic operation, where a std::mutex makes two calls into
// the thread library. Waiting threads sleep on the word. Meets Lockable, so
// std::lock_guard and std::unique_lock take it.
#ifndef KELP_COMMON_WORD_MUTEX_H_
#define KELP_COMMON_WORD_MUTEX_H_

#include <atomic>

namespace kelp {

class WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  void lock() {
    int c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lock_contended(c);
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }
  // Held by any thread at this moment.
  bool held() const { return state_.load(std::memory_order_relaxed) != 0; }

 private:
  void lock_contended(int c) {
    // 2 tells the holder that someone may sleep on the word.
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }

  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and maybe waited for
};

}  // namespace kelp

#endif  // KELP_COMMON_WORD_MUTEX_H_
