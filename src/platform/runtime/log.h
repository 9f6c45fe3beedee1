#pragma once

#include <functional>
#include <string_view>

namespace ovc::platform {

// Writes one log line, `line` followed by `detail`, verbatim (never interpreted as
// a format): to the system log and to stderr, whole lines, one writer at a time.
// Never throws; to the system log it writes without allocating, so that a
// failure can still be logged when memory runs out.
void logLine(std::string_view line, std::string_view detail = {}) noexcept;

// Replaces where log lines go; an empty sink restores the system log. For tests.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace ovc::platform
