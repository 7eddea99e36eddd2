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

platform::Notification notificationFor(const Delivered& item) {
  const std::string_view from = item.source == kRelaySource ? "From your phone, through the relay"
                                                            : "From your phone, on the local network";
  platform::Notification n;
  auto withText = [&](std::string_view title) {
    n.summary = item.copied ? std::string(title) + " copied" : std::string(title) + " could not be copied";
    n.body = firstLine(item.text, kNotificationTextLength);
    n.body += "\n";
    n.body += from;
  };
  if (item.kind == "ping") {
    n.summary = "Paired with " + firstLine(item.text, kNotificationTextLength);
    n.body = std::string(from);
    n.target = std::string(kPairingPageUrl);
  } else if (item.kind == "otp") {
    n.summary = item.copied ? "One-time code copied" : "One-time code could not be copied";
    n.body = std::string(from);
  } else if (item.kind == "link") {
    withText("Link");
    if (isOpenableLink(item.text)) n.target = std::string(item.text);
  } else if (item.kind == "text") {
    withText("Text");
  } else {
    const std::string title = item.kind == "photo" ? "Photo" : "Screenshot";
    n.summary = item.copied ? title + " copied and saved" : title + " saved, could not be copied";
    n.body = platform::utf8FromPath(item.picture.filename());
    n.body += "\n";
    n.body += from;
    n.image = item.picture;
    n.target = platform::utf8FromPath(item.picture);
  }
  return n;
}

Notifier::Notifier(platform::NotificationService& service, std::size_t maxQueued, std::chrono::milliseconds timeout)
    : service_(service), maxQueued_(maxQueued), timeout_(timeout), sender_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_one();
}

void Notifier::notify(const Delivered& item) {
  platform::Notification n = notificationFor(item);
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= maxQueued_) return;  // the service is not keeping up: this one is dropped
    queue_.push_back(std::move(n));
  }
  ready_.notify_one();
}

void Notifier::run() {
  for (;;) {
    platform::Notification next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    (void)service_.show(next, timeout_);  // no service, no answer: nothing to say
  }
}

}  // namespace wickerlane
