/*
 * Tests the notifier's pure helpers and its sender task. Table-driven cases check the title, body,
 * image and click target that notificationFor builds, and the log lines that failureLogLine and
 * unopenedLogLine give for each kind of delivered item. Two fake services stand in for the
 * notification service: HeldService blocks each show until a Gate opens, so a test can hold the
 * sender and overfill the queue; ClickableService keeps open targets and returns clicks from
 * awaitClicks, so the click-listening loop can be driven step by step. The concurrent tests poll
 * shared vectors under the services' own mutexes, with a bounded number of short sleeps.
 */
#include "app/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

// Each case fixes one item and all four expected fields; the address passed to notificationFor is
// the target a "ping" must get. Worked numbers: longText's 150 bytes become 100 'x' and the cut
// mark; accents holds 120 two-byte code points (240 bytes) and keeps 100 code points, which is
// substr(0, 200) bytes, so the limit counts code points, not bytes.
TEST(NotificationFor, NamesTheKindAndWhereItCameFromAndNeverTheCode) {
  const std::string relay = "From your phone, through the relay";
  const std::string local = "From your phone, on the local network";
  const std::string longText(150, 'x');
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";  // é, two bytes each
  struct Case {
    Delivered item;
    std::string summary, body, image, target;
  };
  // Going by the expectations, the positional fields are source, kind, text, file path, copied,
  // saved, why the copy failed and why the save failed. A break after the first line counts as a
  // cut ("first\r\nsecond" gets the mark), while a trailing break alone does not; an invalid byte
  // is replaced so the body stays UTF-8.
  const Case cases[] = {
      {{kRelaySource, "text", "one line"}, "Text copied", "one line\n" + relay, "", ""},
      {{kLocalSource, "text", "first\r\nsecond"}, "Text copied", "first\xe2\x80\xa6\n" + local, "", ""},
      {{kLocalSource, "text", "trailing break\n"}, "Text copied", "trailing break\n" + local, "", ""},
      {{kLocalSource, "text", longText}, "Text copied", std::string(100, 'x') + "\xe2\x80\xa6\n" + local, "", ""},
      {{kLocalSource, "text", accents}, "Text copied", accents.substr(0, 200) + "\xe2\x80\xa6\n" + local, "", ""},
      // Plain text: a service that reads markup escapes it itself.
      {{kLocalSource, "text", "<i>a</i> & b", {}, false}, "Text could not be copied", "<i>a</i> & b\n" + local, "", ""},
      {{kLocalSource, "text", "a\xff b"}, "Text copied", "a\xef\xbf\xbd b\n" + local, "", ""},  // the bus takes only UTF-8
      {{kRelaySource, "link", "https://x.example/?a=1&b=2"}, "Link copied", "https://x.example/?a=1&b=2\n" + relay, "",
       "https://x.example/?a=1&b=2"},
      {{kRelaySource, "link", "HTTP://x.example/"}, "Link copied", "HTTP://x.example/\n" + relay, "", "HTTP://x.example/"},
      // Only a plain web address is opened by a click.
      {{kRelaySource, "link", "file:///etc/passwd"}, "Link copied", "file:///etc/passwd\n" + relay, "", ""},
      {{kRelaySource, "link", "https://x.example/\" --flag"}, "Link copied", "https://x.example/\" --flag\n" + relay, "",
       ""},
      {{kRelaySource, "text", "https://x.example/"}, "Text copied", "https://x.example/\n" + relay, "", ""},
      {{kRelaySource, "otp", ""}, "One-time code copied", relay, "", ""},
      {{kLocalSource, "otp", "", {}, false}, "One-time code could not be copied", local, "", ""},
      {{kLocalSource, "screenshot", "", "/home/u/Downloads/Wickerlane/s<1>.png"}, "Screenshot copied and saved",
       "s<1>.png\n" + local, "/home/u/Downloads/Wickerlane/s<1>.png", "/home/u/Downloads/Wickerlane/s<1>.png"},
      {{kRelaySource, "photo", "", "/d/p.jpg", false}, "Photo saved, could not be copied", "p.jpg\n" + relay, "/d/p.jpg",
       "/d/p.jpg"},
      {{kLocalSource, "ping", "Pixel 8"}, "Paired with Pixel 8", local, "", "http://127.0.0.1:41234"},
      // Why a copy failed, and a picture that could not be saved.
      {{kLocalSource, "text", "hi", {}, false, true, "xclip exited with status 1"}, "Text could not be copied",
       "hi\nXclip exited with status 1.\n" + local, "", ""},
      {{kLocalSource, "otp", "", {}, false, true, "no clipboard program found: install xclip, xsel or wl-clipboard"},
       "One-time code could not be copied", "No clipboard program found: install xclip, xsel or wl-clipboard.\n" + local,
       "", ""},
      {{kRelaySource, "photo", "", "/d/p.jpg", true, false, "", "the disk is full"}, "Photo copied, not saved",
       "Not saved: the disk is full.\n" + relay, "", ""},
      {{kLocalSource, "screenshot", "", "/d/s.png", false, false, "xclip exited with status 1",
        "the pictures folder is read-only"},
       "Screenshot could not be saved or copied",
       "Not saved: the pictures folder is read-only.\nXclip exited with status 1.\n" + local, "", ""},
  };
  // Each expectation streams the item's text, so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    const auto n = notificationFor(c.item, "http://127.0.0.1:41234");
    EXPECT_EQ(n.summary, c.summary) << c.item.text;
    EXPECT_EQ(n.body, c.body) << c.item.text;
    EXPECT_EQ(n.image.string(), c.image) << c.item.text;
    EXPECT_EQ(n.target, c.target) << c.item.text;
  }
}

