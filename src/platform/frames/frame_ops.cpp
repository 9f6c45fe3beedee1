#include "platform/frames/frame_ops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace ovc::platform::frames {

static_assert(std::endian::native == std::endian::little,
              "BGRA bytes are read as little-endian 32-bit values");

void forceOpaquePortable(FrameView frame) {
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
    // Whole 32-bit words, so that the loop vectorizes; memcpy keeps it free of
    // alignment and aliasing assumptions and compiles to plain moves.
    for (int x = 0; x < frame.width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, row + 4 * x, 4);
      pixel |= 0xff000000u;
      std::memcpy(row + 4 * x, &pixel, 4);
    }
  }
}

void placeBlock(FrameView frame, int width, int height, int left, int top) {
  const auto rowBytes = static_cast<size_t>(width) * 4;
  const auto row = [&](int y) { return frame.data + static_cast<ptrdiff_t>(y) * frame.stride; };
  // Last row first: each row moves to a place at or after where it was, past
  // every row not yet moved.
  for (int y = height - 1; y >= 0; --y) {
    std::memmove(row(top + y) + 4 * left, frame.data + static_cast<ptrdiff_t>(y) * rowBytes,
                 rowBytes);
  }
  const auto frameRow = static_cast<size_t>(frame.width) * 4;
  for (int y = 0; y < frame.height; ++y) {
    if (y < top || y >= top + height) {
      std::memset(row(y), 0, frameRow);
      continue;
    }
    std::memset(row(y), 0, static_cast<size_t>(left) * 4);
    std::memset(row(y) + 4 * (left + width), 0, frameRow - 4 * static_cast<size_t>(left + width));
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) static void forceOpaqueAvx2Rows(FrameView frame) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
    int x = 0;
    for (; x + 8 <= frame.width; x += 8) {
      auto* p = reinterpret_cast<__m256i*>(row + 4 * x);
      _mm256_storeu_si256(p, _mm256_or_si256(_mm256_loadu_si256(p), alpha));
    }
    for (; x < frame.width; ++x) row[4 * x + 3] = 0xff;
  }
}

bool forceOpaqueAvx2(FrameView frame) {
  if (!__builtin_cpu_supports("avx2")) return false;
  forceOpaqueAvx2Rows(frame);
  return true;
}
#else
bool forceOpaqueAvx2(FrameView) { return false; }
#endif

void forceOpaque(FrameView frame) {
  static const bool avx2 = forceOpaqueAvx2(FrameView{});  // probes the CPU once
  if (!avx2 || !forceOpaqueAvx2(frame)) forceOpaquePortable(frame);
}

namespace {

// Weights of one axis sum to 1 << kWeightBits: fine enough for the average
// of hundreds of pixels, small enough for signed 16-bit lanes. A row blended
// vertically keeps 7 bits below the level (at most 255 << 7), so that two
// horizontal taps go through one multiply-add of signed 16-bit pairs.
constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;
constexpr int kRowBits = 7;

// One pair of source rows a and b, weighted wa and wb, added to what the
// pairs before left in `accumulator`; the last pair rounds and narrows into
// rowSums at kRowBits below the level instead.
template <bool kFirstPair, bool kLastPair>
void blendRowPair(const uint8_t* a, const uint8_t* b, uint16_t wa, uint16_t wb, size_t bytes,
                  int32_t* accumulator, int16_t* rowSums) {
  constexpr int kShift = kWeightBits - kRowBits;
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  const __m128i pair = _mm_set1_epi32(static_cast<int>(wa | uint32_t{wb} << 16));
  for (; k + 8 <= bytes; k += 8) {
    const __m128i va = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k)),
                                         zero);
    const __m128i vb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k)),
                                         zero);
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), pair);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), pair);
    auto* acc = reinterpret_cast<__m128i*>(accumulator + k);
    if constexpr (!kFirstPair) {
      lo = _mm_add_epi32(lo, _mm_loadu_si128(acc));
      hi = _mm_add_epi32(hi, _mm_loadu_si128(acc + 1));
    }
    if constexpr (kLastPair) {
      lo = _mm_srai_epi32(_mm_add_epi32(lo, half), kShift);
      hi = _mm_srai_epi32(_mm_add_epi32(hi, half), kShift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rowSums + k), _mm_packs_epi32(lo, hi));
    } else {
      _mm_storeu_si128(acc, lo);
      _mm_storeu_si128(acc + 1, hi);
    }
  }
