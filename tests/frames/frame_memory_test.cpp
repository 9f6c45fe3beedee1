#include "platform/frames/frame_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace ovc::platform::frames {
namespace {

// Whether this process has `address`'s page mapped in now (the pagemap's
// present bit), whatever the file's page cache holds.
bool present(const uint8_t* address) {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return false;
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / page * 8);
  const bool read = pread(fd, &entry, sizeof entry, at) == sizeof entry;
  close(fd);
  return read && (entry >> 63) != 0;
}

// A producer's buffer: a file's pages, written by the file's owner and mapped
// here shared and read-only, as PipeWire maps a buffer of memfd memory.
class SharedBuffer : public ::testing::Test {
 protected:
  static constexpr int kPages = 8;
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    fd_ = memfd_create("frame", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    contents_.resize(kPages * page_);
    for (size_t i = 0; i < contents_.size(); ++i) contents_[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(write(fd_, contents_.data(), contents_.size()),
              static_cast<ssize_t>(contents_.size()));
    void* map = mmap(nullptr, contents_.size(), PROT_READ, MAP_SHARED, fd_, 0);
    ASSERT_NE(map, MAP_FAILED);
    data_ = static_cast<const uint8_t*>(map);
  }
  void TearDown() override {
    if (data_) munmap(const_cast<uint8_t*>(data_), contents_.size());
    if (fd_ >= 0) close(fd_);
  }
  bool intact() const {
    return std::vector<uint8_t>(data_, data_ + contents_.size()) == contents_;
  }

  size_t page_ = 0;
  int fd_ = -1;
  std::vector<uint8_t> contents_;
  const uint8_t* data_ = nullptr;
};

// A read's pages are mapped in at once and let go of after it; the pages a
// range only partly covers stay (a neighbouring read may still need them),
// and the file's contents are all there to be read again.
TEST_F(SharedBuffer, ReadPagesComeInAtOnceAndGoAfterTheReadKeepingTheContents) {
  mapInReadPages(data_, contents_.size());
  for (int p = 0; p < kPages; ++p) {
    if (!present(data_ + p * page_)) GTEST_SKIP() << "this kernel cannot map pages in at once";
  }
  // From the middle of the first page to the middle of the last.
  letGoOfReadPages(data_ + page_ / 2, contents_.size() - page_);
  EXPECT_TRUE(present(data_)) << "the first page, partly covered";
  EXPECT_TRUE(present(data_ + (kPages - 1) * page_)) << "the last page, partly covered";
  for (int p = 1; p < kPages - 1; ++p) EXPECT_FALSE(present(data_ + p * page_)) << "page " << p;
  EXPECT_TRUE(intact());

  // A range inside one page holds no whole page: nothing goes.
  letGoOfReadPages(data_ + 1, page_ - 2);
  EXPECT_TRUE(present(data_));
  letGoOfReadPages(data_, contents_.size());
  for (int p = 0; p < kPages; ++p) EXPECT_FALSE(present(data_ + p * page_)) << "page " << p;
  EXPECT_TRUE(intact());
}

}  // namespace
}  // namespace ovc::platform::frames
