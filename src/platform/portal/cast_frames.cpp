/*
 * Turns what a screen cast's stream sends into checked values for the capture code.
 * parseCastFormat gives the size and channel order, and frameOf needs that result to find the
 * pixel rows in a buffer's first data block. markDamage turns damage rectangles into row marks,
 * which count only when BufferSequence says the buffer directly follows the one before. Only
 * BufferSequence keeps state between calls, so it has to see the buffers in the order they arrive.
 */
#include "platform/portal/cast_frames.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cstring>

namespace ovc::platform::portal {

CastFormat parseCastFormat(const spa_pod* param) {
  CastFormat format;
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw info{};
  if (!param || !spa_pod_is_object(param) ||
      spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
    return format;
  }
  // SPA stores whatever id the producer sent in the enum's place: read it as
  // the number it is (a value outside the enum is no valid enum value).
  std::memcpy(&format.videoFormat, &info.format, sizeof format.videoFormat);
  switch (format.videoFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA: break;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: format.rgb = true; break;
    default: format.status = CastFormat::Status::otherPixels; return format;
  }
  // The upper bound also keeps the casts to int lossless and a packed row to at most 16384 * 4 =
  // 65536 bytes.
  if (info.size.width < 1 || info.size.height < 1 || info.size.width > kMaxCastSide ||
      info.size.height > kMaxCastSide) {
    format.status = CastFormat::Status::badSize;
    return format;
  }
  format.status = CastFormat::Status::ok;
  format.width = static_cast<int>(info.size.width);
  format.height = static_cast<int>(info.size.height);
  return format;
}

BufferFrame frameOf(const spa_buffer& buffer, const CastFormat& format) {
  BufferFrame frame;
  if (buffer.n_datas < 1 || !buffer.datas) return frame;
  const spa_data& data = buffer.datas[0];
  // Tested before the pointers: GPU memory may come unmapped and would then be reported as noData,
  // which the capture skips instead of ending the stream.
  if (data.type == SPA_DATA_DmaBuf) {
    frame.fault = BufferFault::dmaBuf;
    return frame;
  }
  if (!data.data || !data.chunk) return frame;
  if (format.status != CastFormat::Status::ok) {
    frame.fault = BufferFault::noFormat;
    return frame;
  }
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
      (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))) {
    frame.fault = BufferFault::corrupted;
    return frame;
  }
  if (data.chunk->size == 0) {
    frame.fault = BufferFault::empty;
    return frame;
  }
  const int64_t row = int64_t{format.width} * 4;
  // A stride of 0 is read as packed rows: width 1920 gives 7680. A negative stride falls below row
  // and is refused.
  const int64_t stride = data.chunk->stride != 0 ? data.chunk->stride : row;
  if (stride < row || stride % 4 != 0) {
    frame.fault = BufferFault::badStride;
    return frame;
  }
  const uint64_t offset = data.chunk->offset;
  if (offset % 4 != 0) {
    frame.fault = BufferFault::misaligned;
    return frame;
  }
  // The chunk's bytes that lie inside the mapped block.
  const uint64_t available = offset > data.maxsize
                                 ? 0
                                 : std::min<uint64_t>(data.chunk->size, data.maxsize - offset);
  // The last row needs no padding: 1920x1080 with stride 7936 needs 7936 * 1079 + 7680 = 8570624
  // bytes. An ok format has a height of at least 1, so height - 1 is not negative.
  const uint64_t needed = static_cast<uint64_t>(stride) * (format.height - 1) + row;
  if (needed > available) {
    frame.fault = BufferFault::tooSmall;
    return frame;
  }
  frame.fault = BufferFault::none;
  // The view borrows the buffer's memory, so it must be used before the buffer is queued back.
  frame.view = {static_cast<uint8_t*>(data.data) + offset, format.width, format.height,
                static_cast<int>(stride)};
  return frame;
}

const char* describe(BufferFault fault) {
  switch (fault) {
    case BufferFault::none: return "none";
    case BufferFault::noData: return "it holds no frame data";
    case BufferFault::noFormat: return "the stream's format has no usable frame size";
    case BufferFault::dmaBuf: return "it is in GPU memory";
    case BufferFault::empty: return "its chunk is empty (a cursor-only buffer)";
    case BufferFault::corrupted: return "the producer marked it corrupted";
    case BufferFault::badStride: return "its stride does not fit the format's width";
    case BufferFault::misaligned: return "its frame does not start on a whole pixel";
    case BufferFault::tooSmall: return "it is smaller than the format's frame";
  }
  return "unknown";
}

bool markDamage(const spa_buffer& buffer, int width, int height, frames::ChangedRows& rows) {
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
  if (!meta || !meta->data) return false;
  const spa_meta_region* region = nullptr;
  spa_meta_for_each(region, meta) {
    if (!spa_meta_region_is_valid(region)) break;  // the list's end
    const spa_region& r = region->region;
    // Summed in 64 bits, since a 32-bit position plus an unsigned 32-bit size can overflow an int.
    const int64_t left = r.position.x, top = r.position.y;
    const int64_t right = left + r.size.width, bottom = top + r.size.height;
    if (right <= 0 || left >= width || bottom <= 0 || top >= height) continue;
    // Columns only decide whether the rectangle touches the frame. With height 1080, top -10 and
    // bottom 20 mark 20 rows from row 0.
    const int64_t first = std::max<int64_t>(top, 0);
    const int64_t end = std::min<int64_t>(bottom, height);
    rows.mark(static_cast<int>(first), static_cast<int>(end - first));
  }
  // Also true for a list without a valid region, which says that nothing changed.
  return true;
}

bool BufferSequence::follows(const spa_buffer& buffer) {
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (!header) {
    // Forgetting the number makes the next buffer with a header count as a break too.
    last_.reset();
    return false;
  }
  const bool next = last_ && header->seq == *last_ + 1;
  // Stored after a gap as well, so counting resumes: after 7, 8 follows, 10 does not, and 11 does
  // again.
  last_ = header->seq;
  return next;
}

}  // namespace ovc::platform::portal
