#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace wickerlane {

// Where a redirect may send a request on (redirect_policy.h).
enum class RedirectScope {
  sameOrigin,      // the same scheme, host and port as the request
  databaseDomain,  // https (or the base's own scheme) within the base's domain
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  RedirectScope redirects = RedirectScope::sameOrigin;
  // What a redirect is judged against: the configured base (the database's
  // URL); empty: the request's own URL.
  std::string redirectBase = {};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // read only when asked for
};

// A response body read as it arrives.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads what has arrived into `buffer`, waiting for at least one byte.
  // Returns 0 when the body has ended; an error when the connection was lost.
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual int status() const = 0;
};

// The relay's one HTTP client. Requests run one at a time from one task, but
// a stream may stay open while further requests go out on the same client.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and waits for the response. With `readBody`, the whole
  // body is read (up to `bodyLimit` bytes, beyond which the request fails);
  // without it, the transfer ends as soon as the status is known and the
  // body is never read. Fails when no response came.
  [[nodiscard]] virtual Result<HttpResponse> perform(const HttpRequest& request, bool readBody,
                                                     std::size_t bodyLimit) = 0;
  // Sends the request and returns once the response has begun, with its body
  // open. Fails when no response came.
  [[nodiscard]] virtual Result<std::unique_ptr<ByteStream>> open(const HttpRequest& request) = 0;
};

}  // namespace wickerlane
