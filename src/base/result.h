// Errors are values: a Result<T> holds either a T or an Error, and MaybeError is the result of an
// operation that yields nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tidefold {

struct Error {
  std::string message;
  int sysErrno = 0;  // the errno of a failed system call, else 0
};

using MaybeError = std::optional<Error>;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tidefold