#endif
  for (; k < bytes; ++k) {
    int32_t sum = wa * a[k] + wb * b[k];
    if constexpr (!kFirstPair) sum += accumulator[k];
    if constexpr (kLastPair)
      rowSums[k] = static_cast<int16_t>((sum + (1 << (kShift - 1))) >> kShift);
    else
      accumulator[k] = sum;
  }
}

// rowSums = the source rows from `first` on, `taps` of them one stride apart,
// weighted by `w`. A scale to half the size or more is one pair of rows, and
// touches each byte once.
void blendRows(const uint8_t* first, ptrdiff_t stride, const uint16_t* w, int taps, size_t bytes,
               int32_t* accumulator, int16_t* rowSums) {
  int last = taps - 2;
  while (last > 0 && w[last] == 0 && w[last + 1] == 0) last -= 2;
  for (int t = 0; t <= last; t += 2) {
    const uint8_t* a = first + t * stride;
    // A pair's second row may lie past the last one, always with weight 0.
    const uint8_t* b = w[t + 1] ? a + stride : a;
    if (t == 0 && t == last)
      blendRowPair<true, true>(a, b, w[t], w[t + 1], bytes, accumulator, rowSums);
    else if (t == 0)
      blendRowPair<true, false>(a, b, w[t], w[t + 1], bytes, accumulator, rowSums);
    else if (t == last)
      blendRowPair<false, true>(a, b, w[t], w[t + 1], bytes, accumulator, rowSums);
    else
      blendRowPair<false, false>(a, b, w[t], w[t + 1], bytes, accumulator, rowSums);
  }
}

// One target row from a row of vertical sums: per target pixel the weighted
// sum of its source pixels, all four channels at once, rounded back to 8 bits.
void blendColumns(const int16_t* sums, const FrameScaler::Axis& columns, uint8_t* out, int width) {
  // Plain pointers: stores through `out` could alias the tables' own.
  const int taps = columns.taps;
  const uint16_t* weights = columns.weights.data();
  const int* firsts = columns.first.data();
  constexpr int kShift = kWeightBits + kRowBits;
#if defined(__SSE2__)
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  for (int x = 0; x < width; ++x, weights += taps) {
    const int16_t* p = sums + size_t(firsts[x]) * 4;
    __m128i total = half;
    for (int t = 0; t < taps; t += 2, p += 8) {
      // b0 b1 g0 g1 r0 r1 a0 a1 against w0 w1 w0 w1 ...: four sums of two products.
      const __m128i both = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i pair = _mm_set1_epi32(
          static_cast<int>(weights[t] | uint32_t{weights[t + 1]} << 16));
      total = _mm_add_epi32(
          total, _mm_madd_epi16(_mm_unpacklo_epi16(both, _mm_srli_si128(both, 8)), pair));
    }
    const __m128i words = _mm_packs_epi32(_mm_srli_epi32(total, kShift), total);
    const int pixel = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out + 4 * x, &pixel, 4);
  }
#else
  for (int x = 0; x < width; ++x, weights += taps) {
    const int16_t* p = sums + size_t(firsts[x]) * 4;
    for (int c = 0; c < 4; ++c) {
      int32_t total = 1 << (kShift - 1);
      for (int t = 0; t < taps; ++t) total += weights[t] * p[4 * t + c];
      out[4 * x + c] = static_cast<uint8_t>(total >> kShift);
    }
  }
#endif
}

}  // namespace

