#include "delivery/delivery_handler.h"

#include <algorithm>

#include "common/ascii.h"
#include "delivery/envelope_crypto.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

constexpr unsigned kPictureFileMode = 0644;
constexpr unsigned kPictureFolderMode = 0755;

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

bool isPicture(std::span<const std::uint8_t> bytes) {
  const std::string_view b = asText(bytes);
  if (b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xff\xd8\xff") || b.starts_with("GIF87a") ||
      b.starts_with("GIF89a") || b.starts_with("BM")) {
    return true;
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return true;
  // HEIF and AVIF: a first box "ftyp" whose major or a compatible brand is
  // one of theirs.
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return false;
  const std::size_t boxSize = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                              (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  const std::string_view box = b.substr(0, std::min(boxSize, b.size()));
  static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  auto pictureBrand = [](std::string_view brand) {
    return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
  };
  if (box.size() >= 12 && pictureBrand(box.substr(8, 4))) return true;
  for (std::size_t at = 16; at + 4 <= box.size(); at += 4) {  // after the major brand and its version
    if (pictureBrand(box.substr(at, 4))) return true;
  }
  return false;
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
                                 platform::LineSink console, DeliveryObservers observers, ConsoleLines lines,
                                 DeliveredItems delivered, CopyFailures failures, platform::FileSystem& files)
    : pairingKey_(std::move(pairingKey)),
      downloadDir_(std::move(downloadDir)),
      files_(files),
      desktop_(desktop),
      console_(std::move(console)),
      delivered_(std::move(observers.delivered)),
      unopened_(std::move(observers.unopened)),
      lines_(lines),
      failures_(failures),
      deliveredItems_(std::move(delivered)) {}

std::string DeliveryHandler::notCopied(const Result<void>& outcome) const {
  std::string text = " could not be copied to clipboard";
  if (failures_ == CopyFailures::explained && !outcome) text.append(" (").append(outcome.error().message).append(")");
  return text;
}

void DeliveryHandler::whileNoFileIsBeingWritten(const std::function<void()>& f) {
  std::unique_lock quiet(filesMutex_);
  f();
}

bool DeliveryHandler::takeItem(const SealIdentity& identity, const std::string& id) {
  // The id's digest stands for it: each taken id costs the same few bytes
  // whatever its length.
  const IdDigest digest = platform::sha256(id);
  std::lock_guard lock(seenMutex_);
  // A sealed item delivered before takes nothing, not even its id.
  if (!deliveredItems_.take(identity)) return false;
  return seenIds_.insert(digest).second;
}

void DeliveryHandler::handleEnvelope(std::string_view source, WireEnvelope envelope) {
  // Opened in the sealed text's own memory: a photo is held once.
  SealBytes seal;
  auto payload = openInPlace(envelope.NonceB64, envelope.CiphertextB64, pairingKey_, &seal);
  if (!payload) {
    if (payload.error().kind == ErrorKind::refused && unopened_) unopened_(source);
    return;
  }

  if (!takeItem(sealIdentity(seal), envelope.ID)) return;

  const std::string_view kind = envelope.Kind;
  if (kind == "ping") {
    console_(line({"[", source, "] Paired with ", asText(*payload), "\n"}));
    if (delivered_) delivered_({source, kind, asText(*payload), {}, true});
  } else if (kind == "otp") {
    // The code itself is never printed, not even when the copy failed, and
    // no clipboard history keeps it where the desktop can say so.
    const auto copied = desktop_.copySecretText(asText(*payload));
    console_(line({"[", source, "] ", kind, copied ? " copied to clipboard" : notCopied(copied), "\n"}));
    if (delivered_) delivered_({source, kind, {}, {}, bool(copied), true, reason(copied)});
  } else if (kind == "link" || kind == "text") {
    // Printed either way: after a failed copy the user can still take it
    // from the console.
    const auto copied = desktop_.copyTextWindows(asText(*payload));
    const std::string verdict = copied ? std::string(" copied to clipboard") : notCopied(copied);
    if (lines_ == ConsoleLines::brief) {
      console_(line({"[", source, "] ", kind, verdict, "\n"}));
    } else {
      console_(line({"[", source, "] ", kind, verdict, ": ", asText(*payload), "\n"}));
    }
    if (delivered_) delivered_({source, kind, asText(*payload), {}, bool(copied), true, reason(copied)});
  } else if (kind == "photo" || kind == "screenshot") {
    deliverPicture(source, envelope, *payload);
  }
}

void DeliveryHandler::deliverPicture(std::string_view source, const WireEnvelope& envelope,
                                     std::span<const std::uint8_t> picture) {
  if (!isPicture(picture)) {
    // Text or anything else sent as a photo is neither written into the
    // pictures folder nor put on the clipboard as an image; the notice says
    // so without showing what it held.
    if (delivered_) delivered_({.source = source, .kind = envelope.Kind, .copied = false, .saved = false,
                                .notPicture = true});
    return;
  }
  const std::string_view extension = pictureExtension(envelope.MimeType);
  const std::string_view mime = extension == ".png" ? "image/png" : "image/jpeg";
  if (!isPlainFileName(envelope.ID)) {
    // Nothing is written for a name that could leave the folder or that no
    // file system takes; the picture still reaches the clipboard from
    // memory, and the observer says why it was not saved.
    const auto copied = desktop_.copyImageBytes(picture, mime);
    if (delivered_) {
      delivered_({source, envelope.Kind, {}, {}, bool(copied), false, reason(copied), "its name cannot be a file name"});
    }
    return;
  }
  std::string name = envelope.ID;
  name.append(extension);
  // On Windows a name it cannot save is made valid, and another picture's
  // name in another letter case is not taken.
  const std::filesystem::path path = files_.pictureFile(downloadDir_, name);
  // Written whole under a temporary name and renamed into place: no reader
  // sees half a picture, a full disk leaves nothing behind, and a link
  // planted at the name is replaced rather than followed.
  Result<void> written;
  {
    std::shared_lock writing(filesMutex_);
    written = files_.replaceFile(path, asText(picture), {.newFileMode = kPictureFileMode});
    // A pictures folder removed while the program runs is made again, so
    // that one deleted folder does not cost every later picture its file.
    if (!written && written.error().kind == ErrorKind::notFound &&
        files_.makeFolders(downloadDir_, kPictureFolderMode)) {
      written = files_.replaceFile(path, asText(picture), {.newFileMode = kPictureFileMode});
    }
  }
  if (!written) {
    // No line, as for every write that fails; the picture still reaches the
    // clipboard from memory where the desktop can take it so, and the
    // observer says what became of it.
    const auto copied = desktop_.copyImageBytes(picture, mime);
    const std::string why = whyNotSaved(written.error());
    if (delivered_) delivered_({source, envelope.Kind, {}, path, bool(copied), false, reason(copied), why});
    return;
  }
  const auto copied = desktop_.copyImageFile(path, picture);
  console_(line({"[", source, "] ", envelope.Kind,
                 copied ? std::string(" copied to clipboard -> ") : " saved," + notCopied(copied) + " -> ",
                 platform::utf8FromPath(path), "\n"}));
  if (delivered_) delivered_({source, envelope.Kind, {}, path, bool(copied), true, reason(copied)});
}

}  // namespace wickerlane
