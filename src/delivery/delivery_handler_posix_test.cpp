/*
 * Tests, on POSIX systems, how the delivery handler saves pictures into the Delivery fixture's
 * downloads folder. Each picture is named after its id plus an extension taken from its MIME type.
 * It is created with a mode that follows the umask, leaves no temporary file, and replaces any
 * file or link already at the name. Ids that cannot be file names, and a folder that cannot be
 * used, leave the picture unsaved. Such a picture is still copied to the clipboard from its bytes
 * and reported to the observer.
 */
#include "delivery/delivery_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/delivery_fixture.h"

namespace wickerlane {
namespace {

using test::Calls;
using test::Delivery;
using test::kJpeg;
using test::kPng;
using test::Lines;
using test::readFile;
using test::SealItem;
using test::sealEnvelopes;
using test::TempDir;
using test::testKey;

TEST_F(Delivery, SavesPicturesNamedAfterTheIdWithTheirExtension) {
  const std::string png = "\x89PNG\r\n\x1a\n fake png bytes";
  // The extension follows the MIME type, matched without regard to case, never the sent file name:
  // "IMAGE/PNG" and the apng type give .png, while webp, gif and an empty type all give .jpg.
  deliver({{"a", "photo", png, "image/png", "holiday.jpeg"},
           {"b", "screenshot", kJpeg, "image/jpeg"},
           {"c", "photo", kJpeg, "IMAGE/PNG"},
           {"d", "photo", kJpeg, "application/x-apng"},
           {"e", "photo", kJpeg, "image/webp"},
           {"f", "photo", kJpeg, "image/gif"},
           {"g", "photo", kJpeg, ""}});
  const std::string base = downloads.string() + "/";
  EXPECT_EQ(console.lines(), (Lines{
                                 "[RELAY] photo copied to clipboard -> " + base + "a.png\n",
                                 "[RELAY] screenshot copied to clipboard -> " + base + "b.jpg\n",
                                 "[RELAY] photo copied to clipboard -> " + base + "c.png\n",
                                 "[RELAY] photo copied to clipboard -> " + base + "d.png\n",
                                 "[RELAY] photo copied to clipboard -> " + base + "e.jpg\n",
                                 "[RELAY] photo copied to clipboard -> " + base + "f.jpg\n",
                                 "[RELAY] photo copied to clipboard -> " + base + "g.jpg\n",
                             }));
  EXPECT_EQ(readFile(downloads / "a.png"), png);
  EXPECT_EQ(readFile(downloads / "b.jpg"), kJpeg);
  EXPECT_FALSE(std::filesystem::exists(downloads / "holiday.jpeg"));
  // A saved picture reaches the clipboard by its path under the "image" call, not by its bytes.
  EXPECT_EQ(desktop.calls().front(), (std::pair<std::string, std::string>{"image", base + "a.png"}));
  struct stat st;
  ASSERT_EQ(::stat((downloads / "a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the pictures: no temporary files stay.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 7);
}

TEST_F(Delivery, PicturesAreCreatedAsAPlainCreateWouldUnderTheUmask) {
  // Each pair is a umask and the mode it must yield, which is 0644 with the mask's bits cleared:
  // 0644 & ~027 gives 0640, 0644 & ~077 gives 0600, and a zero mask still leaves 0644 rather than
  // 0666.
  const std::pair<mode_t, mode_t> cases[] = {{077, 0600}, {022, 0644}, {0, 0644}, {027, 0640}};
  int n = 0;
  for (const auto& [mask, expected] : cases) {
    std::string id = "u";
    id += std::to_string(n++);
    const mode_t previous = ::umask(mask);
    deliver({{id, "photo", kJpeg, "image/png"}});
    ::umask(previous);
    struct stat st;
    ASSERT_EQ(::stat((downloads / id).replace_extension(".png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, expected) << std::oct << mask;
  }
}

TEST_F(Delivery, SavesEveryPictureWhoseNameFitsTheFileSystem) {
  // Names of 248 to 255 bytes with their extension: the longest a file
  // system takes. The temporary name they are written under is short.
  std::vector<SealItem> items;
  // 244 to 251 'n' characters plus ".png" make names of 248 to 255 bytes.
  for (std::size_t length = 244; length <= 251; ++length) items.push_back({std::string(length, 'n'), "screenshot", kJpeg, "image/png"});
  items.push_back({std::string(252, 'n'), "screenshot", kJpeg, "image/png"});  // 256 bytes: too long
  deliver(items);
  for (std::size_t length = 244; length <= 251; ++length) {
    EXPECT_EQ(readFile(downloads / (std::string(length, 'n') + ".png")), kJpeg) << length;
  }
  // Eight lines: only the 256-byte name fails, and a failed save prints none.
  EXPECT_EQ(console.lines().size(), 8u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 8);  // nothing left behind
}

TEST_F(Delivery, APictureWhoseIdCannotBeAFileNameIsNotSavedButCopiedAndTold) {
  // Ids holding a path step, a backslash, a colon, a control character or a newline, and an empty
  // id; none may become a file.
  deliver({{"../escape", "photo", kJpeg}, {"a\\b", "photo", kJpeg}, {"c:d", "photo", kJpeg}, {"", "photo", kJpeg},
           {"tab\there", "photo", kJpeg}, {"del\x7f", "photo", kJpeg}, {"nl\n", "screenshot", kPng, "image/png"}});
  EXPECT_TRUE(console.lines().empty());
  // Unsaved pictures are copied from their bytes with their MIME type; the first six have none
  // given and go as JPEG.
  Calls copies(6, {"image bytes image/jpeg", kJpeg});
  copies.push_back({"image bytes image/png", kPng});
  EXPECT_EQ(desktop.calls(), copies);
  const std::string why = " copied not-saved  / its name cannot be a file name";
  Lines told(6, "photo" + why);
  told.push_back("screenshot" + why);
  EXPECT_EQ(heard.items(), told);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 0);
  // The "../escape" id must not have been written one level up, in the fixture's directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.jpg"));
}

TEST_F(Delivery, ReplacesAnExistingFileAndALinkPlantedAtTheName) {
  test::writeFile(downloads / "old.png", "previous picture");
  test::writeFile(dir / "victim", "must stay");
  // The link points outside the folder; saving must replace the link itself and leave its target
  // untouched.
  std::filesystem::create_symlink(dir / "victim", downloads / "trap.png");
  deliver({{"old", "photo", kPng + "new", "image/png"}, {"trap", "photo", kPng + "payload", "image/png"}});
  EXPECT_EQ(readFile(downloads / "old.png"), kPng + "new");
  EXPECT_EQ(readFile(dir / "victim"), "must stay");
  EXPECT_FALSE(std::filesystem::is_symlink(downloads / "trap.png"));
  EXPECT_EQ(readFile(downloads / "trap.png"), kPng + "payload");
  EXPECT_EQ(console.lines().size(), 2u);
}

TEST_F(Delivery, APictureThatCannotBeSavedHasNoLineButStillReachesTheClipboardAndIsTold) {
  // A file where the folder should be: it cannot be made again.
  std::filesystem::remove_all(downloads);
  test::writeFile(downloads, "in the way");
  deliver({{"a", "photo", kJpeg}, {"b", "screenshot", kPng, "image/png"}});
  // The third delivery also fails the clipboard, so its told item carries both failures.
  desktop.failing = true;
  deliver({{"c", "photo", kJpeg}});
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(desktop.calls(), (Calls{{"image bytes image/jpeg", kJpeg},
                                    {"image bytes image/png", kPng},
                                    {"image bytes image/jpeg", kJpeg}}));
  // Each told item reads kind, copy outcome, save outcome, the copy reason, a slash, then the save
  // reason; a folder blocked by a file is told as missing.
  EXPECT_EQ(heard.items(), (Lines{"photo copied not-saved  / the pictures folder is missing",
                                  "screenshot copied not-saved  / the pictures folder is missing",
                                  "photo not-copied not-saved the clipboard program failed / the pictures folder is missing"}));
  // The handler leaves the file that blocks the folder path in place.
  EXPECT_TRUE(std::filesystem::is_regular_file(downloads));
}

}  // namespace
}  // namespace wickerlane
