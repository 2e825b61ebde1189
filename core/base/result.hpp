// Result<T>: a value or an error, the return type of every fallible operation of the back end.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellomire::core {

// Declared only, which is enough to name it as the default error type; code that creates a Result
// with it needs the full definition, since the variant stores it by value.
struct CoreError;

// An error without a value type. It converts to any Result whose error type can be built from it,
// so a failure can pass from a function returning one type to a caller returning another.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = CoreError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Accepts whatever T can be constructed from, explicit constructors included, so a string
  // literal can be returned as a Result<std::string>. The two exclusions leave copies and moves of
  // a Result, and a plain T, to their own constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}             // NOLINT
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. With asserts compiled out, asking for the wrong side makes std::get throw
  // std::bad_variant_access.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves the value out, which lets move-only types through. The Result still reports ok()
  // afterwards but holds a moved-from value.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

struct Unit {};

// With no value to store, success is the flag ok_ alone, which starts true: `return {};` means
// success, and the error constructors clear it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Unit) {}                                        // NOLINT
  Result(E error) : e_(std::move(error)), ok_(false) {}  // NOLINT
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : e_(E(std::move(f.error))), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & {
    assert(!ok_);
    return *e_;
  }
  const E& error() const& {
    assert(!ok_);
    return *e_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(*e_);
  }

 private:
  // std::optional needs E complete here; a variant keeps this header free of error.hpp.
  struct Holder {
    // The monostate comes first so that a success can be built without E having a default
    // constructor; an error sits at index 1.
    std::variant<std::monostate, E> v;
    Holder() = default;
    explicit Holder(E e) : v(std::move(e)) {}
    E& operator*() { return std::get<1>(v); }
    const E& operator*() const { return std::get<1>(v); }
  };
  Holder e_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace pellomire::core

// Early return of an error. PM_TRY(auto x, expr) binds the value; PM_TRY_VOID(expr) only checks.
// The CO_ forms are for coroutines.
#define PM_CAT_(a, b) a##b
#define PM_CAT(a, b) PM_CAT_(a, b)
// Expands to several statements so that `decl` stays visible afterwards; it therefore cannot be
// the body of an if without braces. `expr` is evaluated once.
#define PM_TRY_IMPL_(tmp, decl, expr, ret)                            \
  auto tmp = (expr);                                                  \
  if (!tmp.ok()) ret ::pellomire::core::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define PM_TRY(decl, expr) PM_TRY_IMPL_(PM_CAT(pm_try_, __LINE__), decl, expr, return )
#define PM_CO_TRY(decl, expr) PM_TRY_IMPL_(PM_CAT(pm_try_, __LINE__), decl, expr, co_return )
// The loop runs once and makes the macro a single statement with its own scope, so the fixed name
// can be reused. A successful value is discarded.
#define PM_TRY_VOID(expr)                                                              \
  do {                                                                                 \
    auto pm_try_v_ = (expr);                                                           \
    if (!pm_try_v_.ok()) return ::pellomire::core::fail(std::move(pm_try_v_).error()); \
  } while (0)
#define PM_CO_TRY_VOID(expr)                                                              \
  do {                                                                                    \
    auto pm_try_v_ = (expr);                                                              \
    if (!pm_try_v_.ok()) co_return ::pellomire::core::fail(std::move(pm_try_v_).error()); \
  } while (0)
