#include "platform/detached_thread.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace ovc::platform {
namespace {

std::atomic<ThreadStartHook> threadStartHook{nullptr};

}  // namespace

void startDetachedThread(std::function<void()> body) {
  if (const ThreadStartHook hook = threadStartHook.load(std::memory_order_acquire); hook && hook()) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  }
  std::thread(std::move(body)).detach();
}

void setThreadStartHook(ThreadStartHook hook) {
  threadStartHook.store(hook, std::memory_order_release);
}

}  // namespace ovc::platform
