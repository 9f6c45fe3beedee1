// The users of one shared X connection sleep on its descriptor, which shows
// nothing once a reading has taken the events in: a reading that takes events
// in wakes every user waiting on it, also one on the reader's own thread,
// whose look at the counts may have come before the reading.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <thread>

#include "platform/x11/x11_connection.h"
#include "private_display.h"

namespace ovc::resources {
namespace {

using platform::x11::Connection;
using platform::x11::Reply;

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() { close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_; }
  // Whether it was written since the last call; empties it.
  bool written() const {
    uint64_t count = 0;
    return read(fd_, &count, sizeof count) == sizeof count;
  }

 private:
  int fd_;
};

class SharedConnectionEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    paint::PrivateDisplayOptions options;
    options.width = 64;
    options.height = 64;
    server_ = std::make_unique<paint::PrivateDisplay>(options);
    auto connected = platform::x11::connectTo(server_->name());
    ASSERT_TRUE(connected) << connected.error().message;
    x_ = std::move(*connected);
    window_ = xcb_generate_id(x_.connection);
    xcb_create_window(x_.connection, 0, window_, x_.screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  void TearDown() override {
    if (x_.connection) xcb_destroy_window(x_.connection, window_);
  }

  // A ClientMessage comes to this connection, and a reply's read takes it into
  // XCB's queue, where only a reading of the events counts it.
  void eventTakenInByAReply() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    // No event mask: the event goes to the window's creator, this connection.
    xcb_send_event(x_.connection, false, window_, 0, reinterpret_cast<const char*>(&message));
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(x_.connection, xcb_get_input_focus(x_.connection), nullptr));
    ASSERT_TRUE(reply);
  }

  uint64_t messages() { return x_.shared->eventsReceived({XCB_CLIENT_MESSAGE}); }

  std::unique_ptr<paint::PrivateDisplay> server_;
  Connection x_;
  xcb_window_t window_ = 0;
};

TEST_F(SharedConnectionEvents, AReadingThatTakesEventsInWakesEveryWaiterItsOwnThreadsToo) {
  EventFd own, other, gone;
  x_.shared->addWaiter(own.fd());
  std::thread([&] { x_.shared->addWaiter(other.fd()); }).join();
  x_.shared->addWaiter(gone.fd());
  x_.shared->removeWaiter(gone.fd());

  const uint64_t before = messages();
  // A reading that takes nothing in wakes no one.
  EXPECT_FALSE(own.written());
  EXPECT_FALSE(other.written());

  ASSERT_NO_FATAL_FAILURE(eventTakenInByAReply());
  ASSERT_EQ(messages(), before + 1);
  EXPECT_TRUE(own.written()) << "the reader's own thread was left asleep";
  EXPECT_TRUE(other.written());
  EXPECT_FALSE(gone.written()) << "a waiter that left was woken";

  // The same from another thread's reading.
  ASSERT_NO_FATAL_FAILURE(eventTakenInByAReply());
  std::thread([&] { EXPECT_EQ(messages(), before + 2); }).join();
  EXPECT_TRUE(own.written());
  EXPECT_TRUE(other.written());

  x_.shared->removeWaiter(own.fd());
  x_.shared->removeWaiter(other.fd());
}

}  // namespace
}  // namespace ovc::resources
