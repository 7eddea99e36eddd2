#include "delivery/delivery_handler.h"

#include <algorithm>

#include "common/ascii.h"
#include "delivery/envelope_crypto.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

constexpr unsigned kPictureFileMode = 0644;

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string line(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

bool isPlainFileName(std::string_view id) {
  if (id.empty()) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
}

std::string_view pictureExtension(std::string_view mimeType) {
  return ascii::toLower(mimeType).find("png") != std::string::npos ? ".png" : ".jpg";
}

DeliveryHandler::DeliveryHandler(Bytes pairingKey, std::filesystem::path downloadDir, DesktopActions& desktop,
                                 platform::LineSink console, DeliveredSink delivered, ConsoleLines lines)
    : pairingKey_(std::move(pairingKey)),
      downloadDir_(std::move(downloadDir)),
      desktop_(desktop),
      console_(std::move(console)),
      delivered_(std::move(delivered)),
      lines_(lines) {}

void DeliveryHandler::whileNoFileIsBeingWritten(const std::function<void()>& f) {
  std::unique_lock quiet(filesMutex_);
  f();
}

bool DeliveryHandler::takeId(const std::string& id) {
  // The id's digest stands for it: each taken id costs the same few bytes
  // whatever its length.
  const IdDigest digest = platform::sha256(id);
  std::lock_guard lock(seenIdsMutex_);
  return seenIds_.insert(digest).second;
}

void DeliveryHandler::handleEnvelope(std::string_view source, WireEnvelope envelope) {
  // Opened in the sealed text's own memory: a photo is held once.
  auto payload = openInPlace(envelope.NonceB64, envelope.CiphertextB64, pairingKey_);
  if (!payload) return;

  if (!takeId(envelope.ID)) return;

  const std::string_view kind = envelope.Kind;
  if (kind == "ping") {
    console_(line({"[", source, "] Paired with ", asText(*payload), "\n"}));
    if (delivered_) delivered_({source, kind, asText(*payload), {}, true});
  } else if (kind == "otp") {
    // The code itself is never printed, not even when the copy failed.
    const bool copied = desktop_.copyTextWindows(asText(*payload));
    console_(line({"[", source, "] ", kind, copied ? " copied" : " could not be copied", " to clipboard\n"}));
    if (delivered_) delivered_({source, kind, {}, {}, copied});
  } else if (kind == "link" || kind == "text") {
    // Printed either way: after a failed copy the user can still take it
    // from the console.
    const bool copied = desktop_.copyTextWindows(asText(*payload));
    const std::string_view verdict = copied ? " copied" : " could not be copied";
    if (lines_ == ConsoleLines::brief) {
      console_(line({"[", source, "] ", kind, verdict, " to clipboard\n"}));
    } else {
      console_(line({"[", source, "] ", kind, verdict, " to clipboard: ", asText(*payload), "\n"}));
    }
    if (delivered_) delivered_({source, kind, asText(*payload), {}, copied});
  } else if (kind == "photo" || kind == "screenshot") {
    deliverPicture(source, envelope, *payload);
  }
}

void DeliveryHandler::deliverPicture(std::string_view source, const WireEnvelope& envelope,
                                     std::span<const std::uint8_t> picture) {
  if (!isPlainFileName(envelope.ID)) return;
  std::string name = envelope.ID;
  name.append(pictureExtension(envelope.MimeType));
  const std::filesystem::path path = downloadDir_ / platform::pathFromUtf8(name);
  // Written whole under a temporary name and renamed into place: no reader
  // sees half a picture, a full disk leaves nothing behind, and a link
  // planted at the name is replaced rather than followed.
  {
    std::shared_lock writing(filesMutex_);
    if (!platform::replaceFile(path, asText(picture), {.newFileMode = kPictureFileMode})) return;
  }
  const bool copied = desktop_.copyImageWindows(path);
  console_(line({"[", source, "] ", envelope.Kind,
                 copied ? " copied to clipboard -> " : " saved, could not be copied to clipboard -> ",
                 platform::utf8FromPath(path), "\n"}));
  if (delivered_) delivered_({source, envelope.Kind, {}, path, copied});
}

}  // namespace wickerlane
