// Errors as values: every operation that can fail returns Result<T>. The text is what the
// operator or the user reads (Russian where it comes from us), so wrapping puts context in
// front: wrap("часть 3") of "timeout" reads "часть 3: timeout".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  Error wrap(std::string_view context) const {
    std::string t(context);
    t += ": ";
    t += text_;
    return Error(std::move(t));
  }
  bool operator==(const Error& o) const { return text_ == o.text_; }

 private:
  std::string text_;
};

}  // namespace base

#if defined(__cpp_lib_expected)
namespace base {
template <class T>
using Result = std::expected<T, Error>;
using std::unexpected;
}  // namespace base
#else
// Clang 14 (used for the fuzz targets) cannot compile libstdc++'s <expected>; this is the
// subset of it the project uses, with the same spelling.
#include <optional>
#include <type_traits>
#include <variant>
namespace base {
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  Result(U&& v) requires std::is_constructible_v<T, U&&> : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(unexpected<Error> e) : v_(std::in_place_index<1>, std::move(e).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& u) const& { return has_value() ? value() : T(std::forward<U>(u)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(unexpected<Error> e) : e_(std::move(e).error()) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};
}  // namespace base
#endif

namespace base {
using Status = Result<void>;

// fail("текст") as the error branch of any Result.
inline unexpected<Error> fail(std::string text) { return unexpected<Error>(Error(std::move(text))); }
inline unexpected<Error> fail(const Error& e) { return unexpected<Error>(e); }
}  // namespace base
