#pragma once

// The first half of xcb_connect, done here for every display name: the socket
// to the server and the authorization for it. The second half, the set-up
// exchange, is xcb_connect_to_fd's.
//
// Why not xcb_connect, or xcb_connect_to_display_with_auth_info: libxcb reads
// the authority file inside the connect, through libXau's static buffer for
// the file's name, which is unlocked, rewritten by any other connect of the
// process (a host's own) and freed by libXau at exit. Handing libxcb a ready
// authorization does not serve either: XDM-AUTHORIZATION-1 is computed from
// the socket's own address, which exists only once the socket does. So the
// socket is opened here, exactly as libxcb opens it, and the authorization is
// computed as libxcb computes it, from a reading of the file that touches no
// state of libXau's (authority_file.h).

#include <optional>
#include <string>

#include "platform/x11/authority_file.h"

namespace ovc::platform::x11 {

struct ServerAddress {
  std::string protocol;  // "" when the name has none; "unix", "tcp", "inet", "inet6"
  std::string host;      // "" or "unix": this machine; starting with '/': a socket's path
  int display = 0;
  int screen = 0;
};

// What `displayName` names, parsed by libxcb's own parser: [protocol/][host]:display[.screen]
// or a socket's path[.screen]. Nullopt when libxcb would not take it.
std::optional<ServerAddress> parseServerAddress(const std::string& displayName);

// A connected stream socket (close-on-exec) to the server, tried the way libxcb
// tries: for this machine the abstract socket, the socket file, then (without
// a protocol) TCP on localhost; else TCP to the host, any address family, an
// IPv6 address also in brackets. -1 when nothing accepted.
int openServerSocket(const ServerAddress& address);

// The authorization libxcb would send on `fd` to server `display` (its data
// as sent: a cookie, or XDM-AUTHORIZATION-1's encrypted block): the
// authority file's best entry for the peer's address (XDM-AUTHORIZATION-1
// before MIT-MAGIC-COOKIE-1), looked up as libxcb looks it up.
Authority authorityFor(int fd, int display);

}  // namespace ovc::platform::x11
