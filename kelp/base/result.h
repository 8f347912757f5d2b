// Result<T>: the value of an engine operation that can fail because of its
// input. Expected failures are values, never exceptions across layers.
#ifndef KELP_BASE_RESULT_H_
#define KELP_BASE_RESULT_H_

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelp {

class KelpError;

// Holds either a T or an E. Accessing the wrong side is a broken invariant.
template <typename T, typename E = KelpError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (v_.index() != 0) std::abort();
  }
  std::variant<T, E> v_;
};

// Result<void>: success, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::in_place, std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace kelp

// Returns the error of `expr` from the enclosing function if it failed.
#define KELP_TRY(expr)                                            \
  do {                                                            \
    auto kelp_try_r_ = (expr);                                    \
    if (!kelp_try_r_.ok()) return std::move(kelp_try_r_).error(); \
  } while (0)

// Returns the error of `expr`, a Result<T>, from the enclosing function if it
// failed; otherwise moves its value into `lhs`, a declaration or an lvalue:
//   KELP_ASSIGN_OR_RETURN(ContainerState* state, wrapper.get_state_mut(idx));
// A statement of its own (not the body of an unbraced if); a type with a
// comma needs an alias. A declaration `auto&& x` binds the value where the
// Result holds it, for a T whose move is not free.
#define KELP_ASSIGN_OR_RETURN(lhs, expr) \
  KELP_ASSIGN_OR_RETURN_(KELP_RESULT_CONCAT_(kelp_aor_r_, __COUNTER__), lhs, expr)
#define KELP_ASSIGN_OR_RETURN_(r, lhs, expr) \
  auto r = (expr);                           \
  if (!r.ok()) return std::move(r).error();  \
  lhs = std::move(r).value()

// KELP_TRY and KELP_ASSIGN_OR_RETURN that return `map(error)` instead of the
// error itself: for a Result of another error type, or an error the caller
// turns into its own. `map` is a function or lambda taking the error:
//   KELP_ASSIGN_OR_RETURN_MAP(uint64_t n, read_varint_u64(r), ColumnarError::serialize);
#define KELP_TRY_MAP(expr, map)                                        \
  do {                                                                 \
    auto kelp_try_r_ = (expr);                                         \
    if (!kelp_try_r_.ok()) return map(std::move(kelp_try_r_).error()); \
  } while (0)
#define KELP_ASSIGN_OR_RETURN_MAP(lhs, expr, map) \
  KELP_ASSIGN_OR_RETURN_MAP_(KELP_RESULT_CONCAT_(kelp_aor_r_, __COUNTER__), lhs, expr, map)
#define KELP_ASSIGN_OR_RETURN_MAP_(r, lhs, expr, map) \
  auto r = (expr);                                    \
  if (!r.ok()) return map(std::move(r).error());      \
  lhs = std::move(r).value()

#define KELP_RESULT_CONCAT_(a, b) KELP_RESULT_CONCAT2_(a, b)
#define KELP_RESULT_CONCAT2_(a, b) a##b

#endif  // KELP_BASE_RESULT_H_
