/*
 * Picks the credentials for an X server out of the user's authority file. bestAuthority() reads
 * the file entry by entry, drops those for another host or display number, and ranks the rest by
 * where their type stands in the caller's list. No file name, an unreadable file and a file
 * without a match all give empty strings, so a caller cannot tell them apart.
 */
#include "platform/x11/authority_file.h"

#include <X11/Xauth.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ovc::platform::x11 {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct EntryDisposer {
  void operator()(Xauth* entry) const { XauDisposeAuth(entry); }
};
using EntryPtr = std::unique_ptr<Xauth, EntryDisposer>;

// Entry fields are counted bytes without a terminating zero, so the lengths must agree before the
// bytes are compared.
bool sameBytes(const char* bytes, unsigned short length, const std::string& wanted) {
  return length == wanted.size() && wanted.compare(0, length, bytes, length) == 0;
}

bool matches(const Xauth& entry, unsigned short family, const std::string& address,
             const std::string& number) {
  const bool sameHost = family == FamilyWild || entry.family == FamilyWild ||
                        (entry.family == family &&
                         sameBytes(entry.address, entry.address_length, address));
  const bool sameNumber = number.empty() || entry.number_length == 0 ||
                          sameBytes(entry.number, entry.number_length, number);
  return sameHost && sameNumber;
}

Authority authorityOf(const Xauth& entry) {
  return {std::string(entry.name, entry.name_length), std::string(entry.data, entry.data_length)};
}

}  // namespace

std::string authorityFileName() {
  if (const char* file = std::getenv("XAUTHORITY")) return file;
  const char* home = std::getenv("HOME");
  if (!home) return {};
  // As libXau: no doubled slash for a home of "/".
  return std::string(home) + (home[0] == '/' && home[1] == '\0' ? "" : "/") + ".Xauthority";
}

Authority bestAuthority(unsigned short family, const std::string& address,
                        const std::string& number, const std::vector<std::string>& types) {
  const std::string name = authorityFileName();
  if (name.empty() || access(name.c_str(), R_OK) != 0) return {};
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rbe"));
  if (!file) return {};
  EntryPtr best;
  // The list's size means no match yet; afterwards it bounds the search, so only a strictly better
  // type is found. With two types, an entry of the second sets 1; another of the second stops at 1
  // and is skipped, while one of the first gives 0 and wins.
  size_t bestType = types.size();
  while (EntryPtr entry{XauReadAuth(file.get())}) {
    if (!matches(*entry, family, address, number)) continue;
    if (types.empty()) return authorityOf(*entry);
    size_t type = 0;
    while (type < bestType && !sameBytes(entry->name, entry->name_length, types[type])) ++type;
    if (type == bestType) continue;
    best = std::move(entry);
    bestType = type;
    if (type == 0) break;  // nothing beats the first type
  }
  return best ? authorityOf(*best) : Authority{};
}

}  // namespace ovc::platform::x11
