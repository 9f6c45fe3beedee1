// The frame callback's side of ovc-grab: counting, the frame limit, the last
// frame, and the raw output queue that must never hold up the callback.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_sink.h"
#include "raw_writer.h"
#include "wait_until.h"

namespace ovc::grab {
namespace {

using namespace std::chrono_literals;

// Rows of 4 * width bytes plus padding, every byte of frame n equal to n.
std::vector<uint8_t> frameBytes(int32_t width, int32_t height, int32_t stride, uint8_t n) {
  std::vector<uint8_t> bytes(size_t(stride) * size_t(height), 0xEE);
  for (int32_t y = 0; y < height; ++y) {
    std::memset(&bytes[size_t(y) * size_t(stride)], n, size_t(width) * 4);
  }
  return bytes;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void closeRead() {
    close(read);
    read = -1;
  }
  void closeWrite() {
    close(write);
    write = -1;
  }
};

std::vector<uint8_t> readToEnd(int fd) {
  std::vector<uint8_t> all;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.insert(all.end(), chunk, chunk + n);
  }
}

// Bigger than a pipe's buffer: the writer blocks in the first write until someone reads.
constexpr int32_t kWidth = 200, kHeight = 100, kStride = kWidth * 4 + 16;
constexpr size_t kPackedBytes = size_t(kWidth) * kHeight * 4;

TEST(RawWriterTest, FullQueueDropsFramesAndWritesTheOthersPacked) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  RawWriter writer(pipe.write, 3, size_t(1) << 30, nullptr);

  std::vector<bool> accepted;
  for (uint8_t n = 1; n <= 5; ++n) {
    const auto bytes = frameBytes(kWidth, kHeight, kStride, n);
    accepted.push_back(writer.push(kWidth, kHeight, bytes.data(), kStride));
  }
  // One being written and two queued; nobody reads yet, and push did not wait.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));

  std::vector<uint8_t> out;
  std::thread reader([&] { out = readToEnd(pipe.read); });
  writer.finish();
  pipe.closeWrite();
  reader.join();

  EXPECT_EQ(writer.outcome(), RawWriter::Outcome::Finished);
  EXPECT_EQ(writer.framesWritten(), 3);
  ASSERT_EQ(out.size(), 3 * kPackedBytes);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], uint8_t(1 + i / kPackedBytes)) << "byte " << i;
  }
  const auto late = frameBytes(kWidth, kHeight, kStride, 9);
  EXPECT_FALSE(writer.push(kWidth, kHeight, late.data(), kStride));
}

TEST(RawWriterTest, ByteBudgetLimitsTheQueueButOneFrameAlwaysFits) {
  Pipe pipe;
  RawWriter writer(pipe.write, 8, kPackedBytes / 2, nullptr);
  const auto bytes = frameBytes(kWidth, kHeight, kStride, 1);
  EXPECT_TRUE(writer.push(kWidth, kHeight, bytes.data(), kStride));
  EXPECT_FALSE(writer.push(kWidth, kHeight, bytes.data(), kStride));

  std::vector<uint8_t> out;
  std::thread reader([&] { out = readToEnd(pipe.read); });
  writer.finish();
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(out.size(), kPackedBytes);
}

TEST(RawWriterTest, ReaderGoingAwayEndsWritingAndSaysSo) {
  signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  RawWriter writer(pipe.write, 4, size_t(1) << 30, [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  });
  pipe.closeRead();
  const auto bytes = frameBytes(kWidth, kHeight, kStride, 1);
  ASSERT_TRUE(writer.push(kWidth, kHeight, bytes.data(), kStride));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return stopped; }));
  }
  EXPECT_EQ(writer.outcome(), RawWriter::Outcome::ReaderGone);
  EXPECT_EQ(writer.error(), EPIPE);
  EXPECT_FALSE(writer.push(kWidth, kHeight, bytes.data(), kStride));
}

// At a constant rate the stream has one frame per interval from the first one
// up to the end given to finish: the newest, or the one before again.
TEST(RawWriterTest, ConstantRateRepeatsTheLastFrameUpToTheEnd) {
  Pipe pipe;
  constexpr int32_t kFps = 1;  // intervals far longer than the test takes
  RawWriter writer(pipe.write, 8, size_t(1) << 30, nullptr, kFps);
  std::vector<uint8_t> out;
  std::thread reader([&] { out = readToEnd(pipe.read); });
  const auto first = frameBytes(kWidth, kHeight, kStride, 1);
  const auto second = frameBytes(kWidth, kHeight, kStride, 2);
  ASSERT_TRUE(writer.push(kWidth, kHeight, first.data(), kStride));
  ASSERT_TRUE(writer.push(kWidth, kHeight, second.data(), kStride));
  const auto start = writer.firstFrameAt();
  ASSERT_TRUE(start);
  // Intervals 0 to 4 begin before the end, the sixth one at it.
  writer.finish(*start + std::chrono::seconds(5));
  pipe.closeWrite();
  reader.join();

  EXPECT_EQ(writer.outcome(), RawWriter::Outcome::Finished);
  EXPECT_EQ(writer.framesWritten(), 5);
  EXPECT_EQ(writer.intervalsSkipped(), 0);
  ASSERT_EQ(out.size(), 5 * kPackedBytes);
  // The first interval may have taken the first frame before the second came;
  // from then on the stream repeats the second, never goes back.
  std::vector<uint8_t> frames;
  for (size_t i = 0; i < 5; ++i) {
    const uint8_t n = out[i * kPackedBytes];
    ASSERT_TRUE(std::all_of(out.begin() + long(i * kPackedBytes),
                            out.begin() + long((i + 1) * kPackedBytes),
                            [n](uint8_t b) { return b == n; }))
        << "frame " << i << " is not one frame, packed";
    frames.push_back(n);
  }
  EXPECT_TRUE(frames[0] == 1 || frames[0] == 2);
  EXPECT_EQ(std::vector<uint8_t>(frames.begin() + 1, frames.end()), std::vector<uint8_t>(4, 2));
}

