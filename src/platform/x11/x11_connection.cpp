#include "platform/x11/x11_connection.h"

#include <unistd.h>
#include <xcb/bigreq.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xc_misc.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "platform/x11/server_socket.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace ovc::platform::x11 {
namespace {

// The connections alive in the process, to find one by name or by pointer.
class OpenConnections {
 public:
  void add(SharedConnection* connection) EXCLUDES(lock_) {
    LockGuard held(lock_);
    open_.push_back(connection);
  }
  void remove(SharedConnection* connection) EXCLUDES(lock_) {
    LockGuard held(lock_);
    std::erase(open_, connection);
  }

  // A working connection to `displayName` that still has a user.
  std::shared_ptr<SharedConnection> find(const std::string& displayName) EXCLUDES(lock_) {
    LockGuard held(lock_);
    for (SharedConnection* c : open_) {
      if (c->displayName() != displayName || xcb_connection_has_error(c->get())) continue;
      // Empty while its last user is letting go: its destructor waits for the lock.
      if (auto held = c->weak_from_this().lock()) return held;
    }
    return nullptr;
  }

  std::optional<std::string> nameOf(xcb_connection_t* connection) EXCLUDES(lock_) {
    LockGuard held(lock_);
    for (SharedConnection* c : open_) {
      if (c->get() == connection) return c->displayName();
    }
    return std::nullopt;
  }

 private:
  Lock lock_;
  std::vector<SharedConnection*> open_ GUARDED_BY(lock_);
};

OpenConnections& openConnections() {
  static auto* open = new OpenConnections;  // never destroyed: streams may outlive exit()
  return *open;
}

// One connect to a display name at a time, so that the starts that come
// meanwhile find its connection rather than open another; a server that does
// not answer holds up only the connects to itself.
class ConnectLocks {
 public:
  std::shared_ptr<Lock> of(const std::string& displayName) EXCLUDES(lock_) {
    LockGuard held(lock_);
    std::erase_if(byName_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<Lock>& slot = byName_[displayName];
    std::shared_ptr<Lock> connectLock = slot.lock();
    if (!connectLock) slot = connectLock = std::make_shared<Lock>();
    return connectLock;
  }

 private:
  Lock lock_;
  std::map<std::string, std::weak_ptr<Lock>> byName_ GUARDED_BY(lock_);
};

std::shared_ptr<Lock> connectLock(const std::string& displayName) {
  static auto* locks = new ConnectLocks;  // never destroyed, like the connections
  return locks->of(displayName);
}

// XCB's cache of extension data grows (by realloc) when an extension is first
// looked up, and hands out a pointer into it after letting go of its lock: a
// first lookup on one thread can pull the entry from under another's. So every
// extension the library uses, XCB's own included, is looked up once here,
// before the connection is shared; later lookups only read.
void lookUpExtensions(xcb_connection_t* connection) {
  xcb_extension_t* const used[] = {&xcb_big_requests_id, &xcb_xc_misc_id, &xcb_randr_id,
                                   &xcb_shm_id,          &xcb_xfixes_id,  &xcb_damage_id,
                                   &xcb_render_id,       &xcb_input_id};
  for (xcb_extension_t* extension : used) xcb_prefetch_extension_data(connection, extension);
  for (xcb_extension_t* extension : used) xcb_get_extension_data(connection, extension);
}

std::atomic<std::chrono::microseconds> eventReadDelay{};

Connection hold(std::shared_ptr<SharedConnection> shared) {
  Connection c{std::move(shared)};
  c.connection = c.shared->get();
  c.screen = c.shared->screen();
  return c;
}

Error cannotConnect(const std::string& displayName, const std::string& why) {
  return x11Error(ErrorCode::cannotConnect, "Cannot connect to the X server (" +
                                                displayForMessages(displayName) + "): " + why);
}

// Every name form goes through the socket opened here, so the set-up exchange
// runs outside any lock of the process: only the reading of the authority file
// is serialised. `code` is XCB's for a connection that could not be made;
// `opened` says whether something took the socket.
ConnectionPtr openConnection(const std::string& displayName, int& screen, int& code, bool& opened) {
  opened = false;
  code = XCB_CONN_ERROR;
  const std::optional<ServerAddress> address = parseServerAddress(displayName);
  if (!address) {
    code = XCB_CONN_CLOSED_PARSE_ERR;
    return nullptr;
  }
  screen = address->screen;
  const int fd = openServerSocket(*address);
  if (fd < 0) return nullptr;
  opened = true;
  Authority authority = authorityFor(fd, address->display);
  xcb_auth_info_t info{static_cast<int>(authority.name.size()), authority.name.data(),
                       static_cast<int>(authority.data.size()), authority.data.data()};
  // Takes the socket, also when it fails.
  ConnectionPtr connection(xcb_connect_to_fd(fd, &info));
  code = xcb_connection_has_error(connection.get());
  return connection;
}

// Whether something still accepts connections where `displayName` points: then
// a failed set-up was the server refusing us, not a server that went away.
bool serverListening(const std::string& displayName) {
  const std::optional<ServerAddress> address = parseServerAddress(displayName);
  const int fd = address ? openServerSocket(*address) : -1;
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

SharedConnection::SharedConnection(ConnectionPtr connection, const xcb_screen_t* screen,
                                   std::string displayName)
    : connection_(std::move(connection)), screen_(screen), displayName_(std::move(displayName)) {}

// The connection itself closes after this, once no one can find it any more.
SharedConnection::~SharedConnection() { openConnections().remove(this); }

void SharedConnection::readEvents() {
  const std::chrono::microseconds delay = eventReadDelay;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  bool any = false;
  while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(get())}) {
    any = true;
    const uint8_t type = event->response_type & 0x7f;
    ++received_[type];
    if (type != XCB_GE_GENERIC) continue;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    const uint32_t key = uint32_t{generic->extension} << 16 | generic->event_type;
    auto kind = std::find_if(genericReceived_.begin(), genericReceived_.end(),
                             [key](const auto& k) { return k.first == key; });
    if (kind == genericReceived_.end()) {
      genericReceived_.emplace_back(key, 1);
    } else {
      ++kind->second;
    }
  }
  if (!any) return;
  for (const int fd : waiters_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);  // full: awake already
  }
}

