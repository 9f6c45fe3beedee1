// The pixel work of one frame in memory, no X: the alpha pass both ways, the
// opaque copy of a screen cast's frame each way (portable, AVX2 through the
// cache, AVX2 past it) and from a producer's shared memory with its pages
// kept or let go of after each read, the conversion of each screen layout to
// BGRA, and scaling by the area average against libyuv's filters, with what
// each does to the picture (mean error against the exact area average, flat
// white).
//
//   build/bench/ovc_frame_ops_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "area_average.h"
#include "platform/frames/frame_ops.h"
#include "platform/frames/pixel_conversion.h"
#include "test_picture.h"

namespace {

using ovc::frames::Image;
using ovc::platform::frames::FrameScaler;
using ovc::platform::frames::FrameView;

// The view borrows the image's bytes and owns nothing, so the image must outlive it and keep its
// size; rows are packed, hence a stride of four bytes a pixel.
FrameView viewOf(Image& image) {
  return FrameView{image.bytes.data(), image.width, image.height, image.width * 4};
}

Image testPicture(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const ovc::paint::Rgb rgb = ovc::paint::pictureAt(x, y);
      uint8_t* p = image.at(x, y);
      // Blue comes first in memory, the byte order libyuv calls ARGB, so both kinds of scaler read
      // the same picture.
      p[0] = rgb.b, p[1] = rgb.g, p[2] = rgb.r, p[3] = 0xff;
    }
  return image;
}

