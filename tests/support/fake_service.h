#pragma once

// A scriptable screen capture service for the tests of the core. Linked in
// place of a real backend, it defines platform::createScreenCaptureService().
//
// What it does:
//   - offers the display list of the test's choosing;
//   - answers each operation as scripted: success, an error, or one of the odd
//     answers a real service might give (content with neither displays nor an
//     error, an output refused, no stream at all);
//   - answers completion handlers on a thread of its own, never inline; a held
//     operation waits until the test releases it, in any order;
//   - pushes samples to a stream's output through the queue the stream was
//     given, and reports a stream stopped by itself through its delegate;
//   - records what the library did: every service call in order, the
//     configuration setters with their values, each stream's outputs, starts,
//     stops and whether it is still alive.
// Every member may be called from any thread, also at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_pixel_buffer.h"
#include "platform/service/screen_capture_service.h"
#include "wait_until.h"

namespace ovc::test {

// How long a test waits for something that must happen.
inline constexpr std::chrono::milliseconds kWaitLimit = x11support::kTimeout;

// The operations that answer through a completion handler.
enum class Operation { content, start, stop, list };  // list: listDisplays

struct ContentReply {
  bool withContent = true;  // a content object with the display list of the moment
  platform::OptionalError error;
};

struct AddedOutput {
  const void* output = nullptr;  // the object, as its most derived type
  platform::StreamOutputType type = platform::StreamOutputType::screen;
  bool hasQueue = false;
};

struct StreamRecord {
  uint32_t displayID = 0;                  // of the filter the stream was made with
  std::vector<std::string> configuration;  // setter calls on its configuration, in order
  const void* delegate = nullptr;          // the object, as its most derived type
  std::vector<AddedOutput> outputs;        // also the refused ones
  size_t startCalls = 0;
  size_t stopCalls = 0;
  bool alive = true;
};

class FakeService final : public platform::ScreenCaptureService {
 public:
  FakeService();
  ~FakeService() override;

  // Two displays: 1 (1920x1080, primary) and 2 (2880x1800).
  static std::vector<platform::Display> defaultDisplays();

  // --- Script: what the next calls get ---
  void setDisplays(std::vector<platform::Display> displays);
  void setContentReply(ContentReply reply);
  // The refusal of the next outputs; none: they are added.
  void setOutputRefusal(platform::OptionalError refusal);
  void setMakeStreamFails(bool fails);
  void setStartError(platform::OptionalError error);
  void setStopError(platform::OptionalError error);
  // Whether listDisplays says its list holds only granted displays.
  void setListGrantedOnly(bool grantedOnly);
  // Held calls of `operation` wait for release(); calls already held stay held.
  void hold(Operation operation, bool held = true);

  // --- Held completion handlers ---
  struct Pending {
    uint64_t id = 0;
    Operation operation = Operation::content;
    std::optional<size_t> stream;  // for start and stop
  };
  // The oldest held call of `operation` (on `stream`, if given; with an id above
  // `newerThan`), once there is one.
  std::optional<Pending> waitForPending(Operation operation,
                                        std::optional<size_t> stream = std::nullopt,
                                        uint64_t newerThan = 0,
                                        std::chrono::milliseconds limit = kWaitLimit);
  std::vector<Pending> pending() const;
  // Answers a held call, on the fake's thread: with what is scripted now, or
  // with the reply given. False when no such call is held.
  bool release(uint64_t id);
  bool release(uint64_t id, ContentReply reply);
  bool release(uint64_t id, platform::OptionalError error);

  // --- Samples and notifications ---
  // Queues a sample for the stream's first added output, on that output's
  // queue. A ticket to wait on, or none when the stream is gone or has no output.
  std::optional<uint64_t> pushSample(
      size_t stream, std::shared_ptr<platform::SampleBuffer> sample,
      platform::StreamOutputType type = platform::StreamOutputType::screen);
  // A valid screen sample carrying `buffer`.
  std::optional<uint64_t> pushFrame(size_t stream, std::shared_ptr<platform::PixelBuffer> buffer);
  // Until the output has returned from the sample with this ticket.
  bool waitForSample(uint64_t ticket, std::chrono::milliseconds limit = kWaitLimit);
  // Push, then wait until the output has returned from it.
  bool deliverFrame(size_t stream, std::shared_ptr<platform::PixelBuffer> buffer,
                    std::chrono::milliseconds limit = kWaitLimit);
  bool deliverSample(size_t stream, std::shared_ptr<platform::SampleBuffer> sample,
                     platform::StreamOutputType type, std::chrono::milliseconds limit = kWaitLimit);
  // Tells the stream's delegate, on the fake's thread, that the stream stopped
  // with `error`. False when the stream is gone.
  bool stopWithError(size_t stream, platform::Error error);

  // --- Record ---
  std::vector<std::string> calls() const;
  size_t contentRequests() const;
  size_t streamCount() const;
  StreamRecord stream(size_t index) const;
  // The delegate the stream was made with, while the stream is alive.
  std::shared_ptr<platform::StreamDelegate> delegateOf(size_t index) const;
  bool waitForStreams(size_t count, std::chrono::milliseconds limit = kWaitLimit);
  bool waitForStopCalls(size_t stream, size_t count, std::chrono::milliseconds limit = kWaitLimit);
  bool waitForStreamGone(size_t stream, std::chrono::milliseconds limit = kWaitLimit);

  // --- Between tests ---
  // Answers posted so far, and whether the fake is at rest: nothing held, no
  // answer waiting or running, every pushed sample handled, every stream gone.
  struct Activity {
    uint64_t posted = 0;
    bool idle = true;
  };
  Activity activity() const;
  // Holds nothing more and answers every held call as scripted.
  void releaseAll();
  // At rest: the script as at the start and an empty record.
  void reset();

  // --- ScreenCaptureService ---
  void getShareableContent(ContentHandler handler) override;
  // The display list of the moment, through the content reply, like a start's.
  void listDisplays(DisplayListHandler handler) override;
  std::shared_ptr<platform::ContentFilter> makeContentFilter(
      std::shared_ptr<const platform::Display> display) override;
  std::shared_ptr<platform::StreamConfiguration> makeStreamConfiguration() override;
  std::shared_ptr<platform::Stream> makeStream(
      std::shared_ptr<platform::ContentFilter> filter,
      std::shared_ptr<platform::StreamConfiguration> configuration,
      std::shared_ptr<platform::StreamDelegate> delegate) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The one fake of the process, the same object that the library uses.
FakeService& fakeService();

std::string toString(Operation operation);

}  // namespace ovc::test
