/*
 * Splits a request target into a percent-decoded path, a raw query and, for the absolute form, an
 * authority. routeRequest then compares that path with its canonical form. A differing path gets a
 * redirect location to the encoded canonical path with the query kept; otherwise only an exact
 * "/handoff" routes to Handoff.
 */
#include "localserver/http_routing.h"

#include <vector>

#include "common/ascii.h"
#include "common/percent_encoding.h"

namespace wickerlane {
Result<RequestTarget> parseRequestTarget(std::string_view target) {
  // The absolute form (http://host/path) names the path after its authority.
  std::optional<std::string> authority;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii::equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      const auto slash = target.find_first_of("/?", scheme.size());
      authority = std::string(target.substr(scheme.size(), slash - std::min(slash, scheme.size())));
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.starts_with('?')) return RequestTarget{"/", std::string(target.substr(1)), std::move(authority)};
      break;
    }
  }
  if (!target.starts_with('/')) return fail("request target is not a path");
  const auto question = target.find('?');
  RequestTarget result;
  result.authority = std::move(authority);
  // Only the part before '?' is decoded; the query stays raw.
  auto path = percentDecode(target.substr(0, question));
  if (!path) return fail(path.error());
  result.path = std::move(*path);
  if (question != std::string_view::npos) result.rawQuery = std::string(target.substr(question + 1));
  return result;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The `<=` also handles the segment after the last slash. For "/a/../b/", the parts are "", "a",
  // "..", "b", "", which leaves ["b"] and gives "/b/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root is dropped rather than climbing above it.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string escapePathForUrl(std::string_view path) { return percentEncode(path, "-._~$&+,/:;=@"); }

RouteDecision routeRequest(const RequestTarget& target) {
  const std::string canonical = canonicalPath(target.path);
  if (canonical != target.path) {
    std::string location = escapePathForUrl(canonical);
    if (!target.rawQuery.empty()) location += "?" + target.rawQuery;
    return {std::move(location), Route::Page};
  }
  return {std::nullopt, target.path == "/handoff" ? Route::Handoff : Route::Page};
}

}  // namespace wickerlane