FrameScaler::Axis FrameScaler::Axis::between(int sourceSize, int targetSize) {
  // In units of 1 / (sourceSize * targetSize) of the axis: source pixel j
  // covers [j * targetSize, (j + 1) * targetSize), target pixel i covers
  // [i * sourceSize, (i + 1) * sourceSize).
  const int64_t n = sourceSize, m = targetSize;
  Axis axis;
  for (int64_t i = 0; i < m; ++i) {
    const int64_t count = (i * n + n - 1) / m - (i * n) / m + 1;
    axis.taps = std::max(axis.taps, static_cast<int>(count));
  }
  // Whole pairs of taps; a pair may reach one pixel past the end, weighted 0.
  axis.taps += axis.taps & 1;
  axis.first.resize(static_cast<size_t>(m));
  axis.weights.assign(static_cast<size_t>(m * axis.taps), 0);
  for (int64_t i = 0; i < m; ++i) {
    const int64_t lo = i * n, hi = lo + n;
    const int64_t first = std::max<int64_t>(0, std::min<int64_t>(lo / m, n - axis.taps));
    axis.first[size_t(i)] = static_cast<int>(first);
    uint16_t* w = &axis.weights[size_t(i * axis.taps)];
    int sum = 0, largest = 0;
    for (int t = 0; t < axis.taps; ++t) {
      const int64_t j = first + t;
      const int64_t overlap = std::max<int64_t>(0, std::min(hi, (j + 1) * m) - std::max(lo, j * m));
      w[t] = static_cast<uint16_t>((2 * overlap * kWeightOne + n) / (2 * n));  // rounded
      sum += w[t];
      if (w[t] > w[largest]) largest = t;
    }
    // Rounding may miss the total by a little: a flat colour stays flat only
    // if the weights sum to one exactly.
    w[largest] = static_cast<uint16_t>(w[largest] + kWeightOne - sum);
  }
  return axis;
}

bool FrameScaler::scale(const FrameView& src, FrameView dst, const uint8_t* changedRows) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return false;
  if (src.width != sourceWidth_ || src.height != sourceHeight_ || dst.width != targetWidth_ ||
      dst.height != targetHeight_) {
    changedRows = nullptr;  // what dst holds came from other sizes: all rows anew
    columns_ = Axis::between(src.width, dst.width);
    rows_ = Axis::between(src.height, dst.height);
    // Whole pairs of taps read one pixel past a row of odd width.
    accumulator_.assign(static_cast<size_t>(src.width) * 4, 0);
    rowSums_.assign(static_cast<size_t>(src.width + 1) * 4, 0);
    sourceWidth_ = src.width, sourceHeight_ = src.height;
    targetWidth_ = dst.width, targetHeight_ = dst.height;
  }
  const size_t rowBytes = static_cast<size_t>(src.width) * 4;
  const auto reads = [&](int y) {
    const int first = rows_.first[size_t(y)];
    const int end = std::min(first + rows_.taps, src.height);
    for (int r = first; r < end; ++r) {
      if (changedRows[r]) return true;
    }
    return false;
  };
  for (int y = 0; y < dst.height; ++y) {
    if (changedRows && !reads(y)) continue;
    blendRows(src.data + static_cast<ptrdiff_t>(rows_.first[size_t(y)]) * src.stride, src.stride,
              &rows_.weights[size_t(y) * rows_.taps], rows_.taps, rowBytes, accumulator_.data(),
              rowSums_.data());
    blendColumns(rowSums_.data(), columns_, dst.data + static_cast<ptrdiff_t>(y) * dst.stride,
                 dst.width);
  }
  return true;
}

