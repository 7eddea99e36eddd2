#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wickerlane::platform {

// One service as DNS-SD announces it on the local network.
struct LanService {
  std::string name;  // the instance: at most 63 bytes
  std::string type;  // "_wickerlane._tcp"
  std::uint16_t port = 0;
  std::vector<std::string> txt;
};

// Announces one service on the local network and keeps it announced until
// it is withdrawn or the announcer goes: another name when the name is taken
// there, and again when the system's responder restarts. Where the system
// has none, nothing is announced and nothing is said. Calls return at once;
// any task.
class LanAnnouncer {
 public:
  virtual ~LanAnnouncer() = default;  // withdraws
  // In place of what was announced before.
  virtual void announce(const LanService& service) = 0;
  virtual void withdraw() = 0;
};

// Linux: Avahi over the system bus (sd-bus), which withdraws the service by
// itself when this process ends. Windows: DnsServiceRegister, where
// dnsapi.dll has it (Windows 10 1809 and later).
std::unique_ptr<LanAnnouncer> makeLanAnnouncer();

}  // namespace wickerlane::platform
