/*
 * Judges where an HTTP redirect may go. originOf reduces a URL to scheme, host and port, and the
 * address helpers recognise this machine and its networks. redirectAllowed combines them: a local
 * target is allowed only from a local base, then either the exact origin is required or the base's
 * host and hosts under its parent domain are accepted.
 */
#include "relay/redirect_policy.h"

#include <array>
#include <charconv>

#include "common/ascii.h"

namespace wickerlane {
namespace {

// Dotted IPv4 "a.b.c.d", or nullopt.
std::optional<std::array<unsigned, 4>> ipv4(std::string_view text) {
  std::array<unsigned, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Parts one to three must be followed by a dot and the fourth by none, so "1.2.3" and
    // "1.2.3.4.5" are refused.
    if (part.empty() || part.size() > 3 || (i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // from_chars takes digits only and the whole part must be used, so signs, spaces and "1a"
    // fail; leading zeros pass, and "010" reads as 10.
    if (error != std::errc() || end != part.data() + part.size() || parts[i] > 255) return std::nullopt;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return parts;
}

bool localIPv4(const std::array<unsigned, 4>& a) {
  // Covers 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 and 100.64/10.
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && a[1] >= 64 && a[1] <= 127);  // carrier-grade NAT
}

// An IPv6 literal (without brackets) by its leading bits, and the IPv4
// address of its mapped form.
bool localIPv6(std::string_view text) {
  const std::string lower = ascii::toLower(text);
  if (lower == "::" || lower == "::1") return true;
  if (lower.starts_with("::ffff:")) {
    if (const auto v4 = ipv4(std::string_view(lower).substr(7))) return localIPv4(*v4);
  }
  // The prefixes are matched as text on the first group, so "fe7f::1" is not link-local.
  if (lower.starts_with("fe8") || lower.starts_with("fe9") || lower.starts_with("fea") || lower.starts_with("feb")) {
    return true;  // fe80::/10, link-local
  }
  return lower.starts_with("fc") || lower.starts_with("fd");  // fc00::/7, unique local
}

std::string parentDomain(const std::string& host) {
  if (host.starts_with('[') || ipv4(host)) return host;  // an address has no domain but itself
  const auto dot = host.find('.');
  if (dot == std::string::npos) return host;
  const std::string rest = host.substr(dot + 1);
  // pair-x.firebaseio.com gives firebaseio.com, while example.com stays example.com because "com"
  // has no dot.
  return rest.find('.') == std::string::npos ? host : rest;  // never a whole top-level domain
}

}  // namespace

std::optional<UrlOrigin> originOf(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlOrigin o;
  o.scheme = ascii::toLower(url.substr(0, colon));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    // Without brackets the last colon starts the port; an authority with no colon is all host.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = ascii::toLower(host);
  while (o.host.ends_with('.')) o.host.pop_back();  // "example.com." is example.com
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    // Parsing into uint16_t makes ports above 65535 fail as out of range, and zero is refused;
    // "host:" with no digits gets the default port.
    if (error != std::errc() || end != port.data() + port.size() || o.port == 0) return std::nullopt;
  }
  return o;
}

bool isLocalHost(std::string_view host) {
  const std::string h = ascii::toLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.starts_with('[') && h.ends_with(']')) return localIPv6(std::string_view(h).substr(1, h.size() - 2));
  if (const auto v4 = ipv4(h)) return localIPv4(*v4);
  return false;
}

bool isLocalAddress(std::string_view address) {
  if (const auto v4 = ipv4(address)) return localIPv4(*v4);
  return address.find(':') != std::string_view::npos && localIPv6(address);
}

bool redirectAllowed(std::string_view base, std::string_view target, RedirectScope scope) {
  const auto from = originOf(base);
  const auto to = originOf(target);
  if (!from || !to) return false;
  // A local target is refused under either scope unless the base is local too.
  if (isLocalHost(to->host) && !isLocalHost(from->host)) return false;
  if (scope == RedirectScope::sameOrigin) return *from == *to;
  if (to->scheme != "https" && to->scheme != from->scheme) return false;
  if (to->host == from->host) return true;
  const std::string domain = parentDomain(from->host);
  // The leading dot keeps evilfirebaseio.com from matching firebaseio.com; an address base has
  // itself as its domain, so any other address fails.
  return to->host == domain || to->host.ends_with("." + domain);
}

}  // namespace wickerlane
