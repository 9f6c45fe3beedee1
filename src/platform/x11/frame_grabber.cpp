/*
 * Brings the pixels of a screen rectangle into client memory over XCB, through a shared segment or
 * as a copied reply. The constructor picks a starting method from the server's MIT-SHM answer, and
 * allocate() tries it, stepping down until one works. After that each frame is a send() and a
 * wait() on memory allocate() gave. Both steps share method_, which only moves toward GetImage, so
 * memory handed out earlier may still carry a segment when grabs no longer use one.
 */
#include "platform/x11/frame_grabber.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/x11/server_replies.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

constexpr size_t kPage = 4096;
// Integer division drops the remainder, so adding to - 1 first rounds up: 5000 bytes with a page
// of 4096 give 9095 / 4096 = 2 pages, 8192 bytes. An exact multiple stays as it is.
size_t roundUp(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

// File descriptors travel only over a local socket; sending one over TCP would
// break the connection.
bool canPassDescriptors(xcb_connection_t* connection) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  return getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address),
                     &size) == 0 &&
         address.ss_family == AF_UNIX;
}

// True when the server accepted the attach request.
bool attached(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  // Waits for the server to process the request. A null result means success but also comes from a
  // broken connection, hence the second test.
  Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
  return !error && !xcb_connection_has_error(connection);
}

// The server looks a System V id up in its own IPC namespace, which need not
// be ours (a relay such as ssh -X, a container): before it ever writes into
// the segment, let it read a mark from it and show it back.
bool serverSeesOurSegment(xcb_connection_t* connection, xcb_window_t root, xcb_shm_seg_t segment,
                          uint8_t* data) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr));
  if (!geometry) return false;
  // Random, so that no other segment holds it by chance; never zero in the
  // bits a pixel of the root's depth keeps (8 of them at depth 8).
  const uint32_t kept = geometry->depth >= 24 ? 0x00ffffffu : (1u << geometry->depth) - 1;
  // A new System V segment is filled with zeros, so a zero mark would also match somebody else's
  // fresh segment. Bit 0 is forced on and survives at any depth.
  const uint32_t mark = (std::random_device{}() & 0x00ffffffu) | 0x00010001u;
  std::memcpy(data, &mark, 4);
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  // The mark goes from the segment into a 1x1 pixmap of the root's depth and comes back in an
  // ordinary reply, so the test draws nothing on the screen.
  xcb_create_pixmap(connection, geometry->depth, pixmap, root, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, pixmap, 0, nullptr);
  xcb_shm_put_image(connection, pixmap, gc, 1, 1, 0, 0, 1, 1, 0, 0, geometry->depth,
                    XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, 1, 1, ~0u),
      nullptr));
  xcb_free_gc(connection, gc);
  xcb_free_pixmap(connection, pixmap);
  uint32_t seen = 0;
  if (!image || xcb_get_image_data_length(image.get()) < 4) return false;
  std::memcpy(&seen, xcb_get_image_data(image.get()), 4);
  // Bits above the root's depth need not come back from the pixmap. At depth 16 only the low
  // 0xffff of both values are compared.
  return (seen & kept) == (mark & kept);
}

}  // namespace

const char* describe(GrabMethod method) {
  switch (method) {
    case GrabMethod::sharedMemoryFd: return "MIT-SHM (memfd)";
    case GrabMethod::sharedMemorySysV: return "MIT-SHM (System V)";
    case GrabMethod::getImage: return "GetImage";
  }
  return "?";
}

// Each kind is freed by the counterpart of the call that made it. No request goes to the server
// from here, so this works without a connection.
ImageMemory::~ImageMemory() {
  switch (kind_) {
    case Kind::memfd: munmap(data_, size_); break;
    case Kind::sysv: shmdt(data_); break;
    case Kind::heap: std::free(data_); break;
  }
}

