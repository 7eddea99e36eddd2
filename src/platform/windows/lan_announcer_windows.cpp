// The desktop on the local network through Windows' own mDNS responder
// (DnsServiceRegister, Windows 10 1809 and later), looked up at run time so
// that the program still starts where dnsapi.dll lacks it (older Windows,
// wine): there nothing is announced.
#include "platform/lan_announcer.h"

#include <windows.h>
#include <windns.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>
#include <optional>

#include "platform/windows/wide.h"

namespace wickerlane::platform {
namespace {

// DnsServiceRegister's answer when it has taken the request (winerror.h's
// DNS_REQUEST_PENDING, which mingw-w64's headers lack).
constexpr DWORD kRequestPending = 9506;

struct DnsApi {
  decltype(&DnsServiceConstructInstance) construct = nullptr;
  decltype(&DnsServiceFreeInstance) freeInstance = nullptr;
  decltype(&DnsServiceRegister) registerService = nullptr;
  decltype(&DnsServiceDeRegister) deregisterService = nullptr;
  bool loaded() const { return construct && freeInstance && registerService && deregisterService; }
};

const DnsApi& dnsApi() {
  static const DnsApi api = [] {
    DnsApi made;
    HMODULE dll = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return made;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(dll, name)));
    };
    bind(made.construct, "DnsServiceConstructInstance");
    bind(made.freeInstance, "DnsServiceFreeInstance");
    bind(made.registerService, "DnsServiceRegister");
    bind(made.deregisterService, "DnsServiceDeRegister");
    return made;
  }();
  return api;
}

// The responder's verdicts come on a task of its own; nothing waits for them.
VOID WINAPI registered(DWORD, PVOID, PDNS_SERVICE_INSTANCE instance) {
  if (instance) dnsApi().freeInstance(instance);
}

class WindowsAnnouncer final : public LanAnnouncer {
 public:
  ~WindowsAnnouncer() override { withdraw(); }
  void announce(const LanService& service) override {
    const DnsApi& api = dnsApi();
    if (!api.loaded()) return;
    std::lock_guard lock(mutex_);
    withdrawLocked();
    wchar_t host[256];
    DWORD hostLength = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, host, &hostLength)) return;
    const std::wstring hostName = std::wstring(host, hostLength) + L".local";
    const std::wstring instanceName = widen(service.name + "." + service.type + ".local");
    std::vector<std::wstring> keys, values;
    for (const std::string& line : service.txt) {
      const auto equals = line.find('=');
      keys.push_back(widen(line.substr(0, equals)));
      values.push_back(equals == std::string::npos ? std::wstring() : widen(line.substr(equals + 1)));
    }
    std::vector<PCWSTR> keyPointers, valuePointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keyPointers.push_back(keys[i].c_str());
      valuePointers.push_back(values[i].c_str());
    }
    PDNS_SERVICE_INSTANCE instance =
        api.construct(instanceName.c_str(), hostName.c_str(), nullptr, nullptr, service.port, 0, 0,
                      static_cast<DWORD>(keys.size()), keyPointers.data(), valuePointers.data());
    if (!instance) return;
    request_ = DNS_SERVICE_REGISTER_REQUEST{};
    request_->Version = DNS_QUERY_REQUEST_VERSION1;
    request_->pServiceInstance = instance;
    request_->pRegisterCompletionCallback = registered;
    if (api.registerService(&*request_, nullptr) != kRequestPending) {
      api.freeInstance(instance);
      request_.reset();
    }
  }
  void withdraw() override {
    std::lock_guard lock(mutex_);
    withdrawLocked();
  }

 private:
  void withdrawLocked() {
    if (!request_) return;
    // The responder may read the request until its verdict: it is kept (a
    // few bytes once a day) for the rest of the run.
    ended_.push_back(*request_);
    request_.reset();
    (void)dnsApi().deregisterService(&ended_.back(), nullptr);
  }

  std::mutex mutex_;  // guards request_ and ended_
  std::optional<DNS_SERVICE_REGISTER_REQUEST> request_;
  std::list<DNS_SERVICE_REGISTER_REQUEST> ended_;
};

}  // namespace

std::unique_ptr<LanAnnouncer> makeLanAnnouncer() { return std::make_unique<WindowsAnnouncer>(); }

}  // namespace wickerlane::platform
