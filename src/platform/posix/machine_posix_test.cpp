/*
 * Tests the Linux folder rules with a fake environment and a temporary home, and reads the host
 * name of the machine the tests run on.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerlane::platform {
namespace {

using wickerlane::test::fakeEnvironment;
using wickerlane::test::TempDir;
using wickerlane::test::writeFile;

TEST(MachineFolders, FollowTheXdgRulesWithTheirFallbacks) {
  TempDir home;
  const std::string h = home.path().string();
  EXPECT_EQ(appDataFolder(fakeEnvironment({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", h}})), "/cfg");
  // An empty XDG_CONFIG_HOME counts as unset, so the HOME fallback is used.
  EXPECT_EQ(appDataFolder(fakeEnvironment({{"XDG_CONFIG_HOME", ""}, {"HOME", h}})), h + "/.config");
  EXPECT_EQ(appDataFolder(fakeEnvironment({})), "");

  EXPECT_EQ(downloadFolder(fakeEnvironment({{"XDG_DOWNLOAD_DIR", "/dl"}, {"HOME", h}})), "/dl/Wickerlane");
  EXPECT_EQ(downloadFolder(fakeEnvironment({{"HOME", h}})), h + "/Downloads/Wickerlane");
  EXPECT_EQ(downloadFolder(fakeEnvironment({})), "Downloads/Wickerlane");

  // The file sits where configHome looks for it; the comment and desktop lines are skipped, and
  // $HOME is expanded to the temporary home.
  writeFile(home / ".config/user-dirs.dirs",
            "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloadFolder(fakeEnvironment({{"HOME", h}})), h + "/Fetched/Wickerlane");
  // An absolute path in the file is used unchanged.
  writeFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n");
  EXPECT_EQ(downloadFolder(fakeEnvironment({{"HOME", h}})), "/srv/in/Wickerlane");
}

TEST(MachineFacts, HostNameHasNoDomain) {
  const auto name = hostName();
  // This passes only where the test machine has a host name.
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('.'), std::string::npos);
}

}  // namespace
}  // namespace wickerlane::platform
