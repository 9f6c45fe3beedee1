#pragma once

#include <string>

namespace ovc::grab {

// Why a capture in this Wayland session cannot start: the session bus, or the
// desktop portal's ScreenCast on it, is missing. Empty when the portal answers
// (or when ovc-grab is built without Wayland support, where nothing is asked).
std::string missingScreenCastPortal();

}  // namespace ovc::grab
