#include "platform/x11/server_socket.h"

#include <X11/Xauth.h>
// libXdmcp declares its DES wrapping only for builds that have it; this one does.
#ifndef HASXDMAUTH
#define HASXDMAUTH 1
#endif
#include <X11/Xdmcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/x11/authority_file.h"

namespace ovc::platform::x11 {
namespace {

constexpr int kTcpPortBase = 6000;
constexpr char kXdmAuthorization[] = "XDM-AUTHORIZATION-1";
constexpr char kMagicCookie[] = "MIT-MAGIC-COOKIE-1";

int connectedSocket(const sockaddr* address, socklen_t size, int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (family == AF_UNIX) {
    // As libxcb: room for a large request without a wait on the server.
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer < 64 * 1024) {
      buffer = 64 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
  } else {
    // As libxcb: requests go out at once, and a dead peer is noticed.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  if (connect(fd, address, size) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

int openUnixSocket(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path + offset, path.c_str(), path.size());
  // A path's socket is named up to its NUL; an abstract one by its exact length.
  const auto size = static_cast<socklen_t>(
      abstract ? offsetof(sockaddr_un, sun_path) + 1 + path.size() : sizeof address);
  return connectedSocket(reinterpret_cast<const sockaddr*>(&address), size, AF_UNIX);
}

// This machine's server at `path`: its abstract socket first, then the file,
// unless the abstract one failed for another reason than not being there.
int openLocalSocket(const std::string& path) {
  const int fd = openUnixSocket(path, true);
  if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED)) return fd;
  return openUnixSocket(path, false);
}

int openTcpSocket(std::string host, const std::string& protocol, int display) {
  if (!protocol.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6")
    return -1;
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // No AI_ADDRCONFIG, as libxcb: a host with IPv4 addresses only still has ::1.
  hints.ai_flags = AI_NUMERICSERV;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
  }
  // As libxcb: the port is an unsigned short, whatever the number.
  const auto port = static_cast<uint16_t>(kTcpPortBase + display);
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) return -1;
  int fd = -1;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = connectedSocket(a->ai_addr, a->ai_addrlen, a->ai_family);
  }
  freeaddrinfo(found);
  return fd;
}

// The address the authority file lists the server under, as libxcb derives it
// from the peer's: this machine's servers (a local socket, a loopback address)
// under its host name, others under their address. False for a family that
// cannot be authenticated.
bool authorityAddress(const sockaddr_storage& peer, unsigned short& family, std::string& address) {
  family = FamilyLocal;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(&a);
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      if (std::memcmp(bytes + 12, "\x7f\0\0\x01", 4) != 0) {
        family = XCB_FAMILY_INTERNET;
        address.assign(bytes + 12, 4);
      }
    } else if (!IN6_IS_ADDR_LOOPBACK(&a)) {
      family = XCB_FAMILY_INTERNET_6;
      address.assign(bytes, sizeof a);
    }
  } else if (peer.ss_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if (a.s_addr != htonl(INADDR_LOOPBACK)) {
      family = XCB_FAMILY_INTERNET;
      address.assign(reinterpret_cast<const char*>(&a), sizeof a);
    }
  } else if (peer.ss_family != AF_UNIX) {
    return false;
  }
  if (family == FamilyLocal) {
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) return false;
    address = hostName;
  }
  return true;
}

// Each XDM-AUTHORIZATION-1 over a local socket names itself by a number the
// server must not have seen from this process in the same second. libxcb
// counts its own from 0 up; ours start far above, so that a host's own
// connects and ours never repeat one another.
uint32_t nextLocalNonce() {
  static std::atomic<uint32_t> nonce{0x40000000};
  return nonce++;
}

// XDM-AUTHORIZATION-1 as libxcb sends it: the entry's 8 bytes of rho, this
// end's IPv4 address and port (for a local socket a nonce and the process id;
// for IPv6 zeros, which the scheme cannot carry), the time, padded to 24
// bytes and encrypted (DES) with the entry's 8-byte key. Empty when the entry
// is too short or the socket of a family it cannot describe.
std::string xdmAuthorization(const std::string& entry, int fd) {
  if (entry.size() < 16) return {};
  sockaddr_storage self{};
  socklen_t size = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0) return {};
  unsigned char block[24] = {};
  std::memcpy(block, entry.data(), 8);
  // Both already in network order.
  uint32_t address = 0;
  uint16_t port = 0;
  if (self.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(self);
    address = in.sin_addr.s_addr;
    port = in.sin_port;
  } else if (self.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(self);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(&address, in6.sin6_addr.s6_addr + 12, 4);
      port = in6.sin6_port;
    }
  } else if (self.ss_family == AF_UNIX) {
    address = htonl(0xffffffffu - nextLocalNonce());
    port = htons(static_cast<uint16_t>(getpid()));
  } else {
    return {};
  }
  const uint32_t now = htonl(static_cast<uint32_t>(std::time(nullptr)));
  std::memcpy(block + 8, &address, 4);
  std::memcpy(block + 12, &port, 2);
  std::memcpy(block + 14, &now, 4);
  unsigned char key[8];
  std::memcpy(key, entry.data() + 8, 8);
  XdmcpWrap(block, key, block, sizeof block);
  return {reinterpret_cast<const char*>(block), sizeof block};
}

}  // namespace

std::optional<ServerAddress> parseServerAddress(const std::string& displayName) {
  // An empty name would make libxcb read DISPLAY itself.
  if (displayName.empty()) return std::nullopt;
  char* host = nullptr;
  ServerAddress address;
  if (!xcb_parse_display(displayName.c_str(), &host, &address.display, &address.screen))
    return std::nullopt;
  address.host = host ? host : "";
  std::free(host);
  // The parser drops the protocol: a socket's path means "unix", else it is
  // what stands before the last '/'.
  if (address.host.starts_with('/')) {
    address.protocol = "unix";
  } else if (const size_t slash = displayName.rfind('/'); slash != std::string::npos) {
    address.protocol = displayName.substr(0, slash);
  }
  return address;
}

int openServerSocket(const ServerAddress& address) {
  const std::string& protocol = address.protocol;
  const std::string& host = address.host;
  if (protocol == "unix" && host.starts_with('/')) return openLocalSocket(host);
  if (protocol != "unix" && !host.empty() && host != "unix")
    return openTcpSocket(host, protocol, address.display);
  if (!protocol.empty() && protocol != "unix") return -1;
  const int fd = openLocalSocket("/tmp/.X11-unix/X" + std::to_string(address.display));
  if (fd >= 0 || !protocol.empty() || !host.empty()) return fd;
  return openTcpSocket("", protocol, address.display);
}

Authority authorityFor(int fd, int display) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    // Some systems name no peer of a local socket; its own name says the family.
    size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.ss_family != AF_UNIX)
      return {};
  }
  unsigned short family = 0;
  std::string address;
  if (!authorityAddress(peer, family, address)) return {};
  Authority authority = bestAuthority(family, address, std::to_string(display),
                                      {kXdmAuthorization, kMagicCookie});
  if (authority.name == kXdmAuthorization) {
    authority.data = xdmAuthorization(authority.data, fd);
    if (authority.data.empty()) return {};
  }
  return authority;
}

}  // namespace ovc::platform::x11
