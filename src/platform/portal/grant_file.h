#pragma once

// The user's grant to share the screen, kept for the host program across its
// runs: the restore token that the portal hands back for persist_mode 2, in
// $XDG_STATE_HOME/OrvantaCapture/ (default ~/.local/state/OrvantaCapture/),
// one file per program, named for the path of its executable, so that one
// program's grant is never another's. The folder is 0700 and the file 0600,
// both the user's own; neither is reached through a symbolic link. A file
// is replaced whole (a temporary file, synced, then renamed), so that a crash
// never leaves half a token. Deleting the file forgets the grant.
//
// Where the folder cannot be used safely the grant is kept in memory for
// the life of the process only, and that is said once in the log.

#include <string>

namespace ovc::platform::portal {

// The grant kept for this program, or empty.
std::string loadGrant();
// Keeps `token` as this program's grant; an empty one forgets it.
void keepGrant(const std::string& token);

// The name of the grant file of the program whose executable is at the
// absolute path `executable`: its base name with only [A-Za-z0-9._-] kept
// (others become '_'), '-', 16 hex digits of the path's SHA-256, ".token".
// Never a path of its own: no '/', never "." or "..".
std::string grantFileName(const std::string& executable);

// For tests that run one after another in a process: forgets the grant kept
// in memory and that its loss was said.
void resetGrantStateForTests();

}  // namespace ovc::platform::portal
