#pragma once

// A private X server (Xvfb, or Xvnc, on a display number of its own) with, optionally,
// ovc-paint drawing the test picture on it: for the integration tests and the
// benchmarks. Both processes die with the object, and with the process that
// made it when that one dies first.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ovc::paint {

struct PrivateDisplayOptions {
  int width = 1920;
  int height = 1080;
  int depth = 24;
  // The root visual's class (Xvfb's -cc: 3 PseudoColor, 4 TrueColor, 5
  // DirectColor); -1: the server's default for the depth.
  int visualClass = -1;
  // TigerVNC's Xvnc instead of Xvfb (listening for VNC viewers on no port).
  bool vnc = false;
  std::string painter;                   // path of ovc-paint; empty: no painter
  std::vector<std::string> painterArgs;  // e.g. {"--animate"}
  bool listenTcp = false;                // also on 127.0.0.1, port 6000 + the number
  int maxClients = 0;                    // the server's client table (64 or more); 0: its default
  std::string authFile;  // -auth: only clients with one of the file's cookies may connect
  std::vector<std::string> withoutExtensions;  // e.g. {"RENDER"}: the server offers none of them
  // The lowest display number to take (the first free one from there); -1:
  // the first free one. A number far above the others' is not taken over by
  // another test's server right after this one ends.
  int lowestNumber = -1;
  std::chrono::milliseconds startTimeout{15000};
};

class PrivateDisplay {
 public:
  // Returns once the server accepts clients and the painter has printed
  // "ready". Throws std::runtime_error, with the server's own words when it
  // did not come up.
  explicit PrivateDisplay(const PrivateDisplayOptions& options);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  int number() const { return number_; }
  // "127.0.0.1:N": the server over TCP, when it listens there.
  std::string tcpName() const { return "127.0.0.1:" + std::to_string(number_); }
  pid_t serverPid() const { return server_; }

  // Kills the server with `signal` and waits until it is gone (its painter
  // then goes too).
  void killServer(int signal);

 private:
  void stopAll();

  std::string name_;
  int number_ = -1;
  pid_t server_ = -1;
  pid_t painter_ = -1;
  int painterStdout_ = -1;  // kept open: the painter must not die of a closed pipe
};

}  // namespace ovc::paint