// A one-way gate: wait() returns once open() was called. (Not std::latch:
// MinGW's libstdc++ 12 loses a latch's wake-up under wine.)
class Gate {
 public:
  // The flag is set under the lock before notify_all, so a waiter either sees it true or is
  // already waiting and gets woken.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // The predicate returns at once if open() already ran and guards against spurious wake-ups; a
  // Gate is never reset, so each marks one moment.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A service that answers only when let go, recording what it was shown.
class HeldService final : public platform::NotificationService {
 public:
  // The title is recorded before started opens, so a test past started.wait() finds it in shown;
  // then the sender task blocks until release opens, after which every show returns at once. The
  // timeout is ignored.
  Result<void> show(const platform::Notification& n, std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mutex);
      shown.push_back(n.summary);
    }
    started.open();
    release.wait();
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> shown;
  Gate started;
  Gate release;
};

// A copied and saved item gives no line, and no expected line holds the item's text, such as the
// password or the link. Without a reason, a failed copy reads "the clipboard refused it"; with
// both failing, the save's reason comes first and the copy's after a semicolon.
TEST(FailureLogLine, TellsWhatWentWrongAndWhyButNeverTheContent) {
  const struct {
    Delivered item;
    std::optional<std::string> line;
  } cases[] = {
      {{kLocalSource, "text", "my password", {}, true, true}, std::nullopt},
      {{kLocalSource, "otp", "", {}, false, true, "PowerShell exited with status 1"},
       "[LOCAL] otp not copied: PowerShell exited with status 1\n"},
      {{kRelaySource, "link", "https://secret.example/t", {}, false, true}, "[RELAY] link not copied: the clipboard refused it\n"},
      {{kLocalSource, "photo", "", "/d/p.jpg", true, false, "", "the disk is full"}, "[LOCAL] photo not saved: the disk is full\n"},
      {{kLocalSource, "screenshot", "", {}, false, false, "no display", "its name cannot be a file name"},
       "[LOCAL] screenshot not saved: its name cannot be a file name; not copied: no display\n"},
      {{.source = kLocalSource, .kind = "photo", .copied = false, .saved = false, .notPicture = true},
       "[LOCAL] photo was not a picture: neither saved nor copied\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureLogLine(c.item), c.line) << c.item.kind;
  EXPECT_EQ(unopenedLogLine(kRelaySource),
            "[RELAY] an item arrived that this pairing cannot open (if you paired again, pair the phone again too)\n");
}

// With maxQueued 3, the first is held by the service, ten arrive meanwhile, three fit and seven
// are dropped: four shows in all. The 100 ms bound checks that notify never waits for the held
// service.
CONCURRENT_TEST(Notifier, NeverWaitsForTheServiceAndDropsWhatItCannotHold) {
  HeldService service;
  {
    Notifier notifier(service, {.maxQueued = 3});
    notifier.notify({kLocalSource, "text", "first"});
    // Waiting here ensures the first has left the queue; otherwise it could hold one of the three
    // places and only three would be shown.
    service.started.wait();  // the first is with the service, which holds it
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) notifier.notify({kLocalSource, "otp", ""});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    service.release.open();
    // Polls at most 200 times 5 ms, about a second; leaving the block destroys the notifier, whose
    // jthread member joins, so the check below reads shown with the sender ended.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(service.mutex);
        if (service.shown.size() == 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The first, and the three that the queue held; the other seven dropped.
  EXPECT_EQ(service.shown, (std::vector<std::string>{"Text copied", "One-time code copied", "One-time code copied",
                                                    "One-time code copied"}));
}

// The clock is the options' now, driven by the atomic minutes, so ten minutes pass without
// waiting. Trace: minute 0 sends one and drops 49; minute 9 is under 10 since it, dropped; minute
// 10 is not under the interval, so one of the next 50 goes out and becomes the new last; minute 15
// is 5 after it, dropped. Two notices in all.
CONCURRENT_TEST(Notifier, TellsOfUnopenedEnvelopesAtMostOnceInTenMinutes) {
  HeldService service;
  service.release.open();  // answers at once
  std::atomic<std::int64_t> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  {
    Notifier notifier(service, {.now = [&] { return start + std::chrono::minutes(minutes.load()); }});
    for (int i = 0; i < 50; ++i) notifier.notifyUnopened(kLocalSource);
    minutes = 9;
    notifier.notifyUnopened(kRelaySource);
    minutes = 10;
    for (int i = 0; i < 50; ++i) notifier.notifyUnopened(kRelaySource);
    minutes = 15;
    notifier.notifyUnopened(kRelaySource);
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(service.mutex);
        if (service.shown.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once two are shown, a short sleep lets any third that was queued reach the service before
    // the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a third would have come by now
  }
  EXPECT_EQ(service.shown, (std::vector<std::string>{"An item could not be opened", "An item could not be opened"}));
  // The notice's body names where the envelope came from, and its target is the page address
  // passed in.
  const auto n = unopenedNotification(kRelaySource, "http://127.0.0.1:41234");
  EXPECT_EQ(n.body,
            "An item arrived that this pairing cannot open. If you paired again, pair the phone again too.\n"
            "From your phone, through the relay");
  EXPECT_EQ(n.target, "http://127.0.0.1:41234");
}

// A service whose notifications can be clicked: it listens while any is
// open, and the test clicks them.
class ClickableService final : public platform::NotificationService {
 public:
  // A notification with a target stays open until clicked; listening() is true while any is open,
  // which keeps the notifier waiting for clicks.
  Result<void> show(const platform::Notification& n, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    shown.push_back(n.summary);
    if (!n.target.empty()) open.push_back(n.target);
    changed.notify_all();
    return {};
  }
  bool listening() const override {
    std::lock_guard lock(mutex);
    return !open.empty();
  }
  // Each call counts in waits, so a test can tell the notifier is listening; it returns early when
  // wake() ran or clicks are pending, and each returned click removes every open entry with that
  // target.
  std::vector<std::string> awaitClicks(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex);
    ++waits;
    changed.notify_all();
    changed.wait_for(lock, wait, [this] { return woken || !clicks.empty(); });
    woken = false;
    auto out = std::move(clicks);
    clicks.clear();
    for (const auto& c : out) std::erase(open, c);  // a click ends the notification
    if (!out.empty()) changed.notify_all();
    return out;
  }
  // The flag makes the current or next awaitClicks return at once, which then clears it.
  void wake() override {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_all();
  }
  void click(const std::string& target) {
    std::lock_guard lock(mutex);
    clicks.push_back(target);
    changed.notify_all();
  }
  // Bounded at five seconds: a timeout returns false, so ASSERT_TRUE fails instead of hanging.
  template <class F>
  bool waitFor(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), done);
  }
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown, open, clicks;
  int waits = 0;
  bool woken = false;
};

// Trace: the link is shown with a target, so the notifier listens (waits above zero); the plain
// text, shown meanwhile, proves wake() breaks the wait; the click reaches the open callback; the
// ping's target is the pageUrl option's address, not the default port's.
CONCURRENT_TEST(Notifier, OpensWhatAClickedNotificationNamesAndShowsNewOnesWhileListening) {
  ClickableService service;
  std::mutex openedMutex;
  std::vector<std::string> opened;
  {
    Notifier notifier(service, {.open =
                                    [&](const std::string& target) {
                                      std::lock_guard lock(openedMutex);
                                      opened.push_back(target);
                                    },
                                // The page is served on a port of its own.
                                .pageUrl = [] { return std::string("http://127.0.0.1:41234"); }});
    notifier.notify({kLocalSource, "link", "https://example.org/a"});
    ASSERT_TRUE(service.waitFor([&] { return service.waits > 0; }));  // listening for the click
    // A new notification is shown at once, though a click is being waited for.
    notifier.notify({kLocalSource, "text", "plain"});
    ASSERT_TRUE(service.waitFor([&] { return service.shown.size() == 2; }));
    service.click("https://example.org/a");
    ASSERT_TRUE(service.waitFor([&] { return service.open.empty(); }));
    // A new pair's notice opens the page where it is served.
    notifier.notify({kLocalSource, "ping", "Pixel 8"});
    ASSERT_TRUE(service.waitFor([&] { return service.shown.size() == 3; }));
    service.click("http://127.0.0.1:41234");
    ASSERT_TRUE(service.waitFor([&] { return service.open.empty(); }));
    // The open callback runs on the notifier's task, so opened is polled under its own mutex.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(openedMutex);
        if (opened.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }  // and it ends while nothing is open
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "http://127.0.0.1:41234"}));
  EXPECT_EQ(service.shown, (std::vector<std::string>{"Link copied", "Text copied", "Paired with Pixel 8"}));
}

}  // namespace
}  // namespace wickerlane
