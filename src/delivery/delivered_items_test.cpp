/*
 * Tests of DeliveredItems through its file: take() is true once per sealed identity, what was
 * taken survives a reopen unless the pair is new, a cut last record is dropped and overwritten,
 * memory stays within the bound and the file within bound plus slack, and a foreign or unwritable
 * file still leaves a working memory.
 */
#include "delivery/delivered_items.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerlane {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Distinct fill bytes give distinct seals, and so distinct identities, as checked at the end of
// the first test.
SealIdentity item(std::uint8_t n) {
  SealBytes seal{};
  seal.fill(n);
  return sealIdentity(seal);
}

// Header plus 16 bytes per record: two records are the header and 32 bytes.
std::size_t fileSize(std::size_t records) { return kDeliveredItemsHeader.size() + records * sizeof(SealIdentity); }

TEST(DeliveredItems, RemembersEachSealedItemAcrossRestartsUntilANewPair) {
  TempDir dir;
  const auto file = dir / "delivered-items";
  {
    auto opened = DeliveredItems::open(file, false);
    ASSERT_FALSE(opened.failure);
    EXPECT_TRUE(opened.items.take(item(1)));
    EXPECT_TRUE(opened.items.take(item(2)));
    EXPECT_FALSE(opened.items.take(item(1)));
  }
  EXPECT_EQ(readFile(file).size(), fileSize(2));
  {
    auto opened = DeliveredItems::open(file, false);
    EXPECT_FALSE(opened.items.take(item(1)));
    EXPECT_FALSE(opened.items.take(item(2)));
    EXPECT_TRUE(opened.items.take(item(3)));
  }
  // A new pairing record: what was delivered under the old key is forgotten,
  // and the file is emptied.
  auto fresh = DeliveredItems::open(file, true);
  EXPECT_EQ(readFile(file), kDeliveredItemsHeader);
  EXPECT_TRUE(fresh.items.take(item(1)));
  EXPECT_NE(item(1), item(2));
}

TEST(DeliveredItems, ARecordCutShortIsForgottenAndWrittenOver) {
  TempDir dir;
  const auto file = dir / "delivered-items";
  {
    auto opened = DeliveredItems::open(file, false);
    for (std::uint8_t n = 1; n <= 3; ++n) opened.items.take(item(n));
  }
  // A crash in the middle of the third record's write.
  std::string content = readFile(file);
  // Drops 5 of the third record's 16 bytes, so open reads two whole records and ignores the 11
  // left over.
  content.resize(content.size() - 5);
  writeFile(file, content);
  {
    auto opened = DeliveredItems::open(file, false);
    ASSERT_FALSE(opened.failure);
    EXPECT_EQ(opened.items.size(), 2u);
    EXPECT_TRUE(opened.items.take(item(4)));
  }
  // Item 4 was written at the third record's offset, over the cut bytes.
  EXPECT_EQ(readFile(file).size(), fileSize(3));
  auto opened = DeliveredItems::open(file, false);
  EXPECT_FALSE(opened.items.take(item(1)));
  EXPECT_FALSE(opened.items.take(item(2)));
  EXPECT_FALSE(opened.items.take(item(4)));
  EXPECT_TRUE(opened.items.take(item(3)));  // the cut one, forgotten
}

TEST(DeliveredItems, KeepsTheNewestUpToItsBoundAndTheFileWithinItsSlack) {
  TempDir dir;
  const auto file = dir / "delivered-items";
  // Traced: takes 5 and 6 append up to 6 records, take 7 rewrites the file with items 4 to 7, and
  // so on every third take.
  constexpr std::size_t kBound = 4, kSlack = 2;
  {
    auto opened = DeliveredItems::open(file, false, kBound, kSlack);
    for (std::uint8_t n = 1; n <= 20; ++n) {
      EXPECT_TRUE(opened.items.take(item(n)));
      EXPECT_LE(readFile(file).size(), fileSize(kBound + kSlack));
      EXPECT_LE(opened.items.size(), kBound);
    }
    EXPECT_FALSE(opened.items.take(item(17)));
    EXPECT_TRUE(opened.items.take(item(16)));  // pushed out by newer items
  }
  auto opened = DeliveredItems::open(file, false, kBound, kSlack);
  // The file held 16 to 20, then 16 again; reading it back through a ring of 4 leaves 18, 19, 20,
  // 16.
  for (std::uint8_t n : {18, 19, 20, 16}) EXPECT_FALSE(opened.items.take(item(n))) << int(n);
}

TEST(DeliveredItems, AFileOfSomethingElseIsStartedAnewAndAnUnwritableOneStillRemembersInMemory) {
  TempDir dir;
  const auto file = dir / "delivered-items";
  writeFile(file, "{\"not\": \"this\"}");
  {
    auto opened = DeliveredItems::open(file, false);
    EXPECT_FALSE(opened.failure);
    EXPECT_EQ(readFile(file), kDeliveredItemsHeader);
  }
  // The missing folder makes the file fail to be written, which is reported while take() still
  // works in memory.
  auto opened = DeliveredItems::open(dir / "missing-folder" / "delivered-items", false);
  ASSERT_TRUE(opened.failure);
  EXPECT_TRUE(opened.items.take(item(1)));
  EXPECT_FALSE(opened.items.take(item(1)));
}

}  // namespace
}  // namespace wickerlane
