#pragma once

// Makes operator new fail on the calling thread, from a chosen allocation on,
// for the tests of the library's failure paths. Linked into one test binary
// only: it replaces the global operator new there.

#include <cstddef>

namespace ovc::test {

enum class FailureMode {
  once,      // only the chosen allocation fails
  fromThen,  // the chosen one and every later one fail
};

// The `nth` allocation of this thread from now on (1: the next) throws
// std::bad_alloc, as `mode` says. Other threads allocate as usual.
void failAllocations(size_t nth, FailureMode mode);
// Back to normal; returns how many allocations this thread asked for since
// failAllocations().
size_t stopFailingAllocations();

// Allocations that fail from the moment this object exists until it goes.
class NoMemoryHere {
 public:
  NoMemoryHere() { failAllocations(1, FailureMode::fromThen); }
  ~NoMemoryHere() { stopFailingAllocations(); }
  NoMemoryHere(const NoMemoryHere&) = delete;
  NoMemoryHere& operator=(const NoMemoryHere&) = delete;
};

}  // namespace ovc::test
