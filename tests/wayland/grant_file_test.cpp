// The file that keeps a host program's grant to share the screen: its name,
// its rights, and what others may have planted where it goes.

#include "platform/portal/grant_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
    forgetGrantMemory();  // what an earlier case of this process left
    setLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    setLogSink({});
    fs::remove_all(root_);
  }

  fs::path folder() const { return root_ / "state" / "OrvantaCapture"; }
  fs::path file() const { return folder() / grantFileName(fs::read_symlink("/proc/self/exe")); }
  fs::path lockFile() const {
    return folder() / grantLockFileName(fs::read_symlink("/proc/self/exe"));
  }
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

// A name is the path's last component with unusual characters turned into _, then a dash, 16
// characters and .token. For /usr/bin/ovc-grab that makes 9 + 16 + 6 = 31 characters. The suffix
// also keeps a component such as .. from naming a folder.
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
  // Both programs above are called host, so the 16 characters must depend on the whole path. They
  // must also repeat for the same path, or a later run would not find its grant.
  EXPECT_EQ(grantFileName("/usr/bin/host"), grantFileName("/usr/bin/host"));
}

TEST_F(GrantFileTest, IsKeptInAFolderOfTheUsersAndForgotten) {
  EXPECT_EQ(loadGrant(), "");
  keepGrant("token-1");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  // The newline is in the file only; loadGrant returns the token without it.
  EXPECT_EQ(contentOf(file()), "token-1\n");
  EXPECT_EQ(loadGrant(), "token-1");
  keepGrant("token-2");  // replaced whole, nothing left beside it
  EXPECT_EQ(loadGrant(), "token-2");
  // A single entry shows that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), {}), 1);
  keepGrant("");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(loadGrant(), "");
  EXPECT_TRUE(log_.empty());
}

TEST_F(GrantFileTest, ARelativeStateHomeIsIgnoredForTheHomeFolder) {
  // A relative path would depend on the folder the program is started in.
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", root_.c_str(), 1);
  keepGrant("token");
  EXPECT_EQ(modeOf(root_ / ".local" / "state" / "OrvantaCapture"), 0700u);
  EXPECT_EQ(loadGrant(), "token");
}

TEST_F(GrantFileTest, AFolderOfOursWithWiderRightsIsNarrowed) {
  fs::create_directories(folder());
  // Set by chmod because the umask would cut down the rights given at creation.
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
  // Two grants were kept in memory, yet only the first one logged a line.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[OrvantaCapture] The screen-share grant is kept for this run only: ", 0),
            0u)
      << log_[0];

  // Removes the link, not the folder it leads to, so that a real folder can take its place.
  fs::remove(folder());
  fs::create_directories(folder());
  const fs::path target = root_ / "target";
  std::ofstream(target) << "planted-token\n";
  fs::create_symlink(target, file());
  keepGrant("");  // forgets what was kept in memory; the link itself is removed, not its target
  EXPECT_EQ(loadGrant(), "");
  EXPECT_EQ(contentOf(target), "planted-token\n");
  // Planted anew, as forgetting the grant removed the first link.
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
  // Root could write here whoever owns the folder, so its being empty shows that the owner is
  // checked, not that a write failed.
  EXPECT_TRUE(fs::is_empty(folder()));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("belongs to another user"), std::string::npos) << log_[0];
}

TEST_F(GrantFileTest, WhatIsNoTokenIsNotHandedToThePortal) {
  fs::create_directories(folder());
  // In turn a space inside, control characters, far too long, and empty.
  for (const std::string& content : {std::string("two words\n"), std::string("\x01\x02"),
                                     std::string(5000, 'a'), std::string()}) {
    std::ofstream(file(), std::ios::trunc) << content;
    // Prints the size, since the content may be unprintable; 10, 2, 5000 and 0 tell the cases
    // apart.
    EXPECT_EQ(loadGrant(), "") << content.size();
  }
  fs::remove(file());
  fs::create_directory(file());  // not a regular file
  EXPECT_EQ(loadGrant(), "");
}

TEST_F(GrantFileTest, TheLockHasOneHolderAtATime) {
  EXPECT_EQ(lockFile().filename().string(),
            file().filename().string().substr(0, file().filename().string().size() - 6) + ".lock");
  {
    std::optional<GrantLock> held = tryLockGrant();
    ASSERT_TRUE(held);
    EXPECT_EQ(modeOf(lockFile()), 0600u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile())));
    // Another descriptor stands for another process: flock is per open file.
    EXPECT_FALSE(tryLockGrant());
  }
  EXPECT_TRUE(tryLockGrant());  // let go with the object

  // Another run of the program holds it.
  const int other = open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  EXPECT_FALSE(tryLockGrant());
  close(other);
  EXPECT_TRUE(tryLockGrant());
  EXPECT_TRUE(log_.empty());
}

// What others may plant as the lock file is never followed, read from or
// waited on: the grant is then used without the lock, and the log says so once.
TEST_F(GrantFileTest, APlantedLockFileIsNotUsed) {
  const fs::path target = root_ / "target";
  struct Case {
    const char* planted;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(target, at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    forgetGrantMemory();
    log_.clear();
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::ofstream(target) << "untouched\n";
    c.plant(lockFile());
    std::optional<GrantLock> first = tryLockGrant();
    EXPECT_TRUE(first);
    EXPECT_TRUE(tryLockGrant());  // the first holds nothing
    EXPECT_EQ(contentOf(target), "untouched\n");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("[OrvantaCapture] The screen-share grant is not locked against the "
                            "program's other runs: ",
                            0),
              0u)
        << log_[0];
    keepGrant("token");  // the grant itself still works
    EXPECT_EQ(loadGrant(), "token");
  }
}

TEST_F(GrantFileTest, ALockFileOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  fs::create_directories(folder());
  std::ofstream(lockFile()) << "";
  ASSERT_EQ(chown(lockFile().c_str(), 65534, 65534), 0);
  EXPECT_TRUE(tryLockGrant());
  EXPECT_TRUE(tryLockGrant());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("belongs to another user"), std::string::npos) << log_[0];
}

}  // namespace
}  // namespace ovc::platform::portal
