/*
 * Forks and execs a program, then tracks it by one pid, which a completed wait resets to -1 so
 * that later signals, waits and the destructor do nothing.
 */
#include "background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_until.h"

namespace ovc::waylandsupport {

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment) {
  // Everything the child needs is made before the fork: it only execs.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails: finish() then gives 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void BackgroundProgram::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

namespace {

int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

int BackgroundProgram::finish() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, and the destructor would kill a stranger.
  pid_ = -1;
  return statusOf(status);
}

std::optional<int> BackgroundProgram::finishWithin(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. A timeout keeps pid_, so finish() or the
  // destructor can still reap it.
  if (!x11support::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    return std::nullopt;
  }
  pid_ = -1;
  return statusOf(status);
}

}  // namespace ovc::waylandsupport
