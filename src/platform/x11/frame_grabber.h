#pragma once

// Reads a rectangle of the root window into memory, the fastest way the server
// allows: MIT-SHM with a memfd passed to the server (1.2), else a System V
// segment, else plain GetImage (a remote server shares no memory with us).

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/frames/frame_memory.h"
#include "platform/runtime/error.h"
#include "platform/runtime/expected.h"
#include "platform/x11/monitor_list.h"

namespace ovc::platform::x11 {

enum class GrabMethod { sharedMemoryFd, sharedMemorySysV, getImage };
const char* describe(GrabMethod method);

// Memory for one frame. With shared memory the server writes straight into it.
// It stays valid after its connection is gone (the server then detaches by
// itself), so a frame still held by the host outlives its stream safely.
class ImageMemory final : public frames::FrameMemory {
 public:
  enum class Kind { memfd, sysv, heap };
  ImageMemory(Kind kind, uint8_t* data, size_t size, xcb_shm_seg_t segment)
      : kind_(kind), data_(data), size_(size), segment_(segment) {}
  ~ImageMemory() override;
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;

  uint8_t* data() const override { return data_; }
  size_t size() const override { return size_; }
  xcb_shm_seg_t segment() const { return segment_; }  // 0: not shared with the server

 private:
  Kind kind_;
  uint8_t* data_;
  size_t size_;
  xcb_shm_seg_t segment_;
};

enum class GrabStatus {
  ok,
  geometryChanged,  // BadMatch, or nothing of it on the screen: it left the screen while it resized
};

// How a grab went; an error when it failed.
using GrabResult = Expected<GrabStatus>;

inline bool grabbed(const GrabResult& result) { return result && *result == GrabStatus::ok; }

class FrameGrabber {
 public:
  // Looks once at what MIT-SHM the server offers; the first allocate() confirms
  // it. Pixels are `bitsPerPixel` wide, rows padded to `scanlinePad` bits.
  FrameGrabber(xcb_connection_t* connection, xcb_window_t root, int bitsPerPixel = 32,
               int scanlinePad = 32);

  GrabMethod method() const { return method_; }
  // The server makes pixmaps over shared segments (ZPixmap layout).
  bool sharedPixmaps() const { return sharedPixmaps_ && method_ != GrabMethod::getImage; }

  // Memory for `bytes`, shared with the server when it can be. A segment the
  // server refuses to attach moves the grabber down to the next method for
  // good; only a broken connection fails.
  Expected<std::unique_ptr<ImageMemory>> allocate(size_t bytes);

  // Gives memory back, detaching it from the server first.
  void release(std::unique_ptr<ImageMemory> memory);
  // The server lets go of the memory; ours stays mapped for whoever reads it.
  void detach(const ImageMemory& memory);

  // A grab in two halves, so that other requests can travel with it: send()
  // asks for `area` of the screen (rows of rowBytes(width)) to be written
  // into `into` from byte `offset` on, wait() collects the answer. A shared-memory grab that the
  // server refuses for any reason but BadMatch (BadAccess, BadAlloc,
  // BadShmSeg) moves the grabber to GetImage for good, and wait() grabs the
  // area again that way.
  struct Pending {
    unsigned int sequence = 0;
    bool shared = false;  // ShmGetImage into the segment, else GetImage copied into it
    ImageMemory* into = nullptr;
    size_t offset = 0;
    ScreenArea area;
  };
  Pending send(const ScreenArea& area, ImageMemory& into, size_t offset = 0);
  GrabResult wait(const Pending& pending);

  // The bytes of a row of `width` pixels as the server writes it.
  size_t rowBytes(int width) const {
    const size_t bits = static_cast<size_t>(width) * static_cast<size_t>(bitsPerPixel_);
    const auto pad = static_cast<size_t>(scanlinePad_);
    return (bits + pad - 1) / pad * (pad / 8);
  }

 private:
  std::unique_ptr<ImageMemory> allocateShared(size_t bytes);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  int bitsPerPixel_;
  int scanlinePad_;
  GrabMethod method_ = GrabMethod::getImage;
  bool sharedPixmaps_ = false;
};

}  // namespace ovc::platform::x11
