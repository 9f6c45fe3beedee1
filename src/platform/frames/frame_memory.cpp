/*
 * Allocates and frees page-aligned frame memory.
 */
#include "platform/frames/frame_memory.h"

#include <cstdlib>

namespace ovc::platform::frames {

std::unique_ptr<HeapFrameMemory> HeapFrameMemory::make(size_t size) {
  constexpr size_t kPage = 4096;
  // aligned_alloc wants a multiple of the alignment: 5000 bytes take 8192, though size() still
  // reports 5000.
  const size_t rounded = (size + kPage - 1) / kPage * kPage;
  void* data = std::aligned_alloc(kPage, rounded == 0 ? kPage : rounded);
  if (!data) return nullptr;
  return std::unique_ptr<HeapFrameMemory>(new HeapFrameMemory(static_cast<uint8_t*>(data), size));
}

HeapFrameMemory::~HeapFrameMemory() { std::free(data_); }

}  // namespace ovc::platform::frames
