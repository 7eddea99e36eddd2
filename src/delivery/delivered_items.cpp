#include "delivery/delivered_items.h"

#include <algorithm>

#include "platform/crypto.h"

namespace wickerlane {
namespace {

constexpr unsigned kFileMode = 0600;
constexpr std::size_t kRecordBytes = sizeof(SealIdentity);

std::string_view bytesOf(const SealIdentity& identity) {
  return {reinterpret_cast<const char*>(identity.data()), identity.size()};
}

}  // namespace

SealIdentity sealIdentity(const SealBytes& nonceAndTag) {
  const auto digest =
      platform::sha256({reinterpret_cast<const char*>(nonceAndTag.data()), nonceAndTag.size()});
  SealIdentity identity;
  std::copy_n(digest.begin(), identity.size(), identity.begin());
  return identity;
}

DeliveredItems::DeliveredItems(std::size_t bound, std::size_t slack) : bound_(std::max<std::size_t>(bound, 1)), slack_(slack) {
  set_.reserve(std::min(bound_, std::size_t{4096}));
}

DeliveredItems::Opened DeliveredItems::open(const std::filesystem::path& file, bool startEmpty, std::size_t bound,
                                            std::size_t slack, platform::FileSystem& files) {
  Opened opened{DeliveredItems(bound, slack), std::nullopt};
  DeliveredItems& items = opened.items;
  // A file of at most the bound and its slack, with room for a cut record.
  const std::size_t limit = kDeliveredItemsHeader.size() + (items.bound_ + items.slack_ + 1) * kRecordBytes;
  if (!startEmpty) {
    // What cannot be read as the file (another file, one too large) is
    // started anew below.
    if (auto content = files.readWholeFile(file, limit); content && content->starts_with(kDeliveredItemsHeader)) {
      std::string_view records(*content);
      records.remove_prefix(kDeliveredItemsHeader.size());
      // A record cut short by a crash is not one: it is forgotten, and the
      // next item is written over it.
      const std::size_t whole = records.size() / kRecordBytes;
      for (std::size_t i = 0; i < whole; ++i) {
        SealIdentity identity;
        std::memcpy(identity.data(), records.data() + i * kRecordBytes, kRecordBytes);
        items.remember(identity);
      }
      items.recordsInFile_ = whole;
    }
  }
  items.path_ = file;
  items.files_ = &files;
  // Anything but whole records that were read (a new pair, a file of
  // something else) is written anew, so that the file holds exactly what
  // the memory does.
  if (items.recordsInFile_ == 0 || items.recordsInFile_ > items.bound_) {
    items.compact();
  } else if (auto f = files.openRecordFile(file, kFileMode)) {
    items.file_ = std::move(*f);
  } else {
    items.writeFailure_ = f.error();
  }
  if (!items.file_) opened.failure = items.writeFailure_;
  return opened;
}

void DeliveredItems::remember(const SealIdentity& identity) {
  if (!set_.insert(identity).second) return;
  if (order_.size() < bound_) {
    order_.push_back(identity);
    return;
  }
  set_.erase(order_[oldest_]);
  order_[oldest_] = identity;
  oldest_ = (oldest_ + 1) % bound_;
}

bool DeliveredItems::take(const SealIdentity& identity) {
  if (set_.contains(identity)) return false;
  remember(identity);
  if (!path_.empty()) {
    if (recordsInFile_ >= bound_ + slack_ || !file_) {
      compact();
    } else {
      append(identity);
    }
  }
  return true;
}

void DeliveredItems::append(const SealIdentity& identity) {
  const std::uint64_t at = kDeliveredItemsHeader.size() + recordsInFile_ * kRecordBytes;
  if (auto written = file_->writeAt(at, bytesOf(identity)); !written) {
    // The next item is written at the same place; this one is known until
    // the process ends.
    writeFailure_ = written.error();
    return;
  }
  ++recordsInFile_;
  writeFailure_.reset();
}

void DeliveredItems::compact() {
  // The newest items, oldest first, under the header: written whole beside
  // the file and renamed over it, so that a crash leaves the old file or the
  // new one.
  std::string content(kDeliveredItemsHeader);
  content.reserve(content.size() + order_.size() * kRecordBytes);
  for (std::size_t i = 0; i < order_.size(); ++i) content.append(bytesOf(order_[(oldest_ + i) % order_.size()]));
  file_.reset();
  if (auto replaced = files_->replaceFile(path_, content, {.newFileMode = kFileMode}); !replaced) {
    writeFailure_ = replaced.error();
    return;
  }
  auto f = files_->openRecordFile(path_, kFileMode);
  if (!f) {
    writeFailure_ = f.error();
    return;
  }
  file_ = std::move(*f);
  recordsInFile_ = order_.size();
  writeFailure_.reset();
}

}  // namespace wickerlane
