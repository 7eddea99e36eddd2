// The porter's list compiled: every seam of platform.h taken by its address,
// so that this builds only where each one has a body.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace wickerlane::platform {
namespace {

TEST(Platform, EverySeamHasABodyOnThisPlatform) {
  [[maybe_unused]] const auto seams = std::make_tuple(
      &makeChildLauncher, &findProgram, &standardOutput, &standardError, &standardOutputIsTerminal, &openAes256GcmInPlace, &sha256, &wipe,
      &curlLibrary, &desktopPrograms, &jpegToPngEncoder, &childrenNeedOwnConsole, &processEnvironment,
      &makeFolders, &readWholeFile, &replaceFile, &pictureFile, &claimInstance, &appDataFolder, &downloadFolder,
      &logFolder, &hostName, &platformName, &folderForPeople, &makeNotificationService, &prepareProcess,
      &whenAskedToEnd, &endProcess, &systemRandomSource, &makeSystemDesktop, &TcpListener::listenOnAllAddresses, &socketIsConnected,
      &socketHasPendingBytes, &TcpConnection::stopReading, &makeTray);
  // And the few that answer at once, as the program first meets them.
  const std::string_view name = platformName();
  EXPECT_TRUE(name == "Linux" || name == "Windows") << name;
  std::array<std::uint8_t, 64> bytes{};
  systemRandomSource()(bytes);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
  EXPECT_NE(makeChildLauncher(), nullptr);
  EXPECT_NE(makeNotificationService(), nullptr);
}

}  // namespace
}  // namespace wickerlane::platform