// method_ starts as getImage, so each early return leaves the grabber working without shared
// memory. Version 1.1 selects System V; 1.2 selects descriptor passing if the socket is local.
FrameGrabber::FrameGrabber(xcb_connection_t* connection, xcb_window_t root, int bitsPerPixel,
                           int scanlinePad)
    : connection_(connection), root_(root), bitsPerPixel_(bitsPerPixel), scanlinePad_(scanlinePad) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (!shm || !shm->present) return;
  Reply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
  if (!version) return;
  const bool fdPassing = (version->major_version > 1 ||
                          (version->major_version == 1 && version->minor_version >= 2)) &&
                         canPassDescriptors(connection);
  method_ = fdPassing ? GrabMethod::sharedMemoryFd : GrabMethod::sharedMemorySysV;
  sharedPixmaps_ = version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
}

std::unique_ptr<ImageMemory> FrameGrabber::allocateShared(size_t bytes) {
  const xcb_shm_seg_t segment = xcb_generate_id(connection_);
  if (segment == static_cast<xcb_shm_seg_t>(-1)) return nullptr;  // broken connection
  if (method_ == GrabMethod::sharedMemoryFd) {
    const int fd = memfd_create("orvanta-capture-frame", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* data = MAP_FAILED;
    // A new memfd has length zero, and touching a mapping beyond the file's end raises SIGBUS, so
    // the size is set before mapping.
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
      data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (data == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    // From here the mapping has an owner: if the attach is refused, returning null unmaps it. The
    // final 0 in the attach request means not read-only, as the server has to write the pixels.
    auto memory = std::make_unique<ImageMemory>(ImageMemory::Kind::memfd,
                                                static_cast<uint8_t*>(data), bytes, segment);
    // XCB closes the descriptor once it has been sent; the mapping stays ours.
    if (attached(connection_, xcb_shm_attach_fd_checked(connection_, segment, fd, 0))) {
      return memory;
    }
    return nullptr;
  }
  // 0600: a segment others may read would show them the screen.
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* data = shmat(id, nullptr, 0);
  if (data == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto memory = std::make_unique<ImageMemory>(ImageMemory::Kind::sysv, static_cast<uint8_t*>(data),
                                              bytes, segment);
  bool ok = attached(connection_, xcb_shm_attach_checked(connection_, segment, id, 0));
  // An accepted attach only proves that the server found some segment with this id. If it is not
  // ours, it is detached before any grab can write into it.
  if (ok && !serverSeesOurSegment(connection_, root_, segment, memory->data())) {
    xcb_shm_detach(connection_, segment);
    ok = false;
  }
  // Both sides are attached (or the server refused): nobody else may find it.
  shmctl(id, IPC_RMID, nullptr);
  // The removal above only marks the segment; the kernel frees it after the last detach. On
  // failure that happens as `memory` goes out of scope and calls shmdt.
  return ok ? std::move(memory) : nullptr;
}

Expected<std::unique_ptr<ImageMemory>> FrameGrabber::allocate(size_t bytes) {
  bytes = roundUp(bytes, kPage);
  // At most two refusals lead to getImage. A local failure, such as memfd_create or shmget
  // returning an error, counts as a refusal too, and later calls start from the method reached
  // here.
  while (method_ != GrabMethod::getImage) {
    if (auto memory = allocateShared(bytes)) return memory;
    if (xcb_connection_has_error(connection_)) return connectionLost(connection_);
    // Refused: a remote server, or no System V segments here. Try the next way.
    method_ = method_ == GrabMethod::sharedMemoryFd ? GrabMethod::sharedMemorySysV
                                                    : GrabMethod::getImage;
  }
  // aligned_alloc wants a size that is a multiple of the alignment. Segment 0 below marks the
  // memory as unshared, which send() and detach() test.
  void* data = std::aligned_alloc(64, roundUp(bytes, 64));
  if (!data) {
    return x11Error(ErrorCode::requestFailed,
                    "Out of memory for a frame of " + std::to_string(bytes) + " bytes");
  }
  return std::make_unique<ImageMemory>(ImageMemory::Kind::heap, static_cast<uint8_t*>(data), bytes,
                                       0);
}

void FrameGrabber::release(std::unique_ptr<ImageMemory> memory) {
  if (memory) detach(*memory);
}

void FrameGrabber::detach(const ImageMemory& memory) {
  // Heap memory has no segment to detach. On a broken connection the request could not be sent.
  if (memory.segment() && !xcb_connection_has_error(connection_)) {
    xcb_shm_detach(connection_, memory.segment());
  }
}

// Only queues the request, and keeps a plain pointer to `into`, which must therefore live until
// wait() is done. The protocol carries 16-bit positions and sizes, so the area has to fit them.
FrameGrabber::Pending FrameGrabber::send(const ScreenArea& area, ImageMemory& into, size_t offset) {
  Pending pending;
  pending.into = &into;
  pending.offset = offset;
  pending.area = area;
  const auto x = static_cast<int16_t>(area.x);
  const auto y = static_cast<int16_t>(area.y);
  const auto w = static_cast<uint16_t>(area.width);
  const auto h = static_cast<uint16_t>(area.height);
  // The method is tested as well as the segment: memory shared before a fall back to GetImage
  // still has its segment id.
  if (into.segment() && method_ != GrabMethod::getImage) {
    pending.shared = true;
    pending.sequence = xcb_shm_get_image(connection_, root_, x, y, w, h, ~0u,
                                         XCB_IMAGE_FORMAT_Z_PIXMAP, into.segment(),
                                         static_cast<uint32_t>(offset))
                           .sequence;
  } else {
    pending.sequence =
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u).sequence;
  }
  return pending;
}

// Takes the reply off the connection, so call it once for each Pending. It goes by pending.shared,
// not method_, because the method may have changed since this grab was sent.
GrabResult FrameGrabber::wait(const Pending& pending) {
  xcb_generic_error_t* e = nullptr;
  if (pending.shared) {
    Reply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(connection_, xcb_shm_get_image_cookie_t{pending.sequence}, &e));
    // Owns the error from here on, so every return below frees it.
    Reply<xcb_generic_error_t> error(e);
    if (reply) {
      if (imageCovers(reply->size, pending.area, rowBytes(pending.area.width), pending.into->size(),
                      pending.offset)) {
        return GrabStatus::ok;
      }
      return GrabStatus::geometryChanged;
    }
    if (error && error->error_code == XCB_MATCH) return GrabStatus::geometryChanged;
    if (!error) return connectionLost(connection_);
    // The segment was detached under us, or the server cannot use it any more:
    // the frames go on without shared memory, as a remote server's would.
    method_ = GrabMethod::getImage;
    // Goes one level deep at most: with method_ now getImage, send() returns a Pending that is not
    // shared.
    return wait(send(pending.area, *pending.into, pending.offset));
  }
  Reply<xcb_get_image_reply_t> reply(
      xcb_get_image_reply(connection_, xcb_get_image_cookie_t{pending.sequence}, &e));
  Reply<xcb_generic_error_t> error(e);
  if (reply) {
    const auto length = static_cast<size_t>(xcb_get_image_data_length(reply.get()));
    const size_t row = rowBytes(pending.area.width);
    if (!imageCovers(length, pending.area, row, pending.into->size(), pending.offset)) {
      return GrabStatus::geometryChanged;
    }
    // Copies whole padded rows. For 5x4 pixels at 16 bits with a 32-bit pad, a row is 80 bits,
    // padded to 12 bytes, so 48 bytes are copied.
    const size_t bytes = row * static_cast<size_t>(pending.area.height);
    std::memcpy(pending.into->data() + pending.offset, xcb_get_image_data(reply.get()), bytes);
    return GrabStatus::ok;
  }
  if (error && error->error_code == XCB_MATCH) return GrabStatus::geometryChanged;
  if (error) return x11Error(ErrorCode::requestFailed, requestFailure("GetImage", *error));
  return connectionLost(connection_);
}

}  // namespace ovc::platform::x11
