// ArrayVec: a fixed-capacity array of at most N values kept inline, with
// its count. The values of a list delta item live in one, so an item is a
// fixed-size record and a rope's leaves need no allocation of their own.
//
//   storage: room for N values, constructed in place from the front
//   count:   values held (0 to N)
#ifndef KELP_DELTA_ARRAY_VEC_H_
#define KELP_DELTA_ARRAY_VEC_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "kelp/common/debug.h"

namespace kelp {

template <typename T, size_t N = 8>
class ArrayVec {
 public:
  static constexpr size_t kCapacity = N;

  ArrayVec() = default;
  ArrayVec(std::initializer_list<T> values) {
    for (const T& v : values) push(v);
  }
  ArrayVec(const ArrayVec& o) {
    for (size_t i = 0; i < o.len_; ++i) new (slot(i)) T(o[i]);
    len_ = o.len_;
  }
  ArrayVec(ArrayVec&& o) noexcept {
    for (size_t i = 0; i < o.len_; ++i) new (slot(i)) T(std::move(o[i]));
    len_ = o.len_;
    o.clear();
  }
  ArrayVec& operator=(const ArrayVec& o) {
    if (this != &o) {
      ArrayVec tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  ArrayVec& operator=(ArrayVec&& o) noexcept {
    if (this != &o) {
      clear();
      for (size_t i = 0; i < o.len_; ++i) new (slot(i)) T(std::move(o[i]));
      len_ = o.len_;
      o.clear();
    }
    return *this;
  }
  ~ArrayVec() { clear(); }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == N; }

  // i < size().
  T& operator[](size_t i) { return *std::launder(reinterpret_cast<T*>(slot(i))); }
  const T& operator[](size_t i) const { return *std::launder(reinterpret_cast<const T*>(slot(i))); }
  T* begin() { return len_ == 0 ? nullptr : &(*this)[0]; }
  T* end() { return begin() + len_; }
  const T* begin() const { return len_ == 0 ? nullptr : &(*this)[0]; }
  const T* end() const { return begin() + len_; }
  std::span<const T> span() const { return {begin(), len_}; }

  // Appends one value; a full array is a fatal stop.
  void push(T value) {
    if (len_ == N) fatal("internal error: entered unreachable code");
    new (slot(len_)) T(std::move(value));
    ++len_;
  }
  // Copies the other's values to the end; more than N together is a fatal stop.
  void append(const ArrayVec& other) {
    if (len_ + other.len_ > N) fatal("called `Result::unwrap()` on an `Err` value");
    for (size_t i = 0; i < other.len_; ++i) new (slot(len_ + i)) T(other[i]);
    len_ += other.len_;
  }
  // Copies the other's values to the front; more than N together is a fatal stop.
  void prepend(const ArrayVec& other) {
    if (len_ + other.len_ > N) fatal("internal error: entered unreachable code");
    size_t k = other.len_;
    for (size_t i = len_; i > 0; --i) {
      new (slot(i - 1 + k)) T(std::move((*this)[i - 1]));
      (*this)[i - 1].~T();
    }
    for (size_t i = 0; i < k; ++i) new (slot(i)) T(other[i]);
    len_ += k;
  }
  // Inserts copies of the other's values before position `at` (at most
  // size()); more than N together is a fatal stop.
  void insert(size_t at, const ArrayVec& other) {
    if (at > len_) fatal("ArrayVec insert position beyond its values");
    ArrayVec tail = split_off(at);
    append(other);
    append(tail);
  }
  // The values from `at` (at most size()) on, as a new array; this keeps
  // the first `at`.
  ArrayVec split_off(size_t at) {
    if (at > len_) fatal("ArrayVec split position beyond its values");
    ArrayVec right;
    for (size_t i = at; i < len_; ++i) {
      new (right.slot(i - at)) T(std::move((*this)[i]));
      (*this)[i].~T();
    }
    right.len_ = len_ - at;
    len_ = at;
    return right;
  }
  // Copies of the values [a, b); a > b or b > size() is a fatal stop.
  ArrayVec from_range(size_t a, size_t b) const {
    if (a > b || b > len_) fatal("range end index out of range for ArrayVec");
    ArrayVec out;
    for (size_t i = a; i < b; ++i) out.push((*this)[i]);
    return out;
  }
  void clear() {
    for (size_t i = 0; i < len_; ++i) (*this)[i].~T();
    len_ = 0;
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    if (a.len_ != b.len_) return false;
    for (size_t i = 0; i < a.len_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

  // "ArrayVec { vec: [..] }" with each value's debug form.
  template <typename F>
  std::string debug_string(F&& value_debug) const {
    std::string out = "ArrayVec { vec: [";
    for (size_t i = 0; i < len_; ++i) {
      if (i > 0) out += ", ";
      out += value_debug((*this)[i]);
    }
    return out + "] }";
  }

 private:
  void* slot(size_t i) { return storage_ + i * sizeof(T); }
  const void* slot(size_t i) const { return storage_ + i * sizeof(T); }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  uint8_t len_ = 0;
};

}  // namespace kelp

#endif  // KELP_DELTA_ARRAY_VEC_H_
