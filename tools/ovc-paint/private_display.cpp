/*
 * Starts an X server as a child process, proves that it takes clients, and optionally runs a
 * painter program on it. The constructor does all the waiting: it reads the display number the
 * server writes to a pipe, connects to that display as a test, then waits for the painter's
 * "ready" line. One deadline, fixed at the start, covers both of those reads. A failure at any
 * stage stops what was already started and throws.
 */
#include "private_display.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "child_process.h"

namespace ovc::paint {
namespace {

// Asking for the input focus forces a round trip, so true means the server handled a request, not
// merely that a socket opened. xcb_connect returns an object even on failure, so it is
// disconnected on both paths.
bool answers(const std::string& name) {
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  bool ok = !xcb_connection_has_error(c);
  if (ok) {
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ok = !xcb_connection_has_error(c);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const PrivateDisplayOptions& options) {
  const auto deadline = Clock::now() + options.startTimeout;
  int displayFd[2];
  if (pipe2(displayFd, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const int log = memfd_create("xvfb-log", MFD_CLOEXEC);

  ChildSetup server;
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  const std::string program = options.vnc ? "Xvnc" : "Xvfb";
  server.argv = {program, "-displayfd", std::to_string(displayFd[1])};
  if (options.vnc) {
    server.argv.insert(server.argv.end(),
                       {"-geometry", size, "-depth", std::to_string(options.depth), "-rfbport",
                        "-1", "-SecurityTypes", "None"});
  } else {
    // With the default options this gives "-screen 0 1920x1080x24"; Xvnc takes the depth as an
    // argument of its own.
    server.argv.insert(server.argv.end(),
                       {"-screen", "0", size + "x" + std::to_string(options.depth)});
  }
  if (options.visualClass >= 0) {
    server.argv.insert(server.argv.end(), {"-cc", std::to_string(options.visualClass)});
  }
  // Without -noreset an X server resets when its last client leaves, which the trial connection in
  // answers() would already cause.
  server.argv.insert(server.argv.end(),
                     {"-noreset", options.listenTcp ? "-listen" : "-nolisten", "tcp"});
  if (options.lowestNumber >= 0)
    server.argv.insert(server.argv.begin() + 1, ":" + std::to_string(options.lowestNumber));
  for (const std::string& extension : options.withoutExtensions) {
    server.argv.insert(server.argv.end(), {"-extension", extension});
  }
  if (!options.authFile.empty()) server.argv.insert(server.argv.end(), {"-auth", options.authFile});
  if (options.maxClients > 0) {
    server.argv.insert(server.argv.end(), {"-maxclients", std::to_string(options.maxClients)});
  }
  // The number of this descriptor is already in argv, so the child needs it open under that number
  // despite O_CLOEXEC.
  server.keepFd = displayFd[1];
  server.stdoutFd = log;
  server.stderrFd = log;
  try {
    server_ = spawn(server);
  } catch (...) {
    close(displayFd[0]);
    close(displayFd[1]);
    if (log >= 0) close(log);
    throw;
  }
  // While this process held a write end, the read below could not see end of file if the server
  // exited early.
  close(displayFd[1]);

  // -displayfd: the server picks a free number (with -listen tcp, one whose
  // TCP port is free too) and writes it once it accepts clients.
  const std::optional<std::string> number = readLine(displayFd[0], deadline);
  close(displayFd[0]);
  // The digits are checked first, so the connection attempts and std::stoi only see a plain
  // number.
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos ||
      !answers(":" + *number) || (options.listenTcp && !answers("127.0.0.1:" + *number))) {
    // The server is stopped before its log is read, so that its last words are in it.
    terminate(server_);
    const std::string words = log >= 0 ? contentsOf(log) : "";
    if (log >= 0) close(log);
    throw std::runtime_error(program + (options.listenTcp ? " listening on TCP" : "") +
                             " did not start:\n" + words);
  }
  if (log >= 0) close(log);
  number_ = std::stoi(*number);
  name_ = ":" + *number;

  if (options.painter.empty()) return;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    // A constructor that throws never reaches the destructor, so each failure from here on calls
    // stopAll() itself.
    stopAll();
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ChildSetup painter;
  painter.argv = {options.painter};
  painter.argv.insert(painter.argv.end(), options.painterArgs.begin(), options.painterArgs.end());
  painter.environment = {"DISPLAY=" + name_};
  painter.stdoutFd = out[1];
  painter.stderrFd = 2;
  // Stored before the spawn so that stopAll() closes it if that fails.
  painterStdout_ = out[0];
  try {
    painter_ = spawn(painter);
  } catch (...) {
    close(out[1]);
    stopAll();
    throw;
  }
  close(out[1]);
  const std::optional<std::string> line = readLine(painterStdout_, deadline);
  // An empty optional also differs from "ready", so getting no line counts as failure.
  if (line != "ready") {
    stopAll();
    throw std::runtime_error("the painter did not get ready: " + options.painter);
  }
}

PrivateDisplay::~PrivateDisplay() { stopAll(); }

void PrivateDisplay::killServer(int signal) { terminate(server_, signal); }

// The painter goes first, while its display and the read end of its pipe still exist. Resetting
// the descriptor to -1 keeps a repeated call from closing a number since reused.
void PrivateDisplay::stopAll() {
  terminate(painter_);
  if (painterStdout_ >= 0) close(painterStdout_);
  painterStdout_ = -1;
  terminate(server_);
}

}  // namespace ovc::paint
