#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace wickerlane {

// The request target split into its path (percent-escapes decoded) and its
// query (as sent), and, for the absolute form (http://host:port/path), its
// authority, which names the host in place of the Host header. Fails for an
// escape that is not "%" and two hex digits.
struct RequestTarget {
  std::string path;
  std::string rawQuery;
  std::optional<std::string> authority;
};
[[nodiscard]] Result<RequestTarget> parseRequestTarget(std::string_view target);

// The canonical form of a path: doubled slashes made one, "." and ".."
// resolved, a trailing slash kept; "/" for the empty path.
std::string canonicalPath(std::string_view path);

// The path escaped for a Location header: everything but letters, digits,
// "-._~" and "$&+,/:;=@" as %XX.
std::string escapePathForUrl(std::string_view path);

enum class Route { Handoff, Page };

// Where a request goes: a redirect (the Location, with the query kept) for a
// path that is not canonical, else the exact "/handoff" route or the page.
struct RouteDecision {
  std::optional<std::string> redirectTo;
  Route route = Route::Page;
};
RouteDecision routeRequest(const RequestTarget& target);

}  // namespace wickerlane
