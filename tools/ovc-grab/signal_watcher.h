#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ovc::grab {

// Turns SIGINT, SIGTERM and SIGHUP into a call on a thread of its own, where it may
// lock and notify (a signal handler may not). Construct it before any other
// thread starts: the signals are blocked in the constructing thread and so in
// every thread started after it. A second signal ends the process at once.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int signal)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  int received() const { return received_.load(); }  // the first signal, or 0

 private:
  void run();

  std::function<void(int)> onSignal_;
  std::atomic<int> received_{0};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace ovc::grab
