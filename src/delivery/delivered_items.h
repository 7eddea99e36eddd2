#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/error.h"
#include "delivery/envelope_crypto.h"
#include "platform/files.h"

namespace wickerlane {

// What tells one sealed item from every other, whatever its clear fields
// (id, kind, time, MIME type) say: the first 16 bytes of SHA-256 over its
// nonce and its tag. The tag binds the content, so that a phone that ever
// used a nonce twice loses no item; 16 bytes keep a collision among the
// remembered items out of reach (about 2^-95 at the bound).
using SealIdentity = std::array<std::uint8_t, 16>;
SealIdentity sealIdentity(const SealBytes& nonceAndTag);

// How many delivered items are remembered: at a hundred items a day, nearly
// three years. Only items that opened with the pair's key enter, so nobody
// without the key can push a capture out of the memory by sending more.
inline constexpr std::size_t kRememberedItems = 100'000;
// The file grows this far past the bound before it is rewritten with the
// newest kRememberedItems: one rewrite every ten thousand items.
inline constexpr std::size_t kRememberedItemsSlack = 10'000;

// The sealed identities of the items delivered so far, across restarts:
// an envelope captured on the way and sent again (under another id, kind or
// time, or after a restart) is known and delivered no second time.
//
// Kept in a small file of the user's beside the pairing record: a header,
// then one 16-byte record per item in the order they came. Read once when
// opened; each new item is written before it is acted on, in place after
// the last whole record, so that a write cut short by a crash or a full disk
// is ignored when read and written over by the next item: at worst the last
// item is forgotten, and the file is never misread. Past the bound the file
// is rewritten whole (through a temporary file) with the newest items.
//
// Not thread-safe: its owner takes one lock around take().
class DeliveredItems {
 public:
  // In memory only: nothing lasts past the process.
  explicit DeliveredItems(std::size_t bound = kRememberedItems, std::size_t slack = kRememberedItemsSlack);

  // Remembered in `file` (mode 0600). `startEmpty`: a new pairing record was
  // just made, and what the file held belongs to no key of this pair. A file
  // that cannot be read or written leaves the memory in memory only, and the
  // failure says why; the memory is usable either way.
  struct Opened;
  static Opened open(const std::filesystem::path& file, bool startEmpty, std::size_t bound = kRememberedItems,
                     std::size_t slack = kRememberedItemsSlack, platform::FileSystem& files = platform::systemFiles());

  DeliveredItems(DeliveredItems&&) = default;
  DeliveredItems& operator=(DeliveredItems&&) = default;

  // True when `identity` was not delivered before; it is then remembered
  // (and written, where there is a file) before this returns.
  bool take(const SealIdentity& identity);

  std::size_t size() const { return set_.size(); }
  // The last failure to write the file, if the most recent write failed.
  const std::optional<Error>& writeFailure() const { return writeFailure_; }

 private:
  struct IdentityHash {
    std::size_t operator()(const SealIdentity& s) const {
      std::size_t h;
      std::memcpy(&h, s.data(), sizeof h);  // a digest's bytes are already uniform
      return h;
    }
  };
  void remember(const SealIdentity& identity);
  void append(const SealIdentity& identity);
  void compact();

  std::size_t bound_;
  std::size_t slack_;
  boost::unordered_flat_set<SealIdentity, IdentityHash> set_;
  // The same identities in the order they came, as a ring: the oldest at
  // oldest_ once the ring is full.
  std::vector<SealIdentity> order_;
  std::size_t oldest_ = 0;
  std::filesystem::path path_;                // empty: in memory only
  platform::FileSystem* files_ = &platform::systemFiles();  // where path_ is
  std::unique_ptr<platform::RecordFile> file_;
  std::size_t recordsInFile_ = 0;             // whole records the file holds
  std::optional<Error> writeFailure_;
};

struct DeliveredItems::Opened {
  DeliveredItems items;
  std::optional<Error> failure;  // why the file is not kept, or not whole
};

// The file's name, in the folder of the pairing record.
inline constexpr std::string_view kDeliveredItemsFileName = "delivered-items";

// The file's first bytes, which say what it is.
inline constexpr std::string_view kDeliveredItemsHeader = "WICKERLANE-DELIVERED-1\n";

}  // namespace wickerlane