TEST(RawWriterTest, ConstantRateWithoutAFrameWritesNothing) {
  Pipe pipe;
  RawWriter writer(pipe.write, 8, size_t(1) << 30, nullptr, 30);
  writer.finish(Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(writer.outcome(), RawWriter::Outcome::Finished);
  EXPECT_EQ(writer.framesWritten(), 0);
  EXPECT_FALSE(writer.firstFrameAt());
}

void deliver(FrameSink& sink, uint8_t n, int32_t width = 4, int32_t height = 3) {
  const int32_t stride = width * 4 + 8;
  const auto bytes = frameBytes(width, height, stride, n);
  FrameSink::onFrame(width, height, bytes.data(), stride, &sink);
}

TEST(FrameSinkTest, StopsCountingAtTheLimitAndKeepsTheLastCountedFrame) {
  FrameSink sink({.keepLastFrame = true, .raw = nullptr, .frameLimit = 3});
  for (uint8_t n = 1; n <= 5; ++n) deliver(sink, n);

  // The limit ends the wait; a far deadline shows it did not time out.
  const FrameCounts counts = sink.waitUntil(Clock::now() + x11support::kTimeout);
  EXPECT_EQ(counts.received, 3);
  EXPECT_EQ(counts.kept, 3);
  EXPECT_EQ(counts.dropped, 0);
  EXPECT_EQ(counts.width, 4);
  EXPECT_EQ(counts.height, 3);

  const Frame last = sink.close();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.pixels[0], 3);
}

TEST(FrameSinkTest, IgnoresFramesAfterClose) {
  FrameSink sink({.keepLastFrame = true, .raw = nullptr, .frameLimit = std::nullopt});
  deliver(sink, 1, 4, 3);
  EXPECT_EQ(sink.close().pixels[0], 1);
  deliver(sink, 2, 8, 6);
  const FrameCounts counts = sink.counts();
  EXPECT_EQ(counts.received, 1);
  EXPECT_EQ(counts.width, 4);
  EXPECT_TRUE(sink.close().empty());
}

TEST(FrameSinkTest, FramesDroppedByTheOutputDoNotCountTowardsTheLimit) {
  Pipe pipe;
  RawWriter writer(pipe.write, 1, size_t(1) << 30, nullptr);
  FrameSink sink({.keepLastFrame = false, .raw = &writer, .frameLimit = 2});
  for (uint8_t n = 1; n <= 3; ++n) deliver(sink, n, kWidth, kHeight);

  const FrameCounts counts = sink.counts();
  EXPECT_EQ(counts.received, 3);
  EXPECT_EQ(counts.kept, 1);
  EXPECT_EQ(counts.dropped, 2);

  std::vector<uint8_t> out;
  std::thread reader([&] { out = readToEnd(pipe.read); });
  sink.close();
  writer.finish();
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(out.size(), kPackedBytes);
}

// Each wait ends on its event, long before its deadline: the first frame ends
// the first, and (the first frame being seen) only the stop request the second.
TEST(FrameSinkTest, WaitEndsOnTheFirstFrameAndOnAStopRequest) {
  FrameSink sink({.keepLastFrame = false, .raw = nullptr, .frameLimit = std::nullopt});
  std::thread capture([&] { deliver(sink, 1); });
  Clock::time_point deadline = Clock::now() + x11support::kTimeout;
  EXPECT_EQ(sink.waitUntil(deadline).received, 1);
  EXPECT_LT(Clock::now(), deadline);
  capture.join();

  std::thread stopper([&] { sink.requestStop(); });
  deadline = Clock::now() + x11support::kTimeout;
  EXPECT_EQ(sink.waitUntil(deadline).received, 1);
  EXPECT_LT(Clock::now(), deadline);
  stopper.join();
  // Stopped for good: a later wait returns at once.
  EXPECT_EQ(sink.waitUntil(Clock::now() + x11support::kTimeout).received, 1);
}

}  // namespace
}  // namespace ovc::grab
