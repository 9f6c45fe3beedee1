/*
 * Collects log lines through a sink that appends them to a mutex-guarded list and signals a
 * condition variable, on which waiting tests wake to recount matches.
 */
#include "log_recorder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/log.h"

namespace ovc::test {

// Shared with the sink, which may outlive the recorder by a line in flight.
struct LogRecorder::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable added;
  std::vector<std::string> lines;

  // The caller must hold the mutex. Only entire lines match, not parts of them.
  size_t countLocked(std::string_view line) const {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

LogRecorder::LogRecorder() : shared_(std::make_shared<Shared>()) {
  platform::setLogSink([shared = shared_](std::string_view line) {
    {
      std::lock_guard guard(shared->mutex);
      shared->lines.emplace_back(line);
    }
    shared->added.notify_all();
  });
}

LogRecorder::~LogRecorder() { platform::setLogSink({}); }

std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->lines;
}

size_t LogRecorder::count(std::string_view line) const {
  std::lock_guard guard(shared_->mutex);
  return shared_->countLocked(line);
}

bool LogRecorder::waitForLine(std::string_view line, size_t times,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs before any sleep, so lines logged earlier count too: with two matches
  // already recorded, times = 2 returns true at once. Too few by the limit gives false.
  return shared_->added.wait_for(lock, limit, [&] { return shared_->countLocked(line) >= times; });
}

}  // namespace ovc::test
