#include "platform/frames/pixel_buffer_pool.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace ovc::platform::frames {
namespace {

// Room for one shared_ptr control block (with the sample itself, for the
// sample's block). Larger requests, should a library version need them, fall
// back to the heap.
constexpr size_t kBlockStorage = 192;

}  // namespace

class PixelBufferPool::Buffer final : public PixelBuffer {
 public:
  Buffer(int width, int height) : width_(width), height_(height) {}

  int32_t lockBaseAddress(PixelBufferLockFlags) override {
    locks_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int32_t unlockBaseAddress(PixelBufferLockFlags) override {
    locks_.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  const uint8_t* baseAddress() const override {
    return locks_.load(std::memory_order_relaxed) > 0 ? memory_->data() : nullptr;
  }
  size_t width() const override { return static_cast<size_t>(width_); }
  size_t height() const override { return static_cast<size_t>(height_); }
  size_t bytesPerRow() const override { return static_cast<size_t>(width_) * 4; }

  FrameView frame() { return {memory_->data(), width_, height_, width_ * 4}; }
  FrameMemory& memory() { return *memory_; }
  const FrameMemory* memoryIfAny() const { return memory_.get(); }
  void setMemory(std::unique_ptr<FrameMemory> memory) { memory_ = std::move(memory); }

  // Two blocks refer to a buffer in flight: the pixel buffer's control block
  // and the sample's. Each gives its count back when its storage is released.
  bool tryAcquire() {
    int expected = 0;
    return outstanding_.compare_exchange_strong(expected, 2, std::memory_order_acquire);
  }
  void giveBack() { outstanding_.store(0, std::memory_order_release); }
  void releaseBlock() { outstanding_.fetch_sub(1, std::memory_order_release); }

  void* storage(int block) { return storage_[block]; }

  // What the delivery on the output's queue needs; set before the item is
  // queued and taken by the item.
  std::shared_ptr<SampleBuffer> pendingSample;
  std::shared_ptr<StreamOutput> pendingOutput;
  const Stream* pendingSender = nullptr;

 private:
  std::unique_ptr<FrameMemory> memory_;
  int width_;
  int height_;
  std::atomic<int> locks_{0};
  std::atomic<int> outstanding_{0};
  alignas(std::max_align_t) std::byte storage_[2][kBlockStorage];
};

namespace {

// Serves exactly one allocation from a buffer's storage and frees the buffer's
// count on deallocation, the last thing shared_ptr does with a control block.
template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator(std::shared_ptr<PixelBufferPool> pool, PixelBufferPool::Buffer* buffer, int block)
      : pool(std::move(pool)), buffer(buffer), block(block) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other)  // NOLINT: rebinding
      : pool(other.pool), buffer(other.buffer), block(other.block) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) <= kBlockStorage && alignof(T) <= alignof(std::max_align_t)) {
      return static_cast<T*>(buffer->storage(block));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    // Unsized: clang does not declare the sized form without -fsized-deallocation.
    if (static_cast<void*>(p) != buffer->storage(block)) ::operator delete(p);
    buffer->releaseBlock();
  }

  template <class U>
  bool operator==(const BlockAllocator<U>& other) const noexcept {
    return buffer == other.buffer && block == other.block;
  }

  std::shared_ptr<PixelBufferPool> pool;  // keeps the buffer's storage alive
  PixelBufferPool::Buffer* buffer;
  int block;
};

struct KeepBuffer {
  void operator()(PixelBuffer*) const noexcept {}  // the pool owns the buffer
};

}  // namespace

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, size_t count) {
  std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool(width, height));
  for (size_t i = 0; i < count; ++i) {
    pool->buffers_.push_back(std::make_unique<Buffer>(width, height));
  }
  return pool;
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::forStream(
    const StreamConfiguration& configuration, int sourceWidth, int sourceHeight) {
  const int width = static_cast<int>(configuration.width() > 0 ? configuration.width()
                                                               : sourceWidth);
  const int height = static_cast<int>(configuration.height() > 0 ? configuration.height()
                                                                 : sourceHeight);
  const int64_t depth = std::clamp<int64_t>(configuration.queueDepth(), 1, kMaxQueueDepth);
  return make(width, height, static_cast<size_t>(depth));
}

PixelBufferPool::PixelBufferPool(int width, int height) : width_(width), height_(height) {}
PixelBufferPool::~PixelBufferPool() = default;

PixelBufferPool::Buffer* PixelBufferPool::acquire() {
  for (auto& buffer : buffers_) {
    if (buffer->tryAcquire()) return buffer.get();
  }
  return nullptr;
}

void PixelBufferPool::giveBack(Buffer& buffer) { buffer.giveBack(); }

void PixelBufferPool::forEachMemory(const std::function<void(FrameMemory&)>& visit) const {
  for (const auto& buffer : buffers_) {
    if (buffer->memoryIfAny()) visit(buffer->memory());
  }
}
bool PixelBufferPool::hasMemory(const Buffer& buffer) { return buffer.memoryIfAny() != nullptr; }

void PixelBufferPool::giveMemory(Buffer& buffer, std::unique_ptr<FrameMemory> memory) {
  buffer.setMemory(std::move(memory));
}

size_t PixelBufferPool::bytesPerBuffer() const { return static_cast<size_t>(width_) * height_ * 4; }

size_t PixelBufferPool::indexOf(const Buffer& buffer) const {
  size_t i = 0;
  while (i < buffers_.size() && buffers_[i].get() != &buffer) ++i;
  return i;
}

FrameView PixelBufferPool::frame(Buffer& buffer) { return buffer.frame(); }
FrameMemory& PixelBufferPool::memory(Buffer& buffer) { return buffer.memory(); }

void PixelBufferPool::deliver(Buffer& buffer, const std::shared_ptr<StreamOutput>& output,
                              SerialQueue& queue, const Stream* sender) {
  std::shared_ptr<PixelBuffer> pixels(static_cast<PixelBuffer*>(&buffer), KeepBuffer{},
                                      BlockAllocator<char>(shared_from_this(), &buffer, 0));
  buffer.pendingSample = std::allocate_shared<SampleBuffer>(
      BlockAllocator<SampleBuffer>(shared_from_this(), &buffer, 1), true, std::move(pixels));
  buffer.pendingOutput = output;
  buffer.pendingSender = sender;
  // One pointer: std::function keeps it inline, so queueing allocates nothing.
  queue.async([b = &buffer] {
    // Everything moves out first: dropping the sample may end the pool, and
    // with it the buffer.
    std::shared_ptr<SampleBuffer> sample = std::move(b->pendingSample);
    std::shared_ptr<StreamOutput> output = std::move(b->pendingOutput);
    const Stream* sender = b->pendingSender;
    output->streamDidOutputSampleBuffer(sender, sample, StreamOutputType::screen);
  });
}

}  // namespace ovc::platform::frames
