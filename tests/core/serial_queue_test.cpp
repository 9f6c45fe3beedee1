// Serial queues on their shared pools: order, no overlap, a blocked queue that
// holds up no other, bounded threads (beyond those a host holds), the library's
// queues apart from the host's, and the last reference dropped anywhere.

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_helpers.h"
#include "platform/runtime/detached_thread.h"
#include "platform/runtime/serial_queue.h"

namespace ovc::test {
namespace {

using platform::kSerialQueueThreads;
using platform::SerialQueue;

// Threads of a queues' pool alive now, by their name.
int threadsNamed(const std::string& wanted) {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      count += std::getline(comm, name) && name == wanted ? 1 : 0;
    }
    closedir(tasks);
  }
  return count;
}

int queueThreads() { return threadsNamed("ovc-queue"); }

// Items wait here until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(SerialQueue, RunsEachQueuesItemsInOrderOneAtATime) {
  constexpr int kQueues = 8;
  constexpr int kItems = 2000;
  struct Record {
    std::shared_ptr<SerialQueue> queue = SerialQueue::make();
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::vector<int> seen;  // written only by the queue's items
  };
  std::vector<Record> records(kQueues);
  std::atomic<int> done{0};

  std::vector<std::thread> producers;
  for (Record& r : records) {
    producers.emplace_back([&r, &done] {
      for (int i = 0; i < kItems; ++i) {
        r.queue->async([&r, &done, i] {
          if (r.inside.exchange(true)) ++r.overlaps;
          r.seen.push_back(i);
          r.inside.store(false);
          ++done;
        });
      }
    });
  }
  for (std::thread& p : producers) p.join();
  ASSERT_TRUE(waitUntil([&] { return done.load() == kQueues * kItems; }));

  for (const Record& r : records) {
    EXPECT_EQ(r.overlaps.load(), 0);
    ASSERT_EQ(r.seen.size(), size_t{kItems});
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(r.seen[i], i);
  }
}

TEST(SerialQueue, ABlockedItemHoldsUpItsOwnQueueOnly) {
  const auto blocked = SerialQueue::make();
  const auto other = SerialQueue::make();
  Gate gate;
  std::atomic<bool> behindTheBlock{false};
  std::atomic<bool> otherRan{false};

  blocked->async([&] { gate.pass(); });
  blocked->async([&] { behindTheBlock = true; });
  ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
  other->async([&] { otherRan = true; });

  EXPECT_TRUE(waitUntil([&] { return otherRan.load(); }));
  EXPECT_FALSE(behindTheBlock.load());
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return behindTheBlock.load(); }));
}

// More blocked queues than the pool has threads: the pool grows to its bound,
// no further; the rest wait their turn, and every item runs in the end. Idle
// threads then end by themselves.
TEST(SerialQueue, BlockedQueuesGetAtMostTheBoundOfThreadsWhichEndWhenIdle) {
  constexpr int kQueues = 3 * kSerialQueueThreads;
  Gate gate;
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(SerialQueue::make());
    queues.back()->async([&] {
      gate.pass();
      ++finished;
    });
  }

  ASSERT_TRUE(waitUntil([&] { return gate.waiting() == int{kSerialQueueThreads}; }));
  // async() starts the pool's threads itself, so all there will be exist now.
  EXPECT_EQ(queueThreads(), int{kSerialQueueThreads});
  EXPECT_EQ(gate.waiting(), int{kSerialQueueThreads});

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return finished.load() == kQueues; }));
  queues.clear();
  EXPECT_TRUE(waitUntil([&] { return queueThreads() == 0; })) << queueThreads() << " threads left";
}

