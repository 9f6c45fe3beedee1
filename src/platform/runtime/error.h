#pragma once

// How errors travel inside the library:
// - The start and stop sequences (src/stream) raise an ErrorException; each
//   task has one handler that catches it and records the error.
// - Everything below them returns its error: Expected<T> (expected.h) when the
//   operation has a value, OptionalError (set: it failed) when it has none.
//   No error comes back through a parameter.
// - What the standard library or the runtime throws (bad_alloc, system_error
//   from a thread start) is caught where a service's thread, request or
//   handler begins, and becomes an Error there.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace ovc::platform {

// An error value: where it comes from (domain), a code within that domain and a
// message for people.
struct Error {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

using OptionalError = std::optional<Error>;

// The one textual form of an error, used both for the last-error text and for
// log lines: Error Domain=<domain> Code=<code> "<message>"
std::string describe(const Error& error);

// Carries an Error out of an asynchronous sequence to the one handler of its task.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)) {}
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  Error error_;
};

// The text recorded when not even an error's own text can be allocated.
inline constexpr const char* kOutOfMemoryText = "out of memory";

// The text that build() makes, or kOutOfMemoryText when memory ran out: error
// paths must be able to record something, whatever happens.
template <class Build>
std::string textOrOutOfMemory(Build build) noexcept {
  try {
    return build();
  } catch (...) {
    return kOutOfMemoryText;  // short enough to need no allocation
  }
}

[[noreturn]] inline void raise(Error error) { throw ErrorException(std::move(error)); }

}  // namespace ovc::platform
