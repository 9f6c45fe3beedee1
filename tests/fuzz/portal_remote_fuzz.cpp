// OpenPipeWireRemote's reply, a handle into the descriptors that came with it:
// none came, fewer than the handle names, or a negative handle. GDBus has
// checked the reply's type, (h). The first byte says how many descriptors came.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "glib_values.h"
#include "platform/portal/portal_replies.h"

using namespace ovc::platform::portal;
using ovc::platform::Expected;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::makeGlibWarningsFatal();
  ovc::fuzz::Input in(data, size);
  const int descriptors = in.take<uint8_t>() % 5 - 1;  // -1: no list at all
  GVariant* reply = ovc::fuzz::variantFrom("(h)", in.rest(), in.restSize());
  GUnixFDList* fds = nullptr;
  if (descriptors >= 0) {
    fds = g_unix_fd_list_new();
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < descriptors; ++i) g_unix_fd_list_append(fds, null, nullptr);
    close(null);
  }
  const Expected<int> fd = remoteDescriptor(reply, fds);
  if (fd) {
    if (*fd < 0) __builtin_trap();  // a descriptor, or why there is none
    close(*fd);
  } else if (fd.error().message.empty()) {
    __builtin_trap();  // a failure says why
  }
  if (fds) g_object_unref(fds);
  g_variant_unref(reply);
  return 0;
}
