#pragma once

// What the portal's answers say. Nothing in them is trusted: a signal's
// parameters come in whatever type its sender chose, and a method's reply is
// checked for its type by GDBus but not for what it refers to.

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/portal/portal_session.h"
#include "platform/runtime/expected.h"

namespace ovc::platform::portal {

// The string (or object path) at `key` of a vardict; "" when missing or of
// another type.
std::string lookupString(GVariant* dict, const char* key);

// The streams of Start's results; none when the key is missing or of another type.
std::vector<CastNode> parseStreams(GVariant* results);

// A Request's Response signal: its code and results (owned by the caller).
// False when the parameters are not (ua{sv}).
bool readResponse(GVariant* parameters, uint32_t& code, GVariant*& results);

// The PipeWire remote of an OpenPipeWireRemote reply ("(h)"), a descriptor of
// the caller's own, or why the reply names none that came with it.
Expected<int> remoteDescriptor(GVariant* reply, GUnixFDList* fds);

}  // namespace ovc::platform::portal
