#include "platform/instance.h"
#include "platform/windows/unique_handle.h"

namespace wickerlane::platform {
namespace {

// In the session's own namespace: one per logged-on user, and the console
// and the windowless program share it.
constexpr const wchar_t* kInstanceMutex = L"Local\\Wickerlane.Instance";

class MutexHold final : public InstanceHold {
 public:
  explicit MutexHold(UniqueHandle mutex) : mutex_(std::move(mutex)) {}

 private:
  UniqueHandle mutex_;  // the name lives while one handle to it is open
};

}  // namespace

InstanceClaim claimInstance(const EnvironmentLookup&) {
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, kInstanceMutex));
  if (!mutex) return {.alreadyRunning = GetLastError() == ERROR_ACCESS_DENIED, .hold = nullptr};
  if (GetLastError() == ERROR_ALREADY_EXISTS) return {.alreadyRunning = true, .hold = nullptr};
  return {.alreadyRunning = false, .hold = std::make_unique<MutexHold>(std::move(mutex))};
}

}  // namespace wickerlane::platform
