// The tests, or with --capture-child a capturing host for one of them.

#include <gtest/gtest.h>

#include <cstring>

#include "shared_memory_child.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--capture-child") == 0)
    return ovc::faults::captureChildMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
