#include "platform/runtime/detached_thread.h"

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signals, not <csignal>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace ovc::platform {
namespace {

std::atomic<ThreadStartHook> threadStartHook{nullptr};

}  // namespace

void startDetachedThread(const char* name, std::function<void()> body) {
  if (const ThreadStartHook hook = threadStartHook.load(std::memory_order_acquire);
      hook && hook()) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  }
  std::thread thread([body = std::move(body)] {
    // A write to a socket whose peer has gone (an X server that died) raises
    // SIGPIPE in the writing thread, whose default ends the host: the
    // library's threads never take it, and the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    body();
  });
  pthread_setname_np(thread.native_handle(), name);  // a name is a help, not a need
  thread.detach();
}

void setThreadStartHook(ThreadStartHook hook) {
  threadStartHook.store(hook, std::memory_order_release);
}

}  // namespace ovc::platform
