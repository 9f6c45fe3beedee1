// main() of the tests whose process is a client of the Wayland stack: it
// becomes the stack's user first (see becomeStackUser()), in a Wayland
// session without an X server, so that the portal is the library's only way.

#include <gtest/gtest.h>

#include <cstdlib>

#include "wayland_stack.h"

int main(int argc, char** argv) {
  unsetenv("DISPLAY");
  ovc::waylandsupport::becomeStackUser();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
