/*
 * Formats capture counts for people: a line redrawn in place while frames arrive, and a closing
 * summary. The live rate comes from a sliding window of samples taken at each redraw, whereas the
 * summary works from the first, second and last frame times in the counts. Clearing the live line
 * before printing anything else keeps the two from sharing a row.
 */
#include "progress.h"

#include <chrono>
#include <cinttypes>

namespace ovc::grab {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(1);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string sizeText(const FrameCounts& c) {
  if (c.received == 0) return "no frame yet";
  return std::to_string(c.width) + "x" + std::to_string(c.height);
}

}  // namespace

void ProgressLine::update(Clock::time_point now, const FrameCounts& counts) {
  if (now < nextDraw_) return;
  nextDraw_ = now + kRedrawEvery;
  // Samples are added only on redraws, at least 250 ms apart. The front is dropped while its
  // successor is already a full window old: with samples every 250 ms from 0 to 1250, the one at 0
  // goes and the rate spans 250 to 1250.
  samples_.emplace_back(now, counts.received);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();

  std::fprintf(out_, "\r%" PRId64 " frame%s", counts.received, counts.received == 1 ? "" : "s");
  const auto& [since, framesThen] = samples_.front();
  if (now > since) {  // no rate before the second sample
    std::fprintf(out_, "  %.1f fps", double(counts.received - framesThen) / seconds(now - since));
  }
  std::fprintf(out_, "  %s", sizeText(counts).c_str());
  if (counts.dropped > 0) std::fprintf(out_, "  %" PRId64 " dropped", counts.dropped);
  // Erases what a longer previous line left behind; with no newline, the next carriage return
  // overwrites the same row.
  std::fputs("\033[K", out_);
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::clear() {
  // Without a drawn line no escape codes are sent. The redraw time is kept, so an update soon
  // after may still be skipped.
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

std::string summaryLine(const FrameCounts& c, Clock::time_point end) {
  if (c.received == 0 || !c.first || !c.last) return "no frame received";
  char text[160];
  const double span = seconds(end - *c.first);
  int n = std::snprintf(text, sizeof text, "%" PRId64 " frame%s received in %.2f s", c.received,
                        c.received == 1 ? "" : "s", span);
  // The first frame comes as soon as the stream is up, off the pace of those
  // that follow: the average runs over the whole intervals from the second frame on.
  if (c.received > 2 && c.second && *c.last > *c.second) {
    // Leaving out the first frame, N frames span N - 2 intervals: 62 frames with 2 s from the
    // second to the last give 60 / 2 = 30.0 fps.
    n += std::snprintf(text + n, sizeof text - size_t(n), ", %.1f fps average",
                       double(c.received - 2) / seconds(*c.last - *c.second));
  }
  n += std::snprintf(text + n, sizeof text - size_t(n), ", %dx%d", c.width, c.height);
  if (c.dropped > 0) {
    std::snprintf(text + n, sizeof text - size_t(n), ", %" PRId64 " dropped", c.dropped);
  }
  return text;
}

}  // namespace ovc::grab
