// The notification-area icon: a hidden top-level window on a task of its
// own receives the icon's clicks, the menu's commands, the taskbar's
// "TaskbarCreated" broadcast and the session's end. (A message-only window
// would hear no broadcast, and taskkill's close message goes only to
// top-level windows.)
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/tray.h"
#include "platform/tray_choices.h"
#include "platform/windows/registry.h"
#include "platform/windows/resources.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"WickerlaneTray";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's events
constexpr UINT kStopMessage = WM_APP + 2;  // the tray is going away
constexpr const wchar_t* kWindowlessProgram = L"wickerlanew.exe";

// The menu's commands, as WM_COMMAND ids.
enum Command : UINT { kShowPage = 1, kOpenFolder, kStartAtLogin, kNotifications, kQuit };

// Copies at most `N - 1` UTF-16 units of `text` into `out`, never cutting a
// surrogate pair.
template <std::size_t N>
void copyCut(wchar_t (&out)[N], std::wstring_view text) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(out, n);
  out[n] = L'\0';
}

std::wstring windowlessProgramPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::filesystem::path beside = std::filesystem::path(self).parent_path() / kWindowlessProgram;
  return GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES ? beside.wstring() : self;
}

bool startsAtLogin() { return registry::readString(registry::kRunKey, registry::kRunValue).has_value(); }

void setStartAtLogin(bool on) {
  if (on) {
    // The quoted absolute path: a path with spaces must not be read as a
    // program "C:\Users\Jörg" with arguments.
    (void)registry::writeString(registry::kRunKey, registry::kRunValue, L"\"" + windowlessProgramPath() + L"\"");
  } else {
    (void)registry::remove(registry::kRunKey, registry::kRunValue);
  }
}

class WindowsTray final : public Tray {
 public:
  explicit WindowsTray(TraySetup setup)
      : setup_(std::move(setup)), choices_(setup_.choicesFile), tooltip_(setup_.tooltip) {
    // Start at login is the program's own: the value is written while the
    // user's choice is on (the first start after an install above all,
    // since the installer never writes it) and kept away while it is off.
    const bool on = choices_.startAtLogin();
    const auto value = registry::readString(registry::kRunKey, registry::kRunValue);
    if (on ? value != L"\"" + windowlessProgramPath() + L"\"" : value.has_value()) setStartAtLogin(on);
    std::promise<HWND> made;
    auto ready = made.get_future();
    thread_ = std::jthread([this, &made] { run(made); });
    (void)ready.get();  // the task has set window_, or failed to make it
  }

  ~WindowsTray() override {
    if (window_) PostMessageW(window_, kStopMessage, 0, 0);
  }

  bool made() const { return window_ != nullptr; }

  // Shell_NotifyIconW returns once the taskbar has taken the balloon; the
  // user's reading it is never waited for.
  Result<void> show(const Notification& n, std::chrono::milliseconds) override {
    if (!setup_.notifications || !choices_.notifications()) return fail("notifications are turned off");
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_INFO;
    copyCut(data.szInfoTitle, widen(n.summary));
    copyCut(data.szInfo, widen(n.body));
    data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    {
      std::lock_guard lock(mutex_);
      clickTarget_ = widen(n.target);
    }
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("the taskbar did not take the balloon");
    return {};
  }

  void setTooltip(std::string tooltip) override {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    {
      std::lock_guard lock(mutex_);
      tooltip_ = std::move(tooltip);
      copyCut(data.szTip, widen(tooltip_));
    }
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

 private:
  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  void addIcon() {
    NOTIFYICONDATAW data = iconData();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    {
      std::lock_guard lock(mutex_);
      copyCut(data.szTip, widen(tooltip_));
    }
    Shell_NotifyIconW(NIM_ADD, &data);
    data.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data);
  }

  void removeIcon() {
    NOTIFYICONDATAW data = iconData();
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void run(std::promise<HWND>& made) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(WICKERLANE_ICON), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Never shown: WS_POPUP without WS_VISIBLE, off every taskbar.
    const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Wickerlane", WS_POPUP, 0, 0, 0, 0, nullptr,
                                        nullptr, instance, this);
    window_ = window;
    if (window) addIcon();
    made.set_value(window);
    if (!window) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(window, message, wParam, lParam);
    return tray->handle(window, message, wParam, lParam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      addIcon();  // Explorer started anew: its notification area is empty
      return 0;
    }
    switch (message) {
      case kIconMessage:
        // Version 4 tells a click as NIN_SELECT and the menu key or a
        // right click as WM_CONTEXTMENU; a taskbar without it, by the mouse
        // messages alone.
        switch (LOWORD(lParam)) {
          case WM_LBUTTONUP:
            if (!version4_) command(kShowPage);
            return 0;
          case NIN_SELECT:
          case NIN_KEYSELECT:
            command(kShowPage);
            return 0;
          case WM_RBUTTONUP:
            if (!version4_) showMenu();
            return 0;
          case WM_CONTEXTMENU:
            showMenu();
            return 0;
          case NIN_BALLOONUSERCLICK:
            openClickTarget();
            return 0;
          default:
            return 0;
        }
      case WM_COMMAND:
        command(LOWORD(wParam));
        return 0;
      case WM_CLOSE:  // taskkill without /F
        command(kQuit);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wParam) command(kQuit);
        return 0;
      case kStopMessage:
        removeIcon();
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, kShowPage, L"Show pairing page");
    AppendMenuW(menu, MF_STRING, kOpenFolder, L"Open pictures folder");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | (startsAtLogin() ? MF_CHECKED : 0), kStartAtLogin, L"Start at login");
    AppendMenuW(menu, MF_STRING | (choices_.notifications() ? MF_CHECKED : 0), kNotifications, L"Notifications");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kQuit, L"Quit");
    SetMenuDefaultItem(menu, kShowPage, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its window is
    // in the foreground.
    SetForegroundWindow(window_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void command(UINT id) {
    switch (id) {
      case kShowPage:
        if (setup_.showPage) setup_.showPage();
        break;
      case kOpenFolder:
        openFolder();
        break;
      case kStartAtLogin: {
        const bool on = !startsAtLogin();
        setStartAtLogin(on);
        choices_.setStartAtLogin(on);
        break;
      }
      case kNotifications:
        choices_.setNotifications(!choices_.notifications());
        break;
      case kQuit:
        removeIcon();
        if (setup_.quit) setup_.quit();
        break;
      default:
        break;
    }
  }

  // Explorer on the folder, found on the search path as every child is.
  void openFolder() {
    (void)makeFolders(setup_.picturesFolder, 0755);
    const auto explorer = findProgram("explorer", setup_.env);
    if (!explorer) return;
    (void)makeChildLauncher()->start({*explorer, {utf8FromPath(setup_.picturesFolder)}, {}});
  }

  void openClickTarget() {
    std::wstring target;
    {
      std::lock_guard lock(mutex_);
      target = clickTarget_;
    }
    if (target.empty()) return;
    ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  const TraySetup setup_;
  TrayChoices choices_;
  std::string tooltip_;  // guarded by mutex_
  HWND window_ = nullptr;  // set before the constructor returns, then never changed
  HICON icon_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool version4_ = false;
  std::mutex mutex_;          // guards clickTarget_ and tooltip_
  std::wstring clickTarget_;  // what the last balloon opens
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Tray> makeTray(TraySetup setup) {
  auto tray = std::make_unique<WindowsTray>(std::move(setup));
  if (!tray->made()) return nullptr;
  return tray;
}

}  // namespace wickerlane::platform