void copyOpaquePortable(const FrameView& src, FrameView dst) {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* from = src.data + static_cast<ptrdiff_t>(y) * src.stride;
    uint8_t* to = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    for (int x = 0; x < dst.width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, from + 4 * x, 4);
      pixel |= 0xff000000u;
      std::memcpy(to + 4 * x, &pixel, 4);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

inline void copyPixelOpaque(const uint8_t* from, uint8_t* to) {
  uint32_t pixel;
  std::memcpy(&pixel, from, 4);
  pixel |= 0xff000000u;
  std::memcpy(to, &pixel, 4);
}

// Each row: single pixels up to a 32-byte boundary of the target (rows of
// odd widths start anywhere), then 8 pixels at a time, then the rest. With
// `stream` the 8-pixel stores bypass the cache.
template <bool kStream>
__attribute__((target("avx2"))) void copyOpaqueAvx2Rows(const FrameView& src, FrameView dst) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* from = src.data + static_cast<ptrdiff_t>(y) * src.stride;
    uint8_t* to = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    int x = 0;
    for (; x < dst.width && (reinterpret_cast<uintptr_t>(to + 4 * x) & 31) != 0; ++x)
      copyPixelOpaque(from + 4 * x, to + 4 * x);
    for (; x + 8 <= dst.width; x += 8) {
      const __m256i pixels = _mm256_or_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * x)), alpha);
      auto* target = reinterpret_cast<__m256i*>(to + 4 * x);
      if constexpr (kStream)
        _mm256_stream_si256(target, pixels);
      else
        _mm256_store_si256(target, pixels);
    }
    for (; x < dst.width; ++x) copyPixelOpaque(from + 4 * x, to + 4 * x);
  }
  // Streaming stores are not ordered by the release that hands the frame to
  // another thread: they are fenced here.
  if constexpr (kStream) _mm_sfence();
}

}  // namespace

bool copyOpaqueAvx2(const FrameView& src, FrameView dst, bool stream) {
  if (!__builtin_cpu_supports("avx2")) return false;
  if (stream)
    copyOpaqueAvx2Rows<true>(src, dst);
  else
    copyOpaqueAvx2Rows<false>(src, dst);
  return true;
}
#else
bool copyOpaqueAvx2(const FrameView&, FrameView, bool) { return false; }
#endif

void copyOpaque(const FrameView& src, FrameView dst) {
  static const bool avx2 = copyOpaqueAvx2({}, {}, false);  // probes the CPU once
  const size_t bytes = static_cast<size_t>(dst.width) * 4 * dst.height;
  if (!avx2 || !copyOpaqueAvx2(src, dst, bytes >= kStreamCopyBytes)) copyOpaquePortable(src, dst);
}

void swapRedBlue(const FrameView& src, FrameView dst) {
  // libyuv names formats by their 32-bit value: its ABGR is RGBA in memory.
  libyuv::ABGRToARGB(src.data, src.stride, dst.data, dst.stride, dst.width, dst.height);
}

bool scaleFrame(const FrameView& src, FrameView dst, const uint8_t* changedRows) {
  thread_local FrameScaler scaler;
  return scaler.scale(src, dst, changedRows);
}

namespace {

// x * y / 255, rounded, for x, y in 0..255.
inline uint32_t mul255(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

void compositeOver(FrameView frame, const ArgbImage& image, int left, int top) {
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  const int x1 = std::min(left + image.width, frame.width);
  const int y1 = std::min(top + image.height, frame.height);
  for (int y = y0; y < y1; ++y) {
    const uint32_t* src = image.pixels + static_cast<ptrdiff_t>(y - top) * image.width;
    uint8_t* dst = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
    for (int x = x0; x < x1; ++x) {
      const uint32_t s = src[x - left];
      const uint32_t a = s >> 24;
      if (s == 0) continue;  // fully transparent, the most common cursor pixel
      uint8_t* d = dst + 4 * x;
      const uint32_t keep = 255 - a;
      for (int c = 0; c < 4; ++c) {  // blue, green, red, alpha
        const uint32_t value = ((s >> (8 * c)) & 0xff) + mul255(d[c], keep);
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(value, 255));
      }
    }
  }
}

}  // namespace ovc::platform::frames
