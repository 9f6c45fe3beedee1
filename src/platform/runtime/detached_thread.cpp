#include "platform/runtime/detached_thread.h"

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signals, not <csignal>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

namespace ovc::platform {
namespace {

std::atomic<ThreadStartHook> threadStartHook{nullptr};

// Says which thread could not be had and which limits refuse one:
// `Cannot start the thread "ovc-task" (…): <the system's reason>`.
[[noreturn]] void refuse(const char* name, int code) {
  const char* limits = code == EAGAIN
                           ? "\" (the system gives no more: the threads or processes a user may "
                             "have, RLIMIT_NPROC, kernel.threads-max, or memory for its stack "
                             "ran out)"
                           : "\"";
  throw std::system_error(code, std::generic_category(),
                          std::string("Cannot start the thread \"") + name + limits);
}

}  // namespace

void startDetachedThread(const char* name, std::function<void()> body) {
  if (const ThreadStartHook hook = threadStartHook.load(std::memory_order_acquire);
      hook && hook()) {
    refuse(name, EAGAIN);  // as the system would
  }
  auto run = [body = std::move(body)] {
    // A write to a socket whose peer has gone (an X server that died) raises
    // SIGPIPE in the writing thread, whose default ends the host: the
    // library's threads never take it, and the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    body();
  };
  std::thread thread;
  try {
    thread = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    refuse(name, e.code().value());
  }
  pthread_setname_np(thread.native_handle(), name);  // a name is a help, not a need
  thread.detach();
}

void setThreadStartHook(ThreadStartHook hook) {
  threadStartHook.store(hook, std::memory_order_release);
}

}  // namespace ovc::platform
