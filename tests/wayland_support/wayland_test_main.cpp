// main() of the tests whose process is a client of the Wayland stack: it
// becomes the stack's user first (see becomeStackUser()).

#include <gtest/gtest.h>

#include "wayland_stack.h"

int main(int argc, char** argv) {
  ovc::waylandsupport::becomeStackUser();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
