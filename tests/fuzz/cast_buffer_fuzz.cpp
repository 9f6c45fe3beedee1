// One buffer of a PipeWire producer: its chunk (offset, size, stride, flags),
// its block's size, the header and damage metadata, against the format the
// stream agreed on; the frame found in it is copied out as a frame is.

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/frames/changed_rows.h"
#include "platform/frames/frame_ops.h"
#include "platform/portal/cast_frames.h"

namespace {

using namespace ovc::platform;

// The fixed part of an input; damage rectangles follow it.
struct Input {
  uint16_t width, height;  // the format's
  uint8_t formatStatus;
  uint8_t dataType;
  uint8_t metas;       // bit 0: a header, bit 1: a damage list
  uint8_t damageTail;  // bytes of a last, partial rectangle
  uint32_t maxsize;
  uint32_t offset;
  uint32_t chunkSize;
  int32_t stride;
  int32_t chunkFlags;
  uint32_t headerFlags;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (size < sizeof in) return 0;
  std::memcpy(&in, data, sizeof in);
  data += sizeof in;
  size -= sizeof in;

  portal::CastFormat format;
  format.status = static_cast<portal::CastFormat::Status>(in.formatStatus % 4);
  format.width = in.width % 512;
  format.height = in.height % 512;
  const size_t blockSize = in.maxsize % (1 << 20);
  const auto block = std::make_unique<uint8_t[]>(blockSize + 1);  // never a size of 0

  spa_chunk chunk{in.offset, in.chunkSize, in.stride, in.chunkFlags};
  spa_data datas[1]{};
  datas[0].type = in.dataType % 2 ? SPA_DATA_MemFd : SPA_DATA_DmaBuf;
  datas[0].maxsize = static_cast<uint32_t>(blockSize);
  datas[0].data = block.get();
  datas[0].chunk = &chunk;

  spa_meta_header header{};
  header.flags = in.headerFlags;
  std::vector<spa_meta_region> regions(size / sizeof(spa_meta_region) + 1);
  std::memcpy(regions.data(), data, size);
  spa_meta metas[2]{};
  uint32_t n = 0;
  if (in.metas & 1) metas[n++] = {SPA_META_Header, sizeof header, &header};
  if (in.metas & 2) {
    const uint32_t bytes = static_cast<uint32_t>((size / sizeof(spa_meta_region)) *
                                                     sizeof(spa_meta_region) +
                                                 in.damageTail % sizeof(spa_meta_region));
    metas[n++] = {SPA_META_VideoDamage, bytes, regions.data()};
  }
  spa_buffer buffer{n, 1, metas, datas};

  const portal::BufferFrame frame = portal::frameOf(buffer, format);
  if (frame.fault == portal::BufferFault::none) {
    std::vector<uint8_t> out(static_cast<size_t>(frame.view.width) * frame.view.height * 4);
    frames::copyOpaque(frame.view,
                       {out.data(), frame.view.width, frame.view.height, frame.view.width * 4});
  }
  frames::ChangedRows rows(format.height);
  rows.clear();
  portal::markDamage(buffer, format.width, format.height, rows);
  return 0;
}
