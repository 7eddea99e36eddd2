#include "platform/notifications.h"

namespace wickerlane::platform {
namespace {

// Windows' own notifications (toasts) need an application identity that a
// console program started from a folder does not have: none are shown.
class NoNotifications final : public NotificationService {
 public:
  Result<void> show(const Notification&, std::chrono::milliseconds) override {
    return fail("no notification service on this platform");
  }
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService() { return std::make_unique<NoNotifications>(); }

}  // namespace wickerlane::platform
