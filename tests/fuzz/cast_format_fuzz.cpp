// The format a PipeWire producer settles on (SPA_PARAM_Format), read as the
// portal stream reads it.

#include <spa/pod/pod.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/portal/cast_frames.h"

using ovc::platform::portal::CastFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // PipeWire hands a param on only whole and 8-byte aligned.
  if (size < sizeof(spa_pod) || size > (1u << 20)) return 0;
  std::vector<uint64_t> aligned((size + 7) / 8);
  std::memcpy(aligned.data(), data, size);
  const auto* pod = reinterpret_cast<const spa_pod*>(aligned.data());
  if (SPA_POD_SIZE(pod) > size) return 0;
  const CastFormat format = ovc::platform::portal::parseCastFormat(pod);
  if (format.status == CastFormat::Status::ok &&
      (format.width < 1 || format.height < 1 ||
       format.width > ovc::platform::portal::kMaxCastSide ||
       format.height > ovc::platform::portal::kMaxCastSide)) {
    std::abort();  // a size that no frame may have
  }
  return 0;
}
