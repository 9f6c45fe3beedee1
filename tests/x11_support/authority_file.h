#pragma once

// Authority files written for a test, in libXau's format.

#include <cstdint>
#include <string>
#include <vector>

namespace ovc::x11support {

inline constexpr uint16_t kFamilyLocal = 256;   // this machine, under its host name
inline constexpr uint16_t kFamilyWild = 65535;  // any address

struct AuthorityEntry {
  uint16_t family = kFamilyWild;
  std::string address;  // for kFamilyLocal the host name
  std::string number;   // the display's number; "" for any
  std::string name = "MIT-MAGIC-COOKIE-1";
  std::string data;
};

// Writes `entries`, in this order, as the whole of the file at `path`.
void writeAuthority(const std::string& path, const std::vector<AuthorityEntry>& entries);

// This machine's host name, as libXau files its local displays.
std::string hostName();

}  // namespace ovc::x11support
