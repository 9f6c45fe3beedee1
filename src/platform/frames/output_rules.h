#pragma once

// The rules every service's stream applies when a screen output is added.

#include "platform/serial_queue.h"
#include "platform/stream.h"

namespace ovc::platform::frames {

// Why the output cannot be added, or null when it can. `hasOne`: the stream
// has its screen output already; `started`: its start has come.
inline const char* outputRefusal(const StreamOutput* output, StreamOutputType type,
                                 const SerialQueue* queue, bool hasOne, bool started) {
  if (!output || !queue) return "A stream output needs an output and a queue";
  if (type != StreamOutputType::screen) return "This stream captures the screen only, no audio";
  if (hasOne) return "The stream already has a screen output";
  if (started) return "A stream output is added before the stream starts";
  return nullptr;
}

}  // namespace ovc::platform::frames