// A host that keeps every callback it is given: each of its queues still gets a
// thread, the library's own queues never wait behind them, and the pool stays
// within what the host holds plus its bound.
TEST(SerialQueue, QueuesOfAHostThatHoldsItsCallbacksEachGetAThread) {
  constexpr int kHeld = 2 * kSerialQueueThreads + 4;
  Gate gate;
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (int i = 0; i < kHeld; ++i) {
    queues.push_back(SerialQueue::make(platform::QueueWork::hostCallbacks));
    queues.back()->async([&] {
      const platform::HostCall call;
      gate.pass();
      ++finished;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return gate.waiting() == kHeld; })) << gate.waiting();
  EXPECT_LE(queueThreads(), kHeld + int{kSerialQueueThreads});

  std::atomic<bool> frameRan{false};
  std::atomic<bool> noticeRan{false};
  const auto current = SerialQueue::make(platform::QueueWork::hostCallbacks);
  const auto service = SerialQueue::make(platform::QueueWork::library);
  current->async([&] { frameRan = true; });
  service->async([&] { noticeRan = true; });
  EXPECT_TRUE(waitUntil([&] { return frameRan && noticeRan; }));
  EXPECT_EQ(gate.waiting(), kHeld);

  gate.open();
  ASSERT_TRUE(waitUntil([&] { return finished.load() == kHeld; }));
}

// Library work never shares a thread with a queue whose items block, even when
// every thread of that pool is taken.
TEST(SerialQueue, LibraryQueuesRunWhileEveryHostQueueThreadIsBlocked) {
  Gate gate;
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<SerialQueue>> queues;
  for (unsigned i = 0; i < kSerialQueueThreads + 2; ++i) {
    queues.push_back(SerialQueue::make());
    queues.back()->async([&] {
      gate.pass();
      ++finished;
    });
  }
  // Threads left idle by an earlier test may take more than the bound.
  EXPECT_TRUE(waitUntil([&] { return gate.waiting() >= int{kSerialQueueThreads}; }));
  std::atomic<int> ran{0};
  const auto service = SerialQueue::make(platform::QueueWork::library);
  for (int i = 0; i < 3; ++i) service->async([&] { ++ran; });
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 3; }));
  EXPECT_GE(threadsNamed("ovc-service"), 1);
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return finished.load() == int{kSerialQueueThreads} + 2; }));
}

TEST(SerialQueue, ThousandsOfShortLivedQueuesStayWithinTheBound) {
  constexpr int kQueues = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> mostThreads{0};
  for (int i = 0; i < kQueues; ++i) {
    // Dropped at once: the queue's work still runs.
    SerialQueue::make()->async([&, i] {
      if (i % 50 == 0) {
        const int now = queueThreads();
        int most = mostThreads.load();
        while (now > most && !mostThreads.compare_exchange_weak(most, now)) {
        }
      }
      ++ran;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return ran.load() == kQueues; }));
  EXPECT_GE(mostThreads.load(), 1);
  EXPECT_LE(mostThreads.load(), int{kSerialQueueThreads});
}

TEST(SerialQueue, TheLastReferenceMayGoInsideItsOwnWorkAndAddedItemsStillRun) {
  auto queue = SerialQueue::make();
  const std::weak_ptr<SerialQueue> watched = queue;
  // The first item holds the only other reference, and lets go of it once the
  // test has let go of its own.
  auto other = std::make_shared<std::shared_ptr<SerialQueue>>(queue);
  Gate gate;
  std::atomic<int> ran{0};
  queue->async([other, &gate, &ran] {
    gate.pass();
    other->reset();  // the last reference to the queue
    ++ran;
  });
  queue->async([&ran] { ++ran; });
  queue.reset();
  other.reset();
  gate.open();

  EXPECT_TRUE(waitUntil([&] { return ran.load() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return watched.expired(); }));
}

// With no thread to start, work waits rather than fails, and runs as soon as a
// later item gets the pool a thread.
TEST(SerialQueue, WorkThatFindsNoThreadRunsWhenTheNextOneStarts) {
  // An idle thread left by the tests before would take the work: they end by themselves.
  ASSERT_TRUE(waitUntil([] { return queueThreads() == 0; })) << queueThreads() << " threads left";
  platform::setThreadStartHook([] { return true; });
  const auto first = SerialQueue::make();
  std::atomic<int> ran{0};
  EXPECT_NO_THROW(first->async([&] { ++ran; }));
  platform::setThreadStartHook(nullptr);
  EXPECT_EQ(ran.load(), 0);

  const auto second = SerialQueue::make();
  second->async([&] { ++ran; });
  EXPECT_TRUE(waitUntil([&] { return ran.load() == 2; }));
}

}  // namespace
}  // namespace ovc::test
