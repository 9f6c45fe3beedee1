#include "platform/frames/frame_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace ovc::platform::frames {

std::unique_ptr<HeapFrameMemory> HeapFrameMemory::make(size_t size) {
  constexpr size_t kPage = 4096;
  const size_t rounded = (size + kPage - 1) / kPage * kPage;
  void* data = std::aligned_alloc(kPage, rounded == 0 ? kPage : rounded);
  if (!data) return nullptr;
  return std::unique_ptr<HeapFrameMemory>(new HeapFrameMemory(static_cast<uint8_t*>(data), size));
}

HeapFrameMemory::~HeapFrameMemory() { std::free(data_); }

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The whole pages inside [data, data + size), or an empty range.
std::pair<uint8_t*, size_t> wholePages(const uint8_t* data, size_t size) {
  const uintptr_t page = pageSize();
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t end = (begin + size) / page * page;
  if (end <= first) return {nullptr, 0};
  return {reinterpret_cast<uint8_t*>(first), end - first};
}

}  // namespace

void mapInReadPages(const uint8_t* data, size_t size) {
#ifdef MADV_POPULATE_READ
  // One call instead of a fault per few pages; older kernels refuse it and
  // the read faults the pages in as before.
  const auto [pages, bytes] = wholePages(data, size);
  if (bytes != 0) madvise(pages, bytes, MADV_POPULATE_READ);
#else
  (void)data, (void)size;
#endif
}

void letGoOfReadPages(const uint8_t* data, size_t size) {
  const auto [pages, bytes] = wholePages(data, size);
  if (bytes != 0) madvise(pages, bytes, MADV_DONTNEED);
}

}  // namespace ovc::platform::frames