void BM_ForceOpaque(benchmark::State& state) {
  const bool avx2 = state.range(0) != 0;
  Image frame(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  // This untimed call doubles as the CPU check: a false result skips the run, and the portable
  // case never gets here.
  if (avx2 && !ovc::platform::frames::forceOpaqueAvx2(viewOf(frame)))
    return state.SkipWithError("no AVX2 on this CPU");
  for (auto _ : state) {
    if (avx2)
      ovc::platform::frames::forceOpaqueAvx2(viewOf(frame));
    else
      ovc::platform::frames::forceOpaquePortable(viewOf(frame));
    // Makes the compiler treat the pixels as read, so the writes of each pass cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.bytes.size()));
}

enum CopyWay { kPortable, kAvx2Cached, kAvx2Streamed };

// Arguments: the way, width, height, and whether another thread writes the
// whole source before each copy, as a producer does (only the copy is timed):
// a source fresh from another core's cache is what the copy of a screen
// cast's frame meets.
void BM_CopyOpaque(benchmark::State& state) {
  const auto way = static_cast<CopyWay>(state.range(0));
  const bool fresh = state.range(3) != 0;
  Image src = testPicture(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Image dst(src.width, src.height);
  const auto copy = [&] {
    if (way == kPortable) {
      ovc::platform::frames::copyOpaquePortable(viewOf(src), viewOf(dst));
      return true;
    }
    return ovc::platform::frames::copyOpaqueAvx2(viewOf(src), viewOf(dst), way == kAvx2Streamed);
  };
  if (!copy()) return state.SkipWithError("no AVX2 on this CPU");
  std::mutex mutex;
  std::condition_variable changed;
  int written = 0, wanted = 0;
  bool done = false;
  std::thread producer;
  if (fresh) {
    producer = std::thread([&] {
      std::unique_lock lock(mutex);
      for (uint8_t value = 0;; ++value) {
        changed.wait(lock, [&] { return done || wanted > written; });
        if (done) return;
        std::memset(src.bytes.data(), value, src.bytes.size());
        ++written;
        changed.notify_all();
      }
    });
  }
  for (auto _ : state) {
    if (fresh) {
      std::unique_lock lock(mutex);
      ++wanted;
      changed.notify_all();
      changed.wait(lock, [&] { return written == wanted; });
    }
    const auto start = std::chrono::steady_clock::now();
    copy();
    benchmark::ClobberMemory();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (fresh) {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    producer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.bytes.size()));
}

// Arguments: whether the pages are let go of, width, height. The source is a
// memfd mapped shared and read-only, as PipeWire maps a producer's buffer,
// copied in pieces of 2 MB; letting go, each piece's pages are mapped in at
// once before it is read and dropped from this process after: what keeping a
// producer's buffers out of the host's resident memory would cost.
void BM_CopyFromSharedMemory(benchmark::State& state) {
  const bool letGo = state.range(0) != 0;
  Image picture = testPicture(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Image dst(picture.width, picture.height);
  const int fd = memfd_create("frame", MFD_CLOEXEC);
  if (fd < 0 || write(fd, picture.bytes.data(), picture.bytes.size()) !=
                    static_cast<ssize_t>(picture.bytes.size())) {
    return state.SkipWithError("no memfd");
  }
  void* map = mmap(nullptr, picture.bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return state.SkipWithError("no mapping");
  const FrameView src{static_cast<uint8_t*>(map), picture.width, picture.height, picture.width * 4};
  const int pieceRows = std::max(1, static_cast<int>((size_t{2} << 20) / src.stride));
  for (auto _ : state) {
    for (int first = 0; first < src.height; first += pieceRows) {
      const int rows = std::min(pieceRows, src.height - first);
      const FrameView piece{src.data + ptrdiff_t{first} * src.stride, src.width, rows, src.stride};
      const size_t bytes = size_t(rows) * src.stride;
      if (letGo) madvise(const_cast<uint8_t*>(piece.data), bytes, MADV_POPULATE_READ);
      ovc::platform::frames::copyOpaque(
          piece, {dst.bytes.data() + ptrdiff_t{first} * src.stride, src.width, rows, src.stride});
      if (letGo) madvise(const_cast<uint8_t*>(piece.data), bytes, MADV_DONTNEED);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * picture.bytes.size()));
  munmap(map, picture.bytes.size());
  close(fd);
}

// The values are passed as the benchmark's first argument, so results show them as 0, 1 and 2.
enum Scaler { kAreaAverage, kLibyuvBilinear, kLibyuvBox };

using ScaleFunction = std::function<void(Image&, Image&)>;

ScaleFunction scalerOf(int which) {
  if (which == kAreaAverage) {
    // std::function needs a copyable callable; the shared pointer provides that, and every call
    // reuses one FrameScaler.
    return [scaler = std::make_shared<FrameScaler>()](Image& src, Image& dst) {
      scaler->scale(viewOf(src), viewOf(dst));
    };
  }
  const auto filter = which == kLibyuvBox ? libyuv::kFilterBox : libyuv::kFilterBilinear;
  return [filter](Image& src, Image& dst) {
    libyuv::ARGBScale(src.bytes.data(), src.width * 4, src.width, src.height, dst.bytes.data(),
                      dst.width * 4, dst.width, dst.height, filter);
  };
}

// Arguments: scaler, source width and height, target width and height.
void BM_Scale(benchmark::State& state) {
  const ScaleFunction scale = scalerOf(static_cast<int>(state.range(0)));
  Image src = testPicture(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Image dst(static_cast<int>(state.range(3)), static_cast<int>(state.range(4)));
  for (auto _ : state) {
    scale(src, dst);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  // Counts source bytes, so the rate is per input pixel whatever the target size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.bytes.size()));

  // What it does to the picture, on a part of it (the reference is slow).
  Image part = testPicture(std::min(src.width, 720), std::min(src.height, 450));
  // Keeps the run's scale ratio: 2880x1800 to 1920x1200 turns the 720x450 part into 480x300.
  // Multiplying before dividing keeps the integer arithmetic from truncating the ratio.
  Image partScaled(part.width * dst.width / src.width, part.height * dst.height / src.height);
  scale(part, partScaled);
  state.counters["mean_error"] = ovc::frames::errorAgainstAreaAverage(part, partScaled).mean;
  std::fill(part.bytes.begin(), part.bytes.end(), 0xff);
  scale(part, partScaled);
  // Samples one byte near the middle of the result; 255 means flat white survived the scaling
  // there.
  state.counters["white_becomes"] = partScaled.bytes[partScaled.bytes.size() / 2];
}

// A 1920x1080 screen of each layout converted into BGRA: 16-bit 565 and 555
// (libyuv), 30-bit, DirectColor and 8-bit colormap pixels (tables).
enum Layout { kRgb565, kRgb555, kX2Rgb10, kDirect24, kIndexed8 };
void BM_Convert(benchmark::State& state) {
  using ovc::platform::frames::PixelConversion;
  const auto layout = static_cast<Layout>(state.range(0));
  PixelConversion conversion = [&] {
    switch (layout) {
      case kRgb565: return PixelConversion::channels(16, 0xf800, 0x07e0, 0x1f);
      case kRgb555: return PixelConversion::channels(16, 0x7c00, 0x03e0, 0x1f);
      case kX2Rgb10: return PixelConversion::channels(32, 0x3ff00000, 0xffc00, 0x3ff);
      case kDirect24: return PixelConversion::directColor(32, 0xff0000, 0xff00, 0xff);
      case kIndexed8: break;
    }
    return PixelConversion::indexed();
  }();
  std::vector<ovc::platform::frames::ColormapEntry> colormap(256);
  for (size_t i = 0; i < colormap.size(); ++i) {
    const auto v = static_cast<uint16_t>(i * 257);
    colormap[i] = {v, static_cast<uint16_t>(0xffff - v), v};
  }
  conversion.setColormap(colormap);
  const int width = 1920, height = 1080;
  const int srcStride = width * conversion.bytesPerPixel();
  std::vector<uint8_t> src(static_cast<size_t>(srcStride) * height);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  Image dst(width, height);
  for (auto _ : state) {
    conversion.convert(src.data(), srcStride, viewOf(dst));
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

BENCHMARK(BM_Convert)
    ->ArgNames({"layout"})
    ->DenseRange(kRgb565, kIndexed8)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForceOpaque)
    ->ArgNames({"avx2", "w", "h"})
    ->ArgsProduct({{0, 1}, {1920}, {1080}})
    ->Args({0, 3840, 2160})
    ->Args({1, 3840, 2160})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOpaque)
    ->ArgNames({"way", "w", "h", "fresh"})
    ->ArgsProduct({{kPortable, kAvx2Cached, kAvx2Streamed}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{kPortable, kAvx2Cached, kAvx2Streamed}, {3840}, {2160}, {0, 1}})
    ->ArgsProduct({{kPortable, kAvx2Cached, kAvx2Streamed}, {1366}, {16}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFromSharedMemory)
    ->ArgNames({"let_go", "w", "h"})
    ->ArgsProduct({{0, 1}, {1920}, {1080}})
    ->ArgsProduct({{0, 1}, {3840}, {2160}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale)
    ->ArgNames({"scaler", "sw", "sh", "dw", "dh"})
    ->ArgsProduct({{kAreaAverage, kLibyuvBilinear, kLibyuvBox}, {2880}, {1800}, {1920}, {1200}})
    ->ArgsProduct({{kAreaAverage, kLibyuvBilinear, kLibyuvBox}, {1920}, {1080}, {1280}, {720}})
    ->ArgsProduct({{kAreaAverage, kLibyuvBox}, {3840}, {2160}, {1920}, {1080}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
