/*
 * Opens a stream socket to an X server and finds the credentials to present on it. A display name
 * is parsed into a ServerAddress, openServerSocket() turns that into a connected descriptor, and
 * authorityFor() looks up the cookie by asking that descriptor who its peer is, so it needs the
 * socket connected. Failures come back as nullopt, -1 or an empty Authority.
 */
#include "platform/x11/server_socket.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ovc::platform::x11 {
namespace {

constexpr int kTcpPortBase = 6000;

// Returns a descriptor the caller owns, or -1 with nothing left open. Close-on-exec keeps it out
// of programs the process starts.
int connectedSocket(const sockaddr* address, socklen_t size, int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, address, size) == 0) return fd;
  close(fd);
  return -1;
}

int openUnixSocket(int display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  // The abstract name, marked by a leading zero byte, is tried before the socket file.
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
    // The length is exact because in an abstract name trailing zeros would count as part of it.
    // For display 0 the path has 17 characters, so the size is 2 + 17 + 1 = 20 on Linux, and 19
    // for the file.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (abstract ? 1 : 0));
    const int fd = connectedSocket(reinterpret_cast<const sockaddr*>(&address), size, AF_UNIX);
    if (fd >= 0) return fd;
  }
  return -1;
}

int openTcpSocket(const std::string& host, int display) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // Display 1 asks for port 6001. A nonzero result means failure, with no list to free.
  if (getaddrinfo(host.c_str(), std::to_string(kTcpPortBase + display).c_str(), &hints, &found))
    return -1;
  int fd = -1;
  // Tries the host's addresses in the resolver's order and stops at the first that accepts.
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = connectedSocket(a->ai_addr, a->ai_addrlen, a->ai_family);
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    // As XCB sets them: requests go out at once, and a dead peer is noticed.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  return fd;
}

}  // namespace

std::optional<ServerAddress> parseServerAddress(const std::string& displayName) {
  // Names with a slash are refused before xcb's parser, which would read them as a protocol prefix
  // or a socket path.
  if (displayName.find('/') != std::string::npos) return std::nullopt;
  char* host = nullptr;
  ServerAddress address;
  if (!xcb_parse_display(displayName.c_str(), &host, &address.display, &address.screen))
    return std::nullopt;
  address.host = host ? host : "";
  // xcb allocates the host with malloc, so it is freed here once copied.
  std::free(host);
  return address;
}

// A named host goes over TCP, and "unix" means the local socket or nothing. With no host the local
// socket comes first, then TCP to localhost.
int openServerSocket(const ServerAddress& address) {
  if (!address.host.empty() && address.host != "unix")
    return openTcpSocket(address.host, address.display);
  const int fd = openUnixSocket(address.display);
  if (fd >= 0 || !address.host.empty()) return fd;
  return openTcpSocket("localhost", address.display);
}

Authority authorityFor(int fd, int display) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};

  // This machine's servers are filed under its host name, others under their address.
  unsigned short family = FamilyLocal;
  const char* address = nullptr;
  size_t addressLength = 0;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      address = reinterpret_cast<const char*>(&a) + 12;
      addressLength = 4;
      if (std::memcmp(address, "\x7f\0\0\x01", 4) != 0) family = XCB_FAMILY_INTERNET;
    } else if (!IN6_IS_ADDR_LOOPBACK(&a)) {
      family = XCB_FAMILY_INTERNET_6;
      address = reinterpret_cast<const char*>(&a);
      addressLength = sizeof a;
    }
  } else if (peer.ss_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if (a.s_addr != htonl(INADDR_LOOPBACK)) {
      family = XCB_FAMILY_INTERNET;
      address = reinterpret_cast<const char*>(&a);
      addressLength = sizeof a;
    }
  } else if (peer.ss_family != AF_UNIX) {
    return {};
  }
  char hostName[256] = {};
  if (family == FamilyLocal) {
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
    if (gethostname(hostName, sizeof hostName - 1) != 0) return {};
    address = hostName;
    addressLength = std::strlen(hostName);
  }

  const std::string number = std::to_string(display);
  char cookie[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {cookie};
  const int typeLengths[] = {static_cast<int>(sizeof cookie - 1)};
  Authority authority;
  std::lock_guard lock(authorityFileMutex());
  // The display number is matched as text, "0" and not a binary zero, and one cookie type is
  // offered. No match leaves the Authority empty.
  if (Xauth* found = XauGetBestAuthByAddr(family, static_cast<unsigned>(addressLength), address,
                                          static_cast<unsigned>(number.size()), number.c_str(), 1,
                                          types, typeLengths)) {
    // Copied by length, since cookie data is binary and may contain zero bytes.
    authority.name.assign(found->name, found->name_length);
    authority.data.assign(found->data, found->data_length);
    XauDisposeAuth(found);
  }
  return authority;
}

std::mutex& authorityFileMutex() {
  static auto* mutex = new std::mutex;  // never destroyed: streams may connect during exit()
  return *mutex;
}

}  // namespace ovc::platform::x11
