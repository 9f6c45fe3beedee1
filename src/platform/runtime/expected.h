#pragma once

#include <utility>
#include <variant>

#include "platform/runtime/error.h"

namespace ovc::platform {

// A value, or the Error that prevented it: what an operation below the start
// and stop sequences returns when it has a value to give (see error.h).
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : held_(std::in_place_index<1>, std::move(error)) {}

  bool hasValue() const { return held_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  // The value; only when there is one.
  T& operator*() { return std::get<0>(held_); }
  const T& operator*() const { return std::get<0>(held_); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }

  // The error; only when there is no value.
  Error& error() { return std::get<1>(held_); }
  const Error& error() const { return std::get<1>(held_); }
  // The error when there is one, for code that passes an OptionalError on.
  [[nodiscard]] OptionalError errorIfAny() const {
    return hasValue() ? OptionalError{} : OptionalError{error()};
  }

 private:
  std::variant<T, Error> held_;
};

}  // namespace ovc::platform
