#pragma once

// The first half of xcb_connect, done here so that a server that does not
// answer holds up only the connects to itself: the socket to the server and
// the authority for it. The second half, the set-up exchange, is
// xcb_connect_to_fd's.

#include <mutex>
#include <optional>
#include <string>

namespace ovc::platform::x11 {

struct ServerAddress {
  std::string host;  // "" or "unix": this machine's sockets
  int display = 0;
  int screen = 0;
};

// What `displayName` names, for the forms this opens itself: [host]:display[.screen].
// Nullopt for the others (a protocol prefix, a socket path), which only XCB opens.
std::optional<ServerAddress> parseServerAddress(const std::string& displayName);

// A connected stream socket (close-on-exec) to the server, tried the way XCB
// tries: for this machine the abstract socket, the socket file, then TCP on
// localhost; else TCP to the host. -1 when nothing accepted.
int openServerSocket(const ServerAddress& address);

struct Authority {
  std::string name;  // "" when the authority file has nothing for the server
  std::string data;
};

// The MIT-MAGIC-COOKIE-1 that the authority file holds for the server at the
// other end of `fd`, looked up by its address as XCB looks it up.
Authority authorityFor(int fd, int display);

// libXau keeps the authority file's name in one unlocked static buffer: every
// read of the file, ours and xcb_connect's, happens under this lock.
std::mutex& authorityFileMutex();

}  // namespace ovc::platform::x11
