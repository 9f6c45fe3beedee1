/*
 * Replaces the global allocation functions with versions over malloc and free, and lets a thread
 * make its own allocations fail. Arming resets a thread-local counter, and each operator new asks
 * shouldFail() before it allocates.
 */
#include "allocation_failures.h"

#include <cstdlib>
#include <new>

namespace ovc::test {
namespace {

struct ThreadFailures {
  bool armed = false;
  size_t counted = 0;
  size_t nth = 0;
  FailureMode mode = FailureMode::once;
};

thread_local ThreadFailures failures;

bool shouldFail() {
  if (!failures.armed) return false;
  const size_t index = ++failures.counted;
  // With nth 3, once fails index 3 alone, while fromThen fails 3, 4, 5 and onwards.
  return failures.mode == FailureMode::once ? index == failures.nth : index >= failures.nth;
}

}  // namespace

void failAllocations(size_t nth, FailureMode mode) { failures = {true, 0, nth, mode}; }

size_t stopFailingAllocations() {
  failures.armed = false;
  return failures.counted;
}

}  // namespace ovc::test

void* operator new(size_t size) {
  if (ovc::test::shouldFail()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Forwarding to the scalar form counts an array allocation exactly once.
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
