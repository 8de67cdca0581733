// Errors travel as values: a Result<T> holds either a T or an Error whose
// text is what the user finally sees. Lower layers produce short texts and
// callers wrap them with context ("Failed to open GGUF file: {path}: {e}").
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace quarn {

struct Error {
  std::string text;
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  // Prefix with context, separated by ": ".
  Error wrap(const std::string& context) const { return Error(context + ": " + text); }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

// Internal invariant failure: a fault, not an error. It throws so that the
// Python boundary can poison the engine mutex and raise its panic exception.
struct Fault {
  std::string what;
};
[[noreturn]] inline void fault(std::string what) { throw Fault{std::move(what)}; }

#define QUARN_CHECK(cond, msg)                                  \
  do {                                                          \
    if (!(cond)) ::quarn::fault(std::string("invariant: ") + (msg)); \
  } while (0)

}  // namespace quarn
