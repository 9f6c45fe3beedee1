/*
 * Runs ovc-share-dialog as a child process and follows it through the lines it prints into a pipe.
 * The constructor returns once a line starts with "ready"; sawDialog() and answered() then read on
 * through the same readUntil(). Lines are consumed as they are read, so one that answered() passes
 * over can no longer satisfy sawDialog(): call sawDialog() first.
 */
#include "dialog_answerer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "wayland_stack.h"

namespace ovc::waylandsupport {

using Clock = std::chrono::steady_clock;

DialogAnswerer::DialogAnswerer(const DialogAnswer& answer) {
  std::vector<std::string> args{
      stackProgram(std::string(OVC_WAYLAND_BIN_DIR) + "/ovc-share-dialog")};
  if (answer.cancel) args.push_back("--cancel");
  if (answer.forget) args.push_back("--forget");
  if (answer.look) args.push_back("--look");
  // For a look at what it saw: OVC_DIALOG_SCREENSHOT names a PPM file.
  if (const char* shot = std::getenv("OVC_DIALOG_SCREENSHOT")) {
    args.insert(args.end(), {"--screenshot", shot});
  }
  if (answer.after.count() > 0)
    args.insert(args.end(), {"--after", std::to_string(answer.after.count())});
  // These pointers borrow the strings' own storage, so args must not change from here to execv.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close at execv, but the dup2 copies on 1 and 2 don't inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("dialog answerer: no pipe");
  child_ = fork();
  if (child_ < 0) throw std::runtime_error("dialog answerer: fork failed");
  if (child_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end gone, read() reports end of file once the child exits, instead of
  // waiting out the deadline.
  close(out[1]);
  output_fd_ = out[0];
  if (!readUntil("ready", Clock::now() + std::chrono::seconds(20))) {
    throw std::runtime_error("ovc-share-dialog did not come up:\n" + output_);
  }
}

DialogAnswerer::~DialogAnswerer() {
  if (child_ > 0) {
    kill(child_, SIGTERM);
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool DialogAnswerer::readUntil(const std::string& prefix, Clock::time_point deadline) {
  while (true) {
    // Buffered lines go first: "ready\ndia" matches "ready" and leaves "dia" for the next call to
    // complete.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string got = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      output_ += got + "\n";
      if (got.rfind(prefix, 0) == 0) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{output_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, size_t(n));
  }
}

bool DialogAnswerer::sawDialog(std::chrono::milliseconds timeout) {
  return readUntil("dialog ", Clock::now() + timeout);
}

bool DialogAnswerer::answered(std::chrono::milliseconds timeout) {
  if (!readUntil("answered", Clock::now() + timeout)) return false;
  // Waits for the exit without regard to the timeout.
  while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  child_ = -1;
  return true;
}

}  // namespace ovc::waylandsupport
