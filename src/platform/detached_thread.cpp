/*
 * Runs a function on a named thread that cannot be joined; an installed hook that returns true
 * makes the start throw std::system_error, as std::thread does when it cannot start.
 */
#include "platform/detached_thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace ovc::platform {
namespace {

std::atomic<ThreadStartHook> threadStartHook{nullptr};

}  // namespace

void startDetachedThread(const char* name, std::function<void()> body) {
  if (const ThreadStartHook hook = threadStartHook.load(std::memory_order_acquire); hook && hook()) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  }
  std::thread thread(std::move(body));
  // Linux refuses names over 15 characters; the thread then runs on without this name.
  pthread_setname_np(thread.native_handle(), name);  // a name is a help, not a need
  thread.detach();
}

void setThreadStartHook(ThreadStartHook hook) {
  threadStartHook.store(hook, std::memory_order_release);
}

}  // namespace ovc::platform
