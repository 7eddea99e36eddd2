#include "app/notifier.h"

#include <algorithm>

#include "app/banner.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

// The first line, at most `limit` code points of it, with "…" when cut. A
// byte that is not UTF-8 counts as one and becomes U+FFFD: the bus carries
// only valid UTF-8.
std::string firstLine(std::string_view text, std::size_t limit) {
  const std::size_t end = text.find_first_of("\r\n");
  const bool moreLines = end != std::string_view::npos && text.find_first_not_of("\r\n", end) != std::string_view::npos;
  text = text.substr(0, end);
  std::size_t at = 0, points = 0;
  while (at < text.size() && points < limit) {
    at += utf8::decodeOne(text.substr(at)).length;
    ++points;
  }
  std::string out;
  utf8::appendSanitized(out, text.substr(0, at));
  if (at < text.size() || moreLines) out += "\xe2\x80\xa6";  // …
  return out;
}

}  // namespace

bool isOpenableLink(std::string_view text) {
  const std::string lower = ascii::toLower(text.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  // One argument for whatever opens it: no space, quote or control byte.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '"';
  });
}

namespace {

// "xclip exited with status 1" as a sentence of its own.
std::string sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(ascii::toUpper(out[0]));
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

std::string_view fromWhere(std::string_view source) {
  return source == kRelaySource ? "From your phone, through the relay" : "From your phone, on the local network";
}

}  // namespace

platform::Notification notificationFor(const Delivered& item, std::string_view pageUrl) {
  const std::string_view from = fromWhere(item.source);
  platform::Notification n;
  // The lines of the body: what the item says, then why something failed,
  // then where it came from.
  auto addLine = [&n](std::string_view text) {
    if (!n.body.empty()) n.body += "\n";
    n.body += text;
  };
  auto withText = [&](std::string_view title) {
    n.summary = item.copied ? std::string(title) + " copied" : std::string(title) + " could not be copied";
    addLine(firstLine(item.text, kNotificationTextLength));
  };
  if (item.kind == "ping") {
    n.summary = "Paired with " + firstLine(item.text, kNotificationTextLength);
    n.target = std::string(pageUrl);
  } else if (item.kind == "otp") {
    n.summary = item.copied ? "One-time code copied" : "One-time code could not be copied";
  } else if (item.kind == "link") {
    withText("Link");
    if (isOpenableLink(item.text)) n.target = std::string(item.text);
  } else if (item.kind == "text") {
    withText("Text");
  } else if (item.notPicture) {
    n.summary = "An item was not a picture";
    addLine(std::string("A ") + (item.kind == "photo" ? "photo" : "screenshot") +
            " arrived whose content is not a picture: it was neither saved nor copied.");
  } else {
    const std::string title = item.kind == "photo" ? "Photo" : "Screenshot";
    if (item.saved) {
      n.summary = item.copied ? title + " copied and saved" : title + " saved, could not be copied";
      addLine(platform::utf8FromPath(item.picture.filename()));
      n.image = item.picture;
      n.target = platform::utf8FromPath(item.picture);
    } else {
      n.summary = item.copied ? title + " copied, not saved" : title + " could not be saved or copied";
      addLine(sentence("not saved: " + std::string(item.whyNotSaved)));
    }
  }
  if (!item.copied && !item.whyNotCopied.empty()) addLine(sentence(item.whyNotCopied));
  addLine(from);
  return n;
}

std::optional<std::string> failureLogLine(const Delivered& item) {
  std::string head = "[";  // appended in place: GCC 12 warns falsely of "[" + a temporary
  head.append(item.source).append("] ").append(item.kind);
  if (item.notPicture) return head + " was not a picture: neither saved nor copied\n";
  std::string line;
  if (!item.saved) line = head + " not saved: " + std::string(item.whyNotSaved);
  if (!item.copied) {
    line += line.empty() ? head + " not copied: " : "; not copied: ";
    line += item.whyNotCopied.empty() ? std::string("the clipboard refused it") : std::string(item.whyNotCopied);
  }
  if (line.empty()) return std::nullopt;
  return line + "\n";
}

std::string unopenedLogLine(std::string_view source) {
  std::string line = "[";
  line.append(source).append(
      "] an item arrived that this pairing cannot open (if you paired again, pair the phone again too)\n");
  return line;
}

platform::Notification unopenedNotification(std::string_view source, std::string_view pageUrl) {
  platform::Notification n;
  n.summary = "An item could not be opened";
  n.body = "An item arrived that this pairing cannot open. If you paired again, pair the phone again too.\n";
  n.body += fromWhere(source);
  n.target = std::string(pageUrl);
  return n;
}

Notifier::Notifier(platform::NotificationService& service, NotifierOptions options)
    : service_(service), options_(std::move(options)), sender_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_one();
  service_.wake();
}

void Notifier::notify(const Delivered& item) { enqueue(notificationFor(item, options_.pageUrl())); }

void Notifier::notifyUnopened(std::string_view source) {
  if (unopenedPace_.due(options_.now())) enqueue(unopenedNotification(source, options_.pageUrl()));
}

void Notifier::enqueue(platform::Notification n) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.maxQueued) return;  // the service is not keeping up: this one is dropped
    queue_.push_back(std::move(n));
  }
  ready_.notify_one();
  service_.wake();
}

void Notifier::run() {
  for (;;) {
    std::optional<platform::Notification> next;
    {
      std::unique_lock lock(mutex_);
      // While a click can still come, the service's own wait is the one
      // waited on (a new notification wakes it); else the queue's.
      if (!service_.listening()) ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (next) {
      (void)service_.show(*next, options_.timeout);  // no service, no answer: nothing to say
      continue;
    }
    for (const auto& target : service_.awaitClicks(kClickWait)) {
      if (options_.open) options_.open(target);
    }
  }
}

}  // namespace wickerlane
