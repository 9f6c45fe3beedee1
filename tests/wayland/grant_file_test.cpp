// The file that keeps a host program's grant to share the screen: its name,
// its rights, and what others may have planted where it goes.

#include "platform/portal/grant_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime/log.h"

namespace ovc::platform::portal {
namespace {

namespace fs = std::filesystem;

class GrantFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ovc-grant-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setLogSink([this](std::string_view line) { log_.emplace_back(line); });
    resetGrantStateForTests();
  }
  void TearDown() override {
    setLogSink({});
    fs::remove_all(root_);
  }

  fs::path folder() const { return root_ / "state" / "OrvantaCapture"; }
  fs::path file() const { return folder() / grantFileName(fs::read_symlink("/proc/self/exe")); }
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  std::vector<std::string> log_;
};

TEST(GrantFileName, IsAPlainNameOfItsOwnForEveryPath) {
  struct Case {
    const char* executable;
    const char* stem;
  };
  for (const Case& c :
       {Case{"/usr/bin/ovc-grab", "ovc-grab-"}, Case{"/opt/my app/run me", "run_me-"},
        Case{"/x/../../etc/passwd", "passwd-"}, Case{"/a/..", "..-"},
        Case{"/a/b\n/c;rm -rf ~", "c_rm_-rf__-"}, Case{"/", "-"}}) {
    SCOPED_TRACE(c.executable);
    const std::string name = grantFileName(c.executable);
    EXPECT_EQ(name.rfind(c.stem, 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.size(), std::string(c.stem).size() + 16 + 6) << name;
    EXPECT_EQ(name.substr(name.size() - 6), ".token");
  }
  // One program's grant is never another's, whatever their names.
  EXPECT_NE(grantFileName("/usr/bin/host"), grantFileName("/usr/local/bin/host"));
  EXPECT_EQ(grantFileName("/usr/bin/host"), grantFileName("/usr/bin/host"));
}

TEST_F(GrantFileTest, IsKeptInAFolderOfTheUsersAndForgotten) {
  EXPECT_EQ(loadGrant(), "");
  keepGrant("token-1");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(contentOf(file()), "token-1\n");
  EXPECT_EQ(loadGrant(), "token-1");
  keepGrant("token-2");  // replaced whole, nothing left beside it
  EXPECT_EQ(loadGrant(), "token-2");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), {}), 1);
  keepGrant("");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(loadGrant(), "");
  EXPECT_TRUE(log_.empty());
}

TEST_F(GrantFileTest, ARelativeStateHomeIsIgnoredForTheHomeFolder) {
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", root_.c_str(), 1);
  keepGrant("token");
  EXPECT_EQ(modeOf(root_ / ".local" / "state" / "OrvantaCapture"), 0700u);
  EXPECT_EQ(loadGrant(), "token");
}

TEST_F(GrantFileTest, AFolderOfOursWithWiderRightsIsNarrowed) {
  fs::create_directories(folder());
  chmod(folder().c_str(), 0777);
  keepGrant("token");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(loadGrant(), "token");
}

// A link planted as the folder or as the file is never followed: the grant
// then lasts for the process only, and the log says so once.
TEST_F(GrantFileTest, PlantedLinksAreNotFollowed) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(folder().parent_path());
  fs::create_directory_symlink(elsewhere, folder());
  keepGrant("token");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(loadGrant(), "token");  // from memory
  keepGrant("token-2");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[OrvantaCapture] The screen-share grant is kept for this run only: ", 0),
            0u)
      << log_[0];

  fs::remove(folder());
  fs::create_directories(folder());
  const fs::path target = root_ / "target";
  std::ofstream(target) << "planted-token\n";
  fs::create_symlink(target, file());
  keepGrant("");  // forgets what was kept in memory; the link itself is removed, not its target
  EXPECT_EQ(loadGrant(), "");
  EXPECT_EQ(contentOf(target), "planted-token\n");
  fs::create_symlink(target, file());
  EXPECT_EQ(loadGrant(), "");  // not read through the link
  keepGrant("token-3");        // renamed over the link
  EXPECT_EQ(contentOf(target), "planted-token\n");
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(loadGrant(), "token-3");
}

TEST_F(GrantFileTest, AFolderOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(folder());
  ASSERT_EQ(chown(folder().c_str(), 65534, 65534), 0);
  keepGrant("token");
  EXPECT_TRUE(fs::is_empty(folder()));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("belongs to another user"), std::string::npos) << log_[0];
}

TEST_F(GrantFileTest, WhatIsNoTokenIsNotHandedToThePortal) {
  fs::create_directories(folder());
  for (const std::string& content : {std::string("two words\n"), std::string("\x01\x02"),
                                     std::string(5000, 'a'), std::string()}) {
    std::ofstream(file(), std::ios::trunc) << content;
    EXPECT_EQ(loadGrant(), "") << content.size();
  }
  fs::remove(file());
  fs::create_directory(file());  // not a regular file
  EXPECT_EQ(loadGrant(), "");
}

}  // namespace
}  // namespace ovc::platform::portal
