/*
 * Tests home lookup, tilde expansion, existence checks and private folder creation. ScopedHome
 * sets or clears $HOME for one test and restores it when the test ends. The file-system tests work
 * in fresh mkdtemp folders under /tmp and remove them at the end.
 */
#include "support/Paths.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>

namespace varn::support {
namespace {

// Sets HOME for the test's lifetime and restores it afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // The old value is copied, since the environment's storage may change after setenv.
    if (const char* old = getenv("HOME")) saved_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      // A null value leaves $HOME unset, which drives homeFolder to the password database.
      unsetenv("HOME");
    }
  }
  // An originally unset $HOME is unset again rather than set to an empty string.
  ~ScopedHome() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Returns root's home from the password database, or an empty string when there is no such entry.
std::string rootHome() {
  passwd* entry = getpwnam("root");
  return entry ? entry->pw_dir : "";
}

TEST(ExpandTildeTest, Table) {
  ScopedHome home("/h/me");
  EXPECT_EQ(expandTilde("~"), "/h/me");
  EXPECT_EQ(expandTilde("~/a/b.sock"), "/h/me/a/b.sock");
  // A tilde that does not lead the path is left alone.
  EXPECT_EQ(expandTilde("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expandTilde("rel/x"), "rel/x");
  EXPECT_EQ(expandTilde(""), "");
  // An unknown user name leaves the whole path unchanged.
  EXPECT_EQ(expandTilde("~no-such-user-here/x"), "~no-such-user-here/x");
  ASSERT_FALSE(rootHome().empty());
  EXPECT_EQ(expandTilde("~root/x"), rootHome() + "/x");
}

TEST(ExpandTildeTest, HomeWithTrailingSlashGivesNoDoubleSlash) {
  ScopedHome home("/h/me/");
  EXPECT_EQ(expandTilde("~/x"), "/h/me/x");
}

TEST(HomeFolderTest, FallsBackToThePasswordDatabase) {
  ScopedHome home(nullptr);
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(homeFolder(), entry->pw_dir);
}

TEST(PathExistsTest, SeesFilesAndFolders) {
  char pattern[] = "/tmp/vpXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::string file = dir + "/f";
  EXPECT_TRUE(pathExists(dir));
  EXPECT_FALSE(pathExists(file));
  std::ofstream(file) << "x";
  EXPECT_TRUE(pathExists(file));
  std::string link = dir + "/dangling";
  ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
  // The link itself exists, but its target does not, and pathExists follows the link.
  EXPECT_FALSE(pathExists(link));
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  // lstat reports the entry itself, and masking with 07777 keeps only the permission and special
  // bits.
  return status.st_mode & 07777;
}

// Levels made are the user's alone whatever the umask; levels that exist keep their modes.
TEST(MakePrivateFoldersTest, MadeLevelsAre0700AndExistingOnesKeepTheirModes) {
  // Even a mask of 0777, which would leave mkdir with no bits at all, must still give 0700 levels.
  for (const mode_t mask : {0000, 0022, 0777}) {
    SCOPED_TRACE(mask);
    char pattern[] = "/tmp/vpXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The temporary folder is set to 0755 to show that an existing level keeps its mode.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const mode_t saved = umask(mask);
    const bool made = makePrivateFolders(dir + "/home/Library/Application Support/Varn");
    // The second call, with a doubled slash, a "." level and a trailing slash, crosses only
    // existing levels and must still succeed.
    const bool again = makePrivateFolders(dir + "//home/./Library/Application Support/Varn/");
    umask(saved);
    EXPECT_TRUE(made);
    EXPECT_TRUE(again);
    EXPECT_EQ(modeOf(dir), 0755u);
    for (const char* level : {"/home", "/home/Library", "/home/Library/Application Support",
                              "/home/Library/Application Support/Varn"}) {
      EXPECT_EQ(modeOf(dir + level), 0700u) << level;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(MakePrivateFoldersTest, ARegularFileOnTheWayStopsIt) {
  char pattern[] = "/tmp/vpXXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/home") << "x";
  // A regular file where a folder should be fails the O_DIRECTORY open, both as a parent and as
  // the final level.
  EXPECT_FALSE(makePrivateFolders(dir + "/home/Library"));
  EXPECT_FALSE(makePrivateFolders(dir + "/home"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varn::support
