#pragma once

// Reading a fuzz input: a few fixed fields first, the reply as it came after them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ovc::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next bytes as a T (zero where the input has ended).
  template <class T>
  T take() {
    T value{};
    const size_t n = size_ < sizeof value ? size_ : sizeof value;
    if (n) std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }

  const uint8_t* rest() const { return data_; }
  size_t restSize() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// The rest of the input as XCB hands a reply over: 32 bytes and as many whole
// words as came, with the length field saying so (XCB reads exactly that many).
template <class T>
std::unique_ptr<T, FreeDeleter> xcbReply(const Input& in) {
  const size_t words = in.restSize() < 32 ? 0 : (in.restSize() - 32) / 4;
  const size_t size = 32 + words * 4;
  auto* bytes = static_cast<uint8_t*>(std::calloc(1, size));
  std::memcpy(bytes, in.rest(), in.restSize() < size ? in.restSize() : size);
  const uint32_t length = static_cast<uint32_t>(words);
  std::memcpy(bytes + 4, &length, sizeof length);  // every reply's length field
  return std::unique_ptr<T, FreeDeleter>(reinterpret_cast<T*>(bytes));
}

}  // namespace ovc::fuzz
