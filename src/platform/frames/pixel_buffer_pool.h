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
#include <utility>
#include <vector>

#include "platform/frames/frame_memory.h"
#include "platform/frames/frame_ops.h"
#include "platform/runtime/expected.h"
#include "platform/runtime/serial_queue.h"
#include "platform/service/sample_buffer.h"
#include "platform/service/stream.h"
#include "platform/service/stream_configuration.h"

namespace ovc::platform::frames {

// However many frames a stream's configuration asks for, at most this many
// are in flight (queued or with the host) at once.
inline constexpr int64_t kMaxQueueDepth = 16;

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  class Buffer;
  class Lease;

  // `count` buffers of a width x height frame with rows of 4 * width bytes.
  // A buffer gets its memory when it is first filled, so that only the
  // buffers a host keeps busy are ever mapped.
  static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t count);
  // A stream's pool: frames of the configured size (the source's own where
  // none is set), as many as its queue depth, 1 to kMaxQueueDepth.
  static std::shared_ptr<PixelBufferPool> forStream(const StreamConfiguration& configuration,
                                                    int sourceWidth, int sourceHeight);
  ~PixelBufferPool();

  // A free buffer with its memory, for one frame: `allocate(bytesPerBuffer())`
  // (an Expected<std::unique_ptr<M>> of some FrameMemory M) gives a buffer
  // that has none its memory. An empty lease when every buffer is in flight
  // (the frame is dropped); the allocator's error when it fails.
  template <class Allocate>
  Expected<Lease> lease(Allocate&& allocate);

  // Every buffer's memory that has been given, those in flight too: a service
  // that lent it to a server takes it back from the server this way.
  void forEachMemory(const std::function<void(FrameMemory&)>& visit) const;

  // The buffer's place in the pool, 0 to size() - 1.
  size_t indexOf(const Buffer& buffer) const;

  // A leased buffer's frame, and its memory (given once, it stays for the buffer's life).
  static FrameView frame(Buffer& buffer);
  static FrameMemory& memory(Buffer& buffer);
  // The bytes a buffer's memory holds.
  size_t bytesPerBuffer() const;

  size_t size() const { return buffers_.size(); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  PixelBufferPool(int width, int height);
  // A buffer no sample refers to any more, or null when all are in flight.
  Buffer* acquire();
  static void giveBack(Buffer& buffer);
  static bool hasMemory(const Buffer& buffer);
  static void giveMemory(Buffer& buffer, std::unique_ptr<FrameMemory> memory);
  // Hands the filled buffer to `output` on `queue` as one screen sample.
  void deliver(Buffer& buffer, const std::shared_ptr<StreamOutput>& output, SerialQueue& queue,
               const Stream* sender);
  const int width_;
  const int height_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
};

// One buffer of the pool, taken for one frame: deliver() hands it on; a lease
// that ends without delivering gives the buffer back.
class PixelBufferPool::Lease {
 public:
  Lease() = default;  // no buffer was free
  Lease(Lease&& other) noexcept
      : pool_(other.pool_), buffer_(std::exchange(other.buffer_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (buffer_) giveBack(*buffer_);
  }

  explicit operator bool() const { return buffer_ != nullptr; }
  Buffer& buffer() const { return *buffer_; }

  // Hands the filled buffer to `output` on `queue` as one screen sample.
  void deliver(const std::shared_ptr<StreamOutput>& output, SerialQueue& queue,
               const Stream* sender) {
    pool_->deliver(*std::exchange(buffer_, nullptr), output, queue, sender);
  }

 private:
  friend class PixelBufferPool;
  Lease(PixelBufferPool* pool, Buffer* buffer) : pool_(pool), buffer_(buffer) {}
  PixelBufferPool* pool_ = nullptr;
  Buffer* buffer_ = nullptr;
};

template <class Allocate>
Expected<PixelBufferPool::Lease> PixelBufferPool::lease(Allocate&& allocate) {
  Lease lease(this, acquire());
  if (lease && !hasMemory(lease.buffer())) {
    auto memory = allocate(bytesPerBuffer());
    if (!memory) return std::move(memory.error());
    giveMemory(lease.buffer(), std::move(*memory));
  }
  return lease;
}

}  // namespace ovc::platform::frames
