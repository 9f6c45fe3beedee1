/*
 * Runs a command as a child process, collects what it writes through one pipe, and reports how it
 * ended. A single deadline covers both the reading and the wait for the exit. The pipe is drained
 * before the child is reaped, since a child facing a full pipe would block and not exit.
 */
#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "child_process.h"

namespace ovc::x11support {

Finished runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                  const std::vector<std::string>& extraEnvironment) {
  const auto deadline = Clock::now() + timeout;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  paint::ChildSetup setup;
  setup.argv = argv;
  setup.environment = extraEnvironment;
  setup.stdoutFd = out[1];
  setup.stderrFd = out[1];
  pid_t pid = -1;
  try {
    pid = paint::spawn(setup);
  } catch (const std::runtime_error& e) {
    close(out[0]);
    close(out[1]);
    return Finished{true, 127, e.what()};  // as a shell says it
  }
  // While this process held a write end, read() would never report the end of the output.
  close(out[1]);

  Finished finished;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, paint::millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The end comes when the last writer closes, which includes any process the command left
    // behind with its stdout.
    if (n <= 0) break;  // every writer is gone
    finished.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (paint::reapBy(pid, deadline, &status)) {
    finished.exited = WIFEXITED(status);
    finished.status = finished.exited ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status))
      finished.output += "\n(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  } else {
    // SIGKILL cannot be caught, so the wait without a deadline is short, and it leaves no zombie
    // to be counted later. `exited` stays false.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    finished.output += "\n(still running at the deadline: killed)";
  }
  return finished;
}

::testing::AssertionResult xrandr(const std::string& display,
                                  const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xrandr", "-display", display};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Finished run = runToEnd(argv);
  if (run.exited && run.status == 0) return ::testing::AssertionSuccess();
  std::string command;
  for (const std::string& a : argv) command += " " + a;
  return ::testing::AssertionFailure() << "failed:" << command << "\n" << run.output;
}

}  // namespace ovc::x11support
