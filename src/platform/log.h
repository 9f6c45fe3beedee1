#pragma once

#include <functional>
#include <string_view>

namespace ovc::platform {

// Writes one log line verbatim (never interpreted as a format): to the system
// log and to stderr, whole lines, one writer at a time.
void logLine(std::string_view line);

// Replaces where log lines go; an empty sink restores the system log. For tests.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace ovc::platform
