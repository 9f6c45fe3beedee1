#pragma once

#include <gtest/gtest.h>

#include "capture_helpers.h"

namespace ovc::test {

// A test that hands the next one the library as a fresh process has it: all of
// its work has ended (settleLibrary), so a binary may run all of its tests in
// one process.
class SettledTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_TRUE(settleLibrary()) << "the test's tasks or the fake's answers did not end";
  }
};

}  // namespace ovc::test
