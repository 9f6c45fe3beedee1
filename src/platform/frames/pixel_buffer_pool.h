#pragma once

// A fixed set of frame buffers, each handed out as a sample whose pixel buffer
// points into the buffer's memory. A buffer is free again once the sample and
// every copy of its pixel buffer are gone; until then the pool keeps itself
// (and the memory) alive, also after its stream has ended. Handing a buffer
// out allocates nothing: the reference counts live in storage of the buffer.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/frames/frame_memory.h"
#include "platform/frames/frame_ops.h"
#include "platform/sample_buffer.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"

namespace ovc::platform::frames {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  class Buffer;

  // `count` buffers of a width x height frame with rows of 4 * width bytes.
  // A buffer gets its memory when it is first filled (hasMemory/giveMemory),
  // so that only the buffers a host keeps busy are ever mapped.
  static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t count);
  ~PixelBufferPool();

  // A buffer no sample refers to any more, or null when all are in flight.
  Buffer* acquire();

  // Returns an acquired buffer that will not be delivered.
  static void giveBack(Buffer& buffer);

  // Hands the filled buffer to `output` on `queue` as one screen sample.
  void deliver(Buffer& buffer, const std::shared_ptr<StreamOutput>& output, SerialQueue& queue,
               const Stream* sender);

  // Every buffer's memory that has been given, those in flight too: a service
  // that lent it to a server takes it back from the server this way.
  void forEachMemory(const std::function<void(FrameMemory&)>& visit) const;

  // The buffer's place in the pool, 0 to size() - 1.
  size_t indexOf(const Buffer& buffer) const;

  static FrameView frame(Buffer& buffer);
  static FrameMemory& memory(Buffer& buffer);
  // For an acquired buffer: its memory, once given, stays for its life.
  static bool hasMemory(const Buffer& buffer);
  static void giveMemory(Buffer& buffer, std::unique_ptr<FrameMemory> memory);
  // The bytes a buffer's memory holds.
  size_t bytesPerBuffer() const;

  size_t size() const { return buffers_.size(); }

 private:
  PixelBufferPool(int width, int height);
  const int width_;
  const int height_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

}  // namespace ovc::platform::frames
