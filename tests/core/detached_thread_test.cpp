// The library's own threads write to sockets whose peer may be gone (an X
// server that died): that must never end the host with SIGPIPE.
#include "platform/runtime/detached_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace ovc::platform {
namespace {

TEST(DetachedThread, AWriteToAClosedSocketFailsWithoutEndingTheHost) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the host keeps SIGPIPE's default";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  std::promise<int> written;
  startDetachedThread("test-write", [&] {
    const char byte = 0;
    // write(), not send(MSG_NOSIGNAL): what libxcb does.
    written.set_value(write(pair[0], &byte, 1) < 0 ? errno : 0);
  });
  std::future<int> result = written.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), EPIPE);
  close(pair[0]);
}

}  // namespace
}  // namespace ovc::platform
