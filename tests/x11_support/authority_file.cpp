/*
 * Writes X authority files for tests: each record is a big-endian 16-bit family, then address,
 * number, name and data, each as a 16-bit length followed by its raw bytes.
 */
#include "authority_file.h"

#include <unistd.h>

#include <fstream>

namespace ovc::x11support {

void writeAuthority(const std::string& path, const std::vector<AuthorityEntry>& entries) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const auto put16 = [&](size_t n) {
    file.put(static_cast<char>(n >> 8 & 0xff)).put(static_cast<char>(n & 0xff));
  };
  for (const AuthorityEntry& e : entries) {
    put16(e.family);
    for (const std::string* field : {&e.address, &e.number, &e.name, &e.data}) {
      put16(field->size());
      file << *field;
    }
  }
}

std::string hostName() {
  char host[256] = {};
  // Leaving out the last byte of the zeroed buffer keeps the name terminated even when it is cut.
  gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace ovc::x11support