uint64_t SharedConnection::eventsReceived(std::initializer_list<uint8_t> types) {
  LockGuard held(eventsLock_);
  readEvents();
  uint64_t count = 0;
  for (const uint8_t type : types) count += received_[type & 0x7f];
  return count;
}

uint64_t SharedConnection::genericEventsReceived(uint8_t extension,
                                                 std::initializer_list<uint16_t> types) {
  LockGuard held(eventsLock_);
  readEvents();
  uint64_t count = 0;
  for (const uint16_t type : types) {
    const uint32_t key = uint32_t{extension} << 16 | type;
    for (const auto& [k, n] : genericReceived_) count += k == key ? n : 0;
  }
  return count;
}

void SharedConnection::addWaiter(int eventFd) {
  LockGuard held(eventsLock_);
  waiters_.push_back(eventFd);
}

void SharedConnection::removeWaiter(int eventFd) {
  LockGuard held(eventsLock_);
  std::erase(waiters_, eventFd);
}

Expected<Connection> connectTo(const std::string& displayName) {
  if (auto open = openConnections().find(displayName)) return hold(std::move(open));
  // XCB would read DISPLAY itself for an empty name, on whatever thread this is.
  if (displayName.empty()) {
    return cannotConnect(displayName, connectionFailure(XCB_CONN_CLOSED_PARSE_ERR));
  }
  const std::shared_ptr<Lock> lock = connectLock(displayName);
  LockGuard connecting(*lock);
  if (auto open = openConnections().find(displayName)) return hold(std::move(open));
  int screenNumber = 0;
  int code = 0;
  bool opened = false;
  ConnectionPtr connection = openConnection(displayName, screenNumber, code, opened);
  if (code) {
    connecting.unlock();
    connection.reset();
    const bool refused = code == XCB_CONN_ERROR && opened && serverListening(displayName);
    return cannotConnect(displayName,
                         refused ? "the X server refused the connection (its client table may "
                                   "be full, or this user may not connect to it)"
                                 : connectionFailure(code));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return cannotConnect(displayName, connectionFailure(XCB_CONN_CLOSED_INVALID_SCREEN));
  lookUpExtensions(connection.get());
  auto shared = std::make_shared<SharedConnection>(std::move(connection), it.data, displayName);
  openConnections().add(shared.get());
  return hold(std::move(shared));
}

void delayEventReadsForTesting(std::chrono::microseconds delay) { eventReadDelay = delay; }

std::string displayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  return display ? display : "";
}

std::string displayForMessages(const std::string& displayName) {
  if (displayName.empty()) return "DISPLAY is not set";
  return "DISPLAY=" + displayName;
}

std::string connectionFailure(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "no X server answered (is one running there?)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks an extension the connection needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "DISPLAY is missing or not a valid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor to the X server failed";
    default: return "the connection failed (XCB error " + std::to_string(code) + ")";
  }
}

Error connectionLost(xcb_connection_t* connection) {
  const int code = xcb_connection_has_error(connection);
  const std::optional<std::string> name = openConnections().nameOf(connection);
  return x11Error(ErrorCode::connectionLost,
                  "The connection to the X server was lost" +
                      (name ? " (" + displayForMessages(*name) + ")" : std::string()) + ": " +
                      (code == XCB_CONN_ERROR ? std::string("the server closed it or went away")
                                              : connectionFailure(code)));
}

namespace {

const char* coreErrorName(uint8_t code) {
  static const char* const names[] = {
      nullptr,     "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  return code < sizeof names / sizeof names[0] ? names[code] : nullptr;
}

}  // namespace

std::string requestFailure(const char* what, const xcb_generic_error_t& error) {
  const char* name = coreErrorName(error.error_code);
  std::string text = std::string(what) + " failed: ";
  text += name ? name : "X error " + std::to_string(error.error_code);
  text += " (request " + std::to_string(error.major_code) + "." + std::to_string(error.minor_code) +
          ")";
  return text;
}

}  // namespace ovc::platform::x11
