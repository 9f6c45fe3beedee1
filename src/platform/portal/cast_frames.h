#pragma once

// What a screen cast's producer says about its frames, read and checked: the
// format it chose, where a buffer's frame lies, and which rows its damage
// list covers. Nothing here trusts the producer; everything is a pure
// function of what it sent, so that it can be fuzzed alone.

#include <cstdint>
#include <optional>

#include "platform/frames/changed_rows.h"
#include "platform/frames/frame_ops.h"

struct spa_buffer;
struct spa_pod;

namespace ovc::platform::portal {

// The largest frame side this library asks for and accepts.
constexpr int kMaxCastSide = 16384;

struct CastFormat {
  enum class Status {
    ok,
    notRawVideo,  // not a format object of raw video: ignored
    otherPixels,  // raw video, but not 32-bit BGR or RGB
    badSize,      // a side of 0 or above kMaxCastSide
  };
  Status status = Status::notRawVideo;
  uint32_t videoFormat = 0;  // SPA_VIDEO_FORMAT_*
  int width = 0;
  int height = 0;
  bool rgb = false;  // bytes red, green, blue: swapped on the way
};

// Reads the format that the stream negotiated (SPA_PARAM_Format).
CastFormat parseCastFormat(const spa_pod* param);

enum class BufferFault {
  none,
  noData,      // no data block, or none mapped
  noFormat,    // the stream's format is not one frames can have
  dmaBuf,      // GPU memory, which is never asked for
  empty,       // a chunk of 0 bytes: a buffer that carries only the cursor
  corrupted,   // flagged so by the producer
  badStride,   // rows shorter than the format's width, or not of whole pixels
  misaligned,  // the frame does not start on a whole pixel
  tooSmall,    // less data than the format's frame needs
};

struct BufferFrame {
  BufferFault fault = BufferFault::noData;
  // The source rows, inside the buffer's data, when fault is none.
  frames::FrameView view;
};

// Where the frame of `format` lies in `buffer`, or why there is none.
BufferFrame frameOf(const spa_buffer& buffer, const CastFormat& format);

// A log line's words for a fault.
const char* describe(BufferFault fault);

// Marks in `rows` (one per frame row) the rows that the buffer's damage list
// covers, clipped to the frame; rectangles outside it mark nothing. False,
// marking nothing, when the buffer carries no damage list: then every row may
// have changed.
bool markDamage(const spa_buffer& buffer, int width, int height, frames::ChangedRows& rows);

// The producer's numbering of its buffers (the header's sequence number). A
// damage list says what changed since the producer's previous buffer, so the
// lists add up only while no buffer is lost on the way: a number that does not
// follow the last one seen means that damage went missing.
class BufferSequence {
 public:
  // Whether `buffer` is numbered right after the last buffer seen. False for
  // the first, after a gap, and for buffers without a header or whose
  // producer does not number them (the same number again).
  bool follows(const spa_buffer& buffer);

 private:
  std::optional<uint64_t> last_;
};

}  // namespace ovc::platform::portal
