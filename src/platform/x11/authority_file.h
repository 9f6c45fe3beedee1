#pragma once

// The X authority file, read as libXau's XauGetBestAuthByAddr reads it, but
// without libXau's XauFileName: that keeps the file's name in a static
// buffer which libXau frees at exit and which any other caller in the
// process (a host's own Xlib or XCB connect) rewrites, unlocked. Here the
// name is made on the caller's stack, so a read never races with either.

#include <string>
#include <vector>

namespace ovc::platform::x11 {

struct Authority {
  std::string name;  // the authorization's type; "" when there is none for the server
  std::string data;
};

// $XAUTHORITY if set (even empty), else $HOME/.Xauthority; "" without either.
std::string authorityFileName();

// The entry for `family`, `address` and display `number` of the first type
// in `types` that has one, with libXau's rules: FamilyWild matches any
// family and an empty number any number; a later entry of a better type
// wins, an equal one does not. With no types, the first entry that matches.
Authority bestAuthority(unsigned short family, const std::string& address,
                        const std::string& number, const std::vector<std::string>& types);

}  // namespace ovc::platform::x11
