// What handing work to a serial queue costs: one item after another to an idle
// queue, one item after a pause (as frames come: a sleeping thread wakes), a
// burst on one queue (no wake-up per item), and queues made, used once and
// dropped, as a flood of starts makes them.
//
//   build/bench/ovc_serial_queue_bench [benchmark options]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/serial_queue.h"

namespace {

using ovc::platform::SerialQueue;

void waitFor(const std::atomic<int>& count, int value) {
  while (count.load(std::memory_order_acquire) < value) {
  }
}

void BM_ItemToAnIdleQueue(benchmark::State& state) {
  const auto queue = SerialQueue::make();
  std::atomic<int> ran{0};
  int posted = 0;
  for (auto _ : state) {
    queue->async([&ran] { ran.fetch_add(1, std::memory_order_release); });
    waitFor(ran, ++posted);
  }
}

// As frames come: the queue's thread has long gone to sleep when the next item
// arrives. Only the hand-off is timed.
void BM_ItemAfterAPause(benchmark::State& state) {
  const auto queue = SerialQueue::make();
  std::atomic<int> ran{0};
  int posted = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto start = std::chrono::steady_clock::now();
    queue->async([&ran] { ran.fetch_add(1, std::memory_order_release); });
    waitFor(ran, ++posted);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_BurstOnOneQueue(benchmark::State& state) {
  const auto queue = SerialQueue::make();
  const int burst = static_cast<int>(state.range(0));
  std::atomic<int> ran{0};
  int posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      queue->async([&ran] { ran.fetch_add(1, std::memory_order_release); });
    }
    waitFor(ran, posted += burst);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void BM_ShortLivedQueues(benchmark::State& state) {
  std::atomic<int> ran{0};
  int posted = 0;
  for (auto _ : state) {
    SerialQueue::make()->async([&ran] { ran.fetch_add(1, std::memory_order_release); });
    ++posted;
  }
  waitFor(ran, posted);
}

}  // namespace

BENCHMARK(BM_ItemToAnIdleQueue)->UseRealTime();
BENCHMARK(BM_ItemAfterAPause)->UseManualTime();
BENCHMARK(BM_BurstOnOneQueue)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ShortLivedQueues)->UseRealTime();

BENCHMARK_MAIN();
