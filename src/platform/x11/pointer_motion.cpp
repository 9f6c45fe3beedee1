#include "platform/x11/pointer_motion.h"

#include <xcb/xinput.h>

#include <atomic>

namespace ovc::platform::x11 {
namespace {

std::atomic<bool> xinputIgnored{false};

}  // namespace

void ignoreXInputForTesting(bool ignore) { xinputIgnored = ignore; }

PointerMotion::PointerMotion(const Connection& x) : x_(x) {
  if (xinputIgnored) return;
  xcb_connection_t* c = x.connection;
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  if (!input || !input->present) return;
  // Every stream of the connection asks for the same version: the server
  // refuses a client that names two.
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  // Raw events reach the root window whatever grabs are active from 2.1 on.
  if (!version || version->major_version < 2 ||
      (version->major_version == 2 && version->minor_version < 1)) {
    return;
  }
  extension_ = input->major_opcode;
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
  // For the whole connection, like the cursor's events: never deselected.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_input_xi_select_events_checked(c, x.screen->root, 1, &select.head)));
  if (error || xcb_connection_has_error(c)) return;
  available_ = true;
  seen_ = received();
}

uint64_t PointerMotion::received() const {
  return x_.shared->genericEventsReceived(extension_, {XCB_INPUT_RAW_MOTION, XCB_INPUT_MOTION});
}

bool PointerMotion::moved() { return !available_ || received() != seen_; }

void PointerMotion::taken() {
  if (available_) seen_ = received();
}

}  // namespace ovc::platform::x11
