#pragma once

// Talking to the desktop portal (org.freedesktop.portal.Desktop) on the GLib
// thread: method calls, whose replies come back there, and portal requests,
// whose answers come later as a Response signal on the request's own object.
// Nothing here knows what is asked for: screen_cast_handshake.h does.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "platform/portal/glib_ptr.h"
#include "platform/runtime/expected.h"

namespace ovc::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";

// A method's reply: its value and the descriptors that came with it.
struct MethodReply {
  GlibPtr<GVariant> value;
  GlibPtr<GUnixFDList> fds;
};
using ReplyHandler = std::function<void(Expected<MethodReply>)>;

// Calls `method` of the portal's `interface`; the reply, or the error (its
// text begins with `what`), comes to `handler` once, on the GLib thread. A
// handler that throws is told so once more, as an error.
void callPortal(GDBusConnection* connection, const char* interface, const char* method,
                GVariant* parameters, const char* replyType, const char* what,
                ReplyHandler handler);

// A vardict of options, for a call's parameters (floating, as GVariant's new functions are).
GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries);

// A fresh handle_token for a request or a session, unique in the process.
std::string requestToken();

// A Request's answer: 0 done, 1 declined by the user, 2 failed otherwise.
struct Response {
  uint32_t code = 2;
  GlibPtr<GVariant> results;  // a vardict
};

// One ScreenCast request under way. The Response signal on the request's
// object is subscribed to before the call, so that none is missed; the
// answer, or the error of the call or of a malformed answer, comes to the
// handler once. Dropping the object drops the answer.
class PortalRequest {
 public:
  using Handler = std::function<void(Expected<Response>)>;

  // `parameters` carry `token` as their handle_token; `step` names what is
  // asked in an error's text ("select the screen to share").
  static std::shared_ptr<PortalRequest> send(GDBusConnection* connection, const char* method,
                                             const char* step, const std::string& token,
                                             GVariant* parameters, Handler handler);
  ~PortalRequest();
  PortalRequest(const PortalRequest&) = delete;
  PortalRequest& operator=(const PortalRequest&) = delete;

  const char* step() const { return step_; }

 private:
  PortalRequest(GDBusConnection* connection, const char* step, Handler handler);
  static void onResponse(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, void*) noexcept;
  void answer(Expected<Response> response);

  GDBusConnection* const connection_;  // the caller's; outlives the request
  const char* const step_;
  Handler handler_;
  unsigned signal_ = 0;
};

// The error of a request that the portal answered with a failure: the
// user's refusal (1) is ErrorCode::declined, anything else names the step
// and the backend's own message.
Error responseError(const char* step, const Response& response);

// A D-Bus failure with the portal's own message; a missing portal or a
// portal without screen casting says so.
Error busError(const char* what, const GError& error);

}  // namespace ovc::platform::portal
