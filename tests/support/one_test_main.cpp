// The main of a test binary whose tests each need a process of their own (the
// library's globals as they are before first use): it runs one test, and
// refuses a run of more with one line that says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OneTestOnly : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
    if (unit.test_to_run_count() <= 1) return;
    std::fprintf(stderr,
                 "%d tests selected: each needs the library's globals before their first use, "
                 "so run one per process (--gtest_filter=Suite.Name, as ctest does)\n",
                 unit.test_to_run_count());
    std::exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OneTestOnly);
  return RUN_ALL_TESTS();
}
