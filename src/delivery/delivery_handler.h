#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/base64.h"
#include "delivery/delivered_items.h"
#include "delivery/clipboard.h"
#include "delivery/wire_envelope.h"
#include "platform/console.h"
#include "platform/files.h"

namespace wickerlane {

inline constexpr std::string_view kRelaySource = "RELAY";
inline constexpr std::string_view kLocalSource = "LOCAL";

// How the producers (the relay loop, the hand-off endpoint) hand an envelope
// on: the source label and the envelope. Returns when all work is done.
using HandleEnvelope = std::function<void(std::string_view source, WireEnvelope envelope)>;

// One delivered item, told beside its console line (for a desktop
// notification), and also a picture that could not be saved, which has no
// line. The views hold only during the call.
struct Delivered {
  std::string_view source;        // kRelaySource or kLocalSource
  std::string_view kind;          // ping, otp, link, text, photo, screenshot
  std::string_view text = {};     // the device of a ping, the link or text; empty for a code
  std::filesystem::path picture = {};  // where a photo or screenshot was saved, or was to be
  bool copied = true;             // the clipboard took it (always, for a ping)
  bool saved = true;              // a picture's file was written (always, for the other kinds)
  std::string_view whyNotCopied = {};  // when not copied: the desktop's reason, for people
  std::string_view whyNotSaved = {};   // when not saved: the reason in plain words
  // A photo or screenshot whose bytes are no picture: neither saved nor
  // copied, and told without its content.
  bool notPicture = false;
};
using DeliveredSink = std::function<void(const Delivered&)>;
// An envelope whose sealed text is whole but does not open with the pair's
// key: most often a phone that still holds an earlier pairing. The source
// label.
using UnopenedSink = std::function<void(std::string_view source)>;

// Who hears of what the handler did; each must return at once, and either
// may be empty.
struct DeliveryObservers {
  DeliveredSink delivered;
  UnopenedSink unopened;
};

// What an item's console line says of it. `full`: a text or link in full
// after its line; `brief`: only its kind and outcome, for lines that are kept
// where nobody watches (a log file, the journal). Pictures keep their path
// and a ping its device either way; a code is never printed.
enum class ConsoleLines { full, brief };

// Whether a "could not be copied" line names its reason in brackets
// ("... could not be copied to clipboard (no display): ..."), so that the
// console alone says why: where no other place (a log) keeps the reason.
enum class CopyFailures { unexplained, explained };

// The one delivery handler. Opens each envelope with the pairing key, takes
// its id once, and acts by kind: a ping prints the peer's name; a code, link
// or text goes to the clipboard; a photo or screenshot is saved into the
// downloads folder as "<id>.png" or "<id>.jpg" and put on the clipboard as an
// image, if its bytes are a picture at all. One console line per delivered item, also when the clipboard did not
// take it ("could not be copied"); an envelope that does not open and a
// picture that could not be saved print nothing. The observers hear of
// those: a picture that could not be saved still goes on the clipboard
// where the desktop can take it without a file.
//
// An id is taken only by an envelope whose payload opened, so that a sender
// without the key cannot make a real item vanish by sending a forgery with
// its id first. Once taken, the id stays taken until the process ends,
// whatever happens next (unknown kind, bad file name, failed write).
//
// Before anything else of an opened envelope is looked at, its sealed
// identity (nonce and tag) is checked against the items delivered before,
// across restarts: the same sealed item sent again, whatever its clear
// fields now say (another id, kind, time or MIME type), is a duplicate. It
// takes no id, so that a replay under the phone's next id cannot make the
// real item vanish, and nothing is printed, copied, saved or told.
//
// Thread-safe: any number of tasks may call handleEnvelope at once. Of
// several calls that bear the same id exactly one acts.
class DeliveryHandler {
 public:
  // `observers.delivered` hears of each item after its console line.
  // `delivered`: the items delivered before (by default, none, and in
  // memory only).
  DeliveryHandler(Bytes pairingKey, std::filesystem::path downloadDir, DesktopActions& desktop,
                  platform::LineSink console, DeliveryObservers observers = {},
                  ConsoleLines lines = ConsoleLines::full, DeliveredItems delivered = DeliveredItems(),
                  CopyFailures failures = CopyFailures::unexplained,
                  platform::FileSystem& files = platform::systemFiles());

  void handleEnvelope(std::string_view source, WireEnvelope envelope);

  // Runs `f` while no picture is being written, and holds every later write
  // back until `f` returns: for ending the process without leaving half a
  // file behind (`f` usually ends it). Any task.
  void whileNoFileIsBeingWritten(const std::function<void()>& f);

  // The handler as the producers take it; `this` must outlive it.
  HandleEnvelope asFunction() {
    return [this](std::string_view source, WireEnvelope envelope) { handleEnvelope(source, std::move(envelope)); };
  }

 private:
  // The indivisible test-and-take of the sealed item and its id; true when
  // this call took both.
  bool takeItem(const SealIdentity& identity, const std::string& id);
  void deliverPicture(std::string_view source, const WireEnvelope& envelope, std::span<const std::uint8_t> picture);

  using IdDigest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const IdDigest& d) const {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are already uniform
      return h;
    }
  };

  const Bytes pairingKey_;
  const std::filesystem::path downloadDir_;
  platform::FileSystem& files_;  // where pictures are written
  DesktopActions& desktop_;
  const platform::LineSink console_;
  const DeliveredSink delivered_;
  const UnopenedSink unopened_;
  const ConsoleLines lines_;
  const CopyFailures failures_;
  // " could not be copied" and, where explained, its reason in brackets.
  std::string notCopied(const Result<void>& outcome) const;

  std::shared_mutex filesMutex_;  // held shared while a picture is written
  std::mutex seenMutex_;  // guards deliveredItems_ and seenIds_, and nothing else
  DeliveredItems deliveredItems_;
  std::unordered_set<IdDigest, DigestHash> seenIds_;  // SHA-256 of each taken id
};

// True when `id` can name a file in the downloads folder: not empty, and
// without "/", "\", ":" or a control character (U+0000-U+001F, U+007F).
bool isPlainFileName(std::string_view id);

// True when the bytes begin as a picture that a desktop can show: PNG, JPEG,
// GIF, WebP, HEIF or AVIF (an ISO media file whose brands say so) or BMP.
bool isPicture(std::span<const std::uint8_t> bytes);

// ".png" when the MIME type, lower-cased, contains "png"; else ".jpg".
std::string_view pictureExtension(std::string_view mimeType);

// Why a picture could not be written, in plain words: "the pictures folder
// is read-only", "the disk is full", "the pictures folder is missing", else
// the system's own.
std::string whyNotSaved(const Error& error);

}  // namespace wickerlane
