#pragma once

// Opening a screen cast with the desktop portal: the ScreenCast handshake
// (CreateSession; SelectSources with monitors, the cursor embedded when
// offered and the kept grant; Start, which may bring up the desktop's
// dialog; OpenPipeWireRemote) and its rules for starts that overlap.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/portal/portal_session.h"
#include "platform/runtime/error.h"

namespace ovc::platform::portal {

using OpenHandler = std::function<void(std::shared_ptr<PortalSession>, OptionalError)>;

// Exactly one answer, on the service's GLib thread: an open session whose
// casts the user chose, or why there is none. `start` numbers the host's
// starts in order (ScreenCaptureService::getShareableContentForStart); 0 is
// no numbered start, and opens a session of its own.
//
// Starts come one at a time, so a numbered start that finds the opening of
// an earlier one under way takes it over, whatever its step, the dialog and
// its answer included; the earlier start is told at once that it was
// stopped. A start numbered lower than one seen before is told so at once
// and never reaches the portal. A new opening first makes sure a PipeWire
// daemon answers (else it fails before the portal is asked). Openings that
// have passed this point are at most kMaxOpenings; later ones wait their turn.
void openScreenCast(uint64_t start, OpenHandler handler);

inline constexpr unsigned kMaxOpenings = 8;

}  // namespace ovc::platform::portal
