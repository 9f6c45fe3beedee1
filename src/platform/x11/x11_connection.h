#pragma once

// The process's X connections, one per display name, and the small helpers
// every X11 file uses: replies that free themselves and error values that say
// what went wrong in words.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/expected.h"
#include "platform/runtime/lock.h"

namespace ovc::platform::x11 {

inline constexpr const char* kErrorDomain = "OrvantaCapture.X11";

enum class ErrorCode : int64_t {
  cannotConnect = 1,      // no DISPLAY, nothing answered, bad screen
  connectionLost = 2,     // the X server went away while capturing
  unsupportedPixels = 3,  // the screen stores its pixels in a layout that cannot be read
  displayGone = 4,        // the captured monitor no longer exists
  requestFailed = 5,      // the X server refused a request
  invalidUse = 6,         // the stream was used out of order
  rootlessXwayland = 7,   // the server is a rootless XWayland: its root window is empty
};

inline Error x11Error(ErrorCode code, std::string message) {
  return Error{kErrorDomain, static_cast<int64_t>(code), std::move(message)};
}

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// XCB replies and errors are malloc'ed; this frees them on every path.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

// The one connection of this process to a display name, shared by the display
// queries and the streams of that server (XCB is thread-safe). It closes with
// its last user.
class SharedConnection : public std::enable_shared_from_this<SharedConnection> {
 public:
  SharedConnection(ConnectionPtr connection, const xcb_screen_t* screen, std::string displayName);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  xcb_connection_t* get() const { return connection_.get(); }
  const xcb_screen_t* screen() const { return screen_; }
  const std::string& displayName() const { return displayName_; }

  // Events reach a connection once, whoever reads them, so no user reads them
  // itself: this reads what has come and says how many events of these types
  // the connection has had so far. A user compares it with the count it saw last.
  uint64_t eventsReceived(std::initializer_list<uint8_t> types);
  // The same for events of an extension that come as generic events (XGE).
  uint64_t genericEventsReceived(uint8_t extension, std::initializer_list<uint16_t> types);

  // A user that sleeps on the connection's descriptor misses events that a
  // reading took in (a reply's read brings them along). Each reading that
  // takes in events writes to the eventfd of every waiting user, the reader's
  // own included: its look at the counts may have come before the reading, as
  // when one count is read after another. So a waiter that empties its
  // eventfd only in its sleep, and looks at the counts after each sleep, never
  // sleeps past an event. A user waits between these two calls.
  void addWaiter(int eventFd);
  void removeWaiter(int eventFd);

 private:
  void readEvents() REQUIRES(eventsLock_);

  const ConnectionPtr connection_;
  const xcb_screen_t* const screen_;
  const std::string displayName_;
  Lock eventsLock_;
  std::array<uint64_t, 128> received_ GUARDED_BY(eventsLock_){};  // by response type
  // Generic events by (extension << 16 | event type); few kinds.
  std::vector<std::pair<uint32_t, uint64_t>> genericReceived_ GUARDED_BY(eventsLock_);
  std::vector<int> waiters_ GUARDED_BY(eventsLock_);
};

// One user's hold on a shared connection.
struct Connection {
  std::shared_ptr<SharedConnection> shared;
  xcb_connection_t* connection = nullptr;  // shared's, for as long as it is held
  const xcb_screen_t* screen = nullptr;    // the screen the display name names
};

// The connection to `displayName` ("" when DISPLAY is not set): the open one,
// else a new one. A broken connection is left to its users and replaced. Its
// error says which display and why.
Expected<Connection> connectTo(const std::string& displayName);

// DISPLAY as the host has set it right now; "" when unset. Read once per
// start, on the start's own way: the host may change it at any time.
std::string displayFromEnvironment();

// For the tests: each reading of a connection's events waits this long first,
// so that events come in while a stream is between its looks at the counts.
void delayEventReadsForTesting(std::chrono::microseconds delay);

// A display name for messages: "DISPLAY=:1" or "DISPLAY is not set".
std::string displayForMessages(const std::string& displayName);

// What a broken connection means, from xcb_connection_has_error's code.
std::string connectionFailure(int code);

// The error for a connection that broke after it was made.
Error connectionLost(xcb_connection_t* connection);

// "<what> failed: BadMatch (request 73.4)" for an X protocol error.
std::string requestFailure(const char* what, const xcb_generic_error_t& error);

}  // namespace ovc::platform::x11
