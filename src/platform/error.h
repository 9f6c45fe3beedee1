#pragma once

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
