#include "platform/x11/x11_connection.h"

#include <X11/Xauth.h>

#include <mutex>

namespace ovc::platform::x11 {

std::string displayForMessages() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "DISPLAY is not set";
  return std::string("DISPLAY=") + display;
}

std::string connectionFailure(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "no X server answered (is one running there, and may this user connect to it?)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks an extension the connection needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "DISPLAY is missing or not a valid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor to the X server failed";
    default:
      return "the connection failed (XCB error " + std::to_string(code) + ")";
  }
}

Connection connectToDisplay(OptionalError& error) {
  error.reset();
  // Every xcb_connect asks libXau for the authority file's name, which it keeps
  // in one static buffer, unlocked, and allocates on the first call. Streams
  // and display lists connect from threads of their own: make that first call
  // once, before any of them, so that later calls only rewrite the same bytes.
  static std::once_flag authorityFileNamed;
  std::call_once(authorityFileNamed, [] { XauFileName(); });
  int screenNumber = 0;
  ConnectionPtr connection(xcb_connect(nullptr, &screenNumber));
  // xcb_connect never returns null; a failed connection carries its reason.
  if (const int code = xcb_connection_has_error(connection.get())) {
    error = x11Error(ErrorCode::cannotConnect,
                     "Cannot connect to the X server (" + displayForMessages() +
                         "): " + connectionFailure(code));
    return {};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    error = x11Error(ErrorCode::cannotConnect,
                     "Cannot connect to the X server (" + displayForMessages() + "): " +
                         connectionFailure(XCB_CONN_CLOSED_INVALID_SCREEN));
    return {};
  }
  return Connection{std::move(connection), it.data};
}

Error connectionLost(xcb_connection_t* connection) {
  const int code = xcb_connection_has_error(connection);
  return x11Error(ErrorCode::connectionLost,
                  "The connection to the X server was lost (" + displayForMessages() + "): " +
                      (code == XCB_CONN_ERROR ? std::string("the server closed it or went away")
                                              : connectionFailure(code)));
}

namespace {

const char* coreErrorName(uint8_t code) {
  static const char* const names[] = {
      nullptr,     "BadRequest", "BadValue",    "BadWindow",   "BadPixmap",  "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess",  "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength",  "BadImplementation"};
  return code < sizeof names / sizeof names[0] ? names[code] : nullptr;
}

}  // namespace

std::string requestFailure(const char* what, const xcb_generic_error_t& error) {
  const char* name = coreErrorName(error.error_code);
  std::string text = std::string(what) + " failed: ";
  text += name ? name : "X error " + std::to_string(error.error_code);
  text += " (request " + std::to_string(error.major_code) + "." +
          std::to_string(error.minor_code) + ")";
  return text;
}

}  // namespace ovc::platform::x11
