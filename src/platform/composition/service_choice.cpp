// Which screen capture service this process uses, chosen once at first use
// among those built in: the desktop portal in a Wayland session that offers
// it, else X11. A Wayland session without the portal and without an X server
// still gets the portal service, whose starts then say what is missing.
#include <cstdlib>

#include "platform/service/screen_capture_service.h"
#if OVC_WITH_PORTAL
#include "platform/portal/portal_service.h"
#endif
#if OVC_WITH_X11
#include "platform/x11/x11_service.h"
#endif

namespace ovc::platform {

std::shared_ptr<ScreenCaptureService> createScreenCaptureService() {
#if OVC_WITH_PORTAL && OVC_WITH_X11
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool onlyWayland = (wayland && *wayland) && !(x11 && *x11);
  if (onlyWayland || portal::sessionOffersScreenCast()) return portal::makePortalService();
  return x11::makeX11Service();
#elif OVC_WITH_PORTAL
  return portal::makePortalService();
#else
  return x11::makeX11Service();
#endif
}

}  // namespace ovc::platform
