#pragma once

// Names that come from a display server (monitor names, output names) are
// anyone's text: a client may set one with a newline in it, a terminal's
// escape sequence or bytes that are not UTF-8. Before such a name goes into a
// message, it is made to stand on one line and to show what it holds.

#include <string>
#include <string_view>

namespace ovc::platform {

// `name` with every control character written out: \n, \r, \t, \e and \\ by
// their letters, other C0 controls and DEL as \xHH, C1 controls as \u00HH and
// each byte that is not part of valid UTF-8 as \xHH. Printable text,
// non-ASCII letters included, stays as it is.
std::string escapeName(std::string_view name);

}  // namespace ovc::platform
