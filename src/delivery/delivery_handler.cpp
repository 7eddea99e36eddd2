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

std::string_view reason(const Result<void>& outcome) {
  return outcome ? std::string_view() : std::string_view(outcome.error().message);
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

std::string whyNotSaved(const Error& error) {
  switch (error.kind) {
    case ErrorKind::refused: return "the pictures folder is read-only";
    case ErrorKind::noSpace: return "the disk is full";
    case ErrorKind::notFound: return "the pictures folder is missing";
    default: return error.message;
  }
}

DeliveryHandler::DeliveryHandler(Bytes pairingKey, std::filesystem::path downloadDir, DesktopActions& desktop,
                                 platform::LineSink console, DeliveryObservers observers, ConsoleLines lines)
    : pairingKey_(std::move(pairingKey)),
      downloadDir_(std::move(downloadDir)),
      desktop_(desktop),
      console_(std::move(console)),
      delivered_(std::move(observers.delivered)),
      unopened_(std::move(observers.unopened)),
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
  if (!payload) {
    if (payload.error().kind == ErrorKind::refused && unopened_) unopened_(source);
    return;
  }

  if (!takeId(envelope.ID)) return;

  const std::string_view kind = envelope.Kind;
  if (kind == "ping") {
    console_(line({"[", source, "] Paired with ", asText(*payload), "\n"}));
    if (delivered_) delivered_({source, kind, asText(*payload), {}, true});
  } else if (kind == "otp") {
    // The code itself is never printed, not even when the copy failed.
    const auto copied = desktop_.copyTextWindows(asText(*payload));
    console_(line({"[", source, "] ", kind, copied ? " copied" : " could not be copied", " to clipboard\n"}));
    if (delivered_) delivered_({source, kind, {}, {}, bool(copied), true, reason(copied)});
  } else if (kind == "link" || kind == "text") {
    // Printed either way: after a failed copy the user can still take it
    // from the console.
    const auto copied = desktop_.copyTextWindows(asText(*payload));
    const std::string_view verdict = copied ? " copied" : " could not be copied";
    if (lines_ == ConsoleLines::brief) {
      console_(line({"[", source, "] ", kind, verdict, " to clipboard\n"}));
    } else {
      console_(line({"[", source, "] ", kind, verdict, " to clipboard: ", asText(*payload), "\n"}));
    }
    if (delivered_) delivered_({source, kind, asText(*payload), {}, bool(copied), true, reason(copied)});
  } else if (kind == "photo" || kind == "screenshot") {
    deliverPicture(source, envelope, *payload);
  }
}

void DeliveryHandler::deliverPicture(std::string_view source, const WireEnvelope& envelope,
                                     std::span<const std::uint8_t> picture) {
  if (!isPlainFileName(envelope.ID)) return;
  std::string name = envelope.ID;
  const std::string_view extension = pictureExtension(envelope.MimeType);
  name.append(extension);
  // On Windows a name it cannot save is made valid, and another picture's
  // name in another letter case is not taken.
  const std::filesystem::path path = platform::pictureFile(downloadDir_, name);
  // Written whole under a temporary name and renamed into place: no reader
  // sees half a picture, a full disk leaves nothing behind, and a link
  // planted at the name is replaced rather than followed.
  Result<void> written;
  {
    std::shared_lock writing(filesMutex_);
    written = platform::replaceFile(path, asText(picture), {.newFileMode = kPictureFileMode});
  }
  if (!written) {
    // No line, as for every write that fails; the picture still reaches the
    // clipboard from memory where the desktop can take it so, and the
    // observer says what became of it.
    const auto copied = desktop_.copyImageBytes(picture, extension == ".png" ? "image/png" : "image/jpeg");
    const std::string why = whyNotSaved(written.error());
    if (delivered_) delivered_({source, envelope.Kind, {}, path, bool(copied), false, reason(copied), why});
    return;
  }
  const auto copied = desktop_.copyImageFile(path, picture);
  console_(line({"[", source, "] ", envelope.Kind,
                 copied ? " copied to clipboard -> " : " saved, could not be copied to clipboard -> ",
                 platform::utf8FromPath(path), "\n"}));
  if (delivered_) delivered_({source, envelope.Kind, {}, path, bool(copied), true, reason(copied)});
}

}  // namespace wickerlane
