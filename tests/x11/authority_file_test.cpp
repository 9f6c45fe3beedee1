// The authority file read without libXau's XauFileName: for every file and
// query, the entry that libXau's own XauGetBestAuthByAddr picks, and the
// file's name that XauFileName gives. The files are written with libXau's
// XauWriteAuth.

#include "platform/x11/authority_file.h"

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ovc::platform::x11 {
namespace {

namespace fs = std::filesystem;

constexpr char kXdm[] = "XDM-AUTHORIZATION-1";
constexpr char kCookie[] = "MIT-MAGIC-COOKIE-1";
const std::string kLoopback2("\x7f\0\0\x02", 4);
// X11/X.h's FamilyInternet, which Xauth.h does not bring.
constexpr unsigned short FamilyInternet = 0;

struct Entry {
  unsigned short family;
  std::string address, number, name, data;
};

struct Query {
  unsigned short family;
  std::string address, number;
  std::vector<std::string> types;
};

// An environment variable set or unset for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (was_) {
      setenv(name_, was_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

class AuthorityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ovc-authority.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::vector<Entry>& entries) const {
    const std::string path = dir_ + "/Xauthority";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (const Entry& e : entries) {
      Xauth auth{e.family,
                 static_cast<unsigned short>(e.address.size()),
                 const_cast<char*>(e.address.data()),
                 static_cast<unsigned short>(e.number.size()),
                 const_cast<char*>(e.number.data()),
                 static_cast<unsigned short>(e.name.size()),
                 const_cast<char*>(e.name.data()),
                 static_cast<unsigned short>(e.data.size()),
                 const_cast<char*>(e.data.data())};
      EXPECT_EQ(XauWriteAuth(file, &auth), 1);
    }
    std::fclose(file);
    return path;
  }

  // What libXau picks for the query, and what we pick, as "name=data".
  static std::pair<std::string, std::string> bothPick(const Query& q) {
    std::vector<char*> types;
    std::vector<int> lengths;
    for (const std::string& type : q.types) {
      types.push_back(const_cast<char*>(type.c_str()));
      lengths.push_back(static_cast<int>(type.size()));
    }
    std::string theirs = "(none)";
    if (Xauth* found = XauGetBestAuthByAddr(
            q.family, static_cast<unsigned>(q.address.size()), q.address.data(),
            static_cast<unsigned>(q.number.size()), q.number.c_str(),
            static_cast<int>(types.size()), types.data(), lengths.data())) {
      theirs = std::string(found->name, found->name_length) + "=" +
               std::string(found->data, found->data_length);
      XauDisposeAuth(found);
    }
    const Authority mine = bestAuthority(q.family, q.address, q.number, q.types);
    return {theirs, mine.name.empty() ? "(none)" : mine.name + "=" + mine.data};
  }

  std::string dir_;
};

TEST_F(AuthorityFileTest, PicksTheEntryLibXauPicks) {
  const std::vector<Entry> entries = {
      {FamilyLocal, "host", "0", kCookie, "local0"},
      {FamilyWild, "", "", kCookie, "wild"},
      {FamilyLocal, "host", "1", kXdm, "xdm1"},
      {FamilyLocal, "host", "1", kCookie, "cookie1"},
      {FamilyInternet, kLoopback2, "2", kCookie, "inet2"},
      {FamilyLocal, "host", "", kCookie, "anyNumber"},
      {FamilyLocal, "other", "0", kXdm, "otherXdm"},
      {FamilyLocal, "later", "3", kCookie, "first"},
      {FamilyLocal, "later", "3", kCookie, "second"},
      {FamilyLocal, "short", "3", "MIT-MAGIC", "prefixOnly"},
  };
  const ScopedVariable file("XAUTHORITY", write(entries));
  const std::vector<std::string> both = {kXdm, kCookie};
  const std::vector<std::string> cookieOnly = {kCookie};
  const Query queries[] = {
      {FamilyLocal, "host", "0", both},
      {FamilyLocal, "host", "1", both},        // the better type, wherever it is
      {FamilyLocal, "host", "1", cookieOnly},  // the first of the type asked for
      {FamilyLocal, "host", "7", both},        // the wildcard comes first
      {FamilyLocal, "other", "0", both},       // a later entry of a better type wins
      {FamilyLocal, "other", "0", cookieOnly},
      {FamilyInternet, kLoopback2, "2", both},
      {FamilyInternet, "\x0a\0\0\x01", "5", both},
      {FamilyLocal, "later", "3", cookieOnly},  // an equal type does not replace
      {FamilyLocal, "short", "3", {"MIT-MAGIC-COOKIE-1"}},
      {FamilyLocal, "host", "", both},  // an empty number takes any
      {FamilyWild, "", "9", both},
      {FamilyLocal, "host", "0", {}},  // no type asked for: the first match
      {FamilyLocal, "host", "0", {"NO-SUCH-TYPE"}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE("family " + std::to_string(q.family) + " address " + q.address + " number " +
                 q.number);
    const auto [theirs, mine] = bothPick(q);
    EXPECT_EQ(mine, theirs);
  }
  // Without the wildcard, unknown hosts find nothing.
  std::vector<Entry> noWild = entries;
  noWild.erase(noWild.begin() + 1);
  const ScopedVariable again("XAUTHORITY", write(noWild));
  for (const Query& q : queries) {
    const auto [theirs, mine] = bothPick(q);
    EXPECT_EQ(mine, theirs) << "without the wildcard, address " << q.address;
  }
}

TEST_F(AuthorityFileTest, FilesLibXauCannotUseGiveNothing) {
  const Query query{FamilyLocal, "host", "0", {kXdm, kCookie}};
  const std::string garbage = dir_ + "/garbage", empty = dir_ + "/empty",
                    truncated = dir_ + "/truncated";
  std::ofstream(garbage) << std::string("\xff\xff\x12\x34 not an authority file\n", 27);
  std::ofstream{empty};
  {
    const std::string whole = write({{FamilyLocal, "host", "0", kCookie, "cookie"}});
    std::string bytes((std::istreambuf_iterator<char>(std::ifstream(whole).rdbuf())), {});
    std::ofstream(truncated) << bytes.substr(0, bytes.size() - 3);
  }
  for (const std::optional<std::string>& file : std::vector<std::optional<std::string>>{
           garbage, empty, truncated, dir_ /* a folder */, dir_ + "/missing", ""}) {
    SCOPED_TRACE("XAUTHORITY=" + file.value_or("(unset)"));
    const ScopedVariable set("XAUTHORITY", file);
    const auto [theirs, mine] = bothPick(query);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(mine, "(none)");
  }
}

TEST_F(AuthorityFileTest, NamesTheFileXauFileNameNames) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> xauthority, home;
  };
  for (const Case& c :
       {Case{dir_ + "/file", dir_}, Case{"", dir_}, Case{none, dir_}, Case{none, "/"},
        Case{none, "x"}, Case{none, dir_ + "/"}, Case{none, none}}) {
    SCOPED_TRACE("XAUTHORITY=" + c.xauthority.value_or("(unset)") +
                 " HOME=" + c.home.value_or("(unset)"));
    const ScopedVariable xauthority("XAUTHORITY", c.xauthority);
    const ScopedVariable home("HOME", c.home);
    const char* theirs = XauFileName();
    EXPECT_EQ(authorityFileName(), theirs ? theirs : "");
  }
  // The home's own file, when XAUTHORITY is unset.
  const ScopedVariable xauthority("XAUTHORITY", none);
  const ScopedVariable home("HOME", dir_);
  fs::rename(write({{FamilyLocal, "host", "0", kCookie, "fromHome"}}), dir_ + "/.Xauthority");
  EXPECT_EQ(bestAuthority(FamilyLocal, "host", "0", {kCookie}).data, "fromHome");
}

}  // namespace
}  // namespace ovc::platform::x11
