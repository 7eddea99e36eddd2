#include "relay/curl_transport.h"

#include <curl/curl.h>

#include <cstring>

#include "common/ascii.h"
#include "platform/curl_library.h"
#include "platform/tcp.h"
#include "relay/redirect_policy.h"

namespace wickerlane {
namespace {

constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxRedirects = 10;
// Bytes an open stream may hold that nobody has read yet; past it the
// transfer pauses until the reader catches up.
constexpr std::size_t kStreamPauseBytes = 1u << 20;
constexpr int kPollTimeoutMs = 1000;

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string requestBody;
  bool keepBody = false;
  std::size_t bodyLimit = 0;
  bool overLimit = false;
  std::string body;          // bytes received and not yet taken
  bool paused = false;
  bool headersDone = false;  // a final response head has arrived
  bool done = false;
  CURLcode result = CURLE_OK;
  std::size_t* progress = nullptr;  // the client's count of callbacks that moved a transfer
  CurlTimeouts timeouts;
  bool https = false;
  platform::SocketHandle socket = platform::kNoSocket;  // the newest one curl opened for it
  std::optional<curl_off_t> tcpConnectedUs;             // when that one was first seen connected
  bool refuseLocalPeer = false;  // a redirected request: never to this machine or its networks

  ~Transfer() {
    if (easy) platform::curlLibrary().easy_cleanup(easy);
    if (headers) platform::curlLibrary().slist_free_all(headers);
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headersDone = true;
  ++*t->progress;
  if (!t->keepBody) return n;
  if (t->bodyLimit > 0 && t->body.size() + n > t->bodyLimit) {
    t->overLimit = true;
    return 0;  // ends the transfer with a write error
  }
  if (t->bodyLimit == 0 && t->body.size() >= kStreamPauseBytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // delivered again on unpause
  }
  t->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n == 2 && std::memcmp(data, "\r\n", 2) == 0) {
    long status = 0;
    platform::curlLibrary().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx is not the response; a redirect is, and is judged
    // before it is followed.
    if (status >= 200) t->headersDone = true;
  }
  ++*t->progress;
  return n;
}

// curl's connect timeout covers the name lookup, the TCP connect and the TLS
// handshake together and cannot limit the handshake alone, and curl tells
// the connect's time only once the handshake is done too: both are timed
// here while the connection is being made (curl calls this at least once a
// second while a transfer is open), the handshake from the moment its socket
// is seen connected. Once the request is under way (on a new connection or
// a reused one), nothing is limited.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t readyUs = 0, elapsedUs = 0;
  platform::curlLibrary().easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
  if (readyUs > 0 || t->headersDone) return 0;
  platform::curlLibrary().easy_getinfo(t->easy, CURLINFO_TOTAL_TIME_T, &elapsedUs);
  if (!t->tcpConnectedUs && t->socket != platform::kNoSocket && platform::socketIsConnected(t->socket)) {
    t->tcpConnectedUs = elapsedUs;
  }
  const auto us = [](std::chrono::milliseconds ms) { return static_cast<curl_off_t>(ms.count()) * 1000; };
  if (!t->tcpConnectedUs) return elapsedUs > us(t->timeouts.connect) ? 1 : 0;  // 1: aborted
  return t->https && elapsedUs - *t->tcpConnectedUs > us(t->timeouts.handshake) ? 1 : 0;
}

// Once connected, before the request goes out: a redirect whose name
// resolved to this machine or its networks is not followed there.
int onConnected(void* user, char* primaryAddress, char*, int, int) {
  const auto* t = static_cast<Transfer*>(user);
  return t->refuseLocalPeer && primaryAddress && isLocalAddress(primaryAddress) ? CURL_PREREQFUNC_ABORT
                                                                                  : CURL_PREREQFUNC_OK;
}

// The request that a redirect answer asks for: nullopt when the answer is
// none; an error when it may not be followed.
Result<std::optional<HttpRequest>> redirectOf(CURL* easy, int status, const HttpRequest& request) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  char* location = nullptr;
  platform::curlLibrary().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  if (!location) return std::nullopt;
  const std::string target = location;
  const std::string& base = request.redirectBase.empty() ? request.url : request.redirectBase;
  if (!redirectAllowed(base, target, request.redirects)) {
    const auto to = originOf(target);
    return fail(ErrorKind::refused, "redirect refused: to " + (to ? to->scheme + "://" + to->host : target));
  }
  HttpRequest next = request;
  next.url = target;
  // As browsers do: 307 and 308 repeat the request; the others fetch.
  if (status != 307 && status != 308 && request.method != "GET" && request.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
  }
  return std::optional<HttpRequest>(std::move(next));
}

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  t->socket = static_cast<platform::SocketHandle>(socket);
  t->tcpConnectedUs.reset();
  return CURL_SOCKOPT_OK;
}

bool startsWithScheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && ascii::equalsIgnoringCase(url.substr(0, scheme.size()), scheme);
}

std::optional<std::string> proxyVariable(const platform::EnvironmentLookup& env, const std::string& upper) {
  if (auto v = platform::nonEmpty(env, upper)) return v;
  return platform::nonEmpty(env, ascii::toLower(upper));
}

class CurlTransport;

class CurlStream final : public ByteStream {
 public:
  CurlStream(CurlTransport& owner, std::unique_ptr<Transfer> transfer, int status)
      : owner_(owner), transfer_(std::move(transfer)), status_(status) {}
  ~CurlStream() override;
  Result<std::size_t> read(char* buffer, std::size_t size) override;
  int status() const override { return status_; }

 private:
  CurlTransport& owner_;
  std::unique_ptr<Transfer> transfer_;
  int status_;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(platform::EnvironmentLookup env, CurlTimeouts timeouts) : env_(std::move(env)), timeouts_(timeouts) {
    if (!platform::curlLibrary().loaded) return;
    multi_ = platform::curlLibrary().multi_init();
    platform::curlLibrary().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  ~CurlTransport() override {
    if (multi_) platform::curlLibrary().multi_cleanup(multi_);
  }

  Result<HttpResponse> perform(const HttpRequest& original, bool readBody, std::size_t bodyLimit) override {
    HttpRequest request = original;
    for (long hop = 0;; ++hop) {
      auto transfer = start(request, readBody, bodyLimit, hop > 0);
      if (!transfer) return fail(transfer.error());
      Transfer& t = **transfer;
      // A body that is not wanted is not waited for: one that comes slowly,
      // or never ends, cannot hold up the relay. Removing the unfinished
      // transfer closes its connection.
      while (!t.done && !(!readBody && t.headersDone)) drive();
      const int status = responseCode(t);
      platform::curlLibrary().multi_remove_handle(multi_, t.easy);
      auto next = t.headersDone ? redirectOf(t.easy, status, request) : std::optional<HttpRequest>();
      if (!next) return fail(next.error());
      if (*next) {
        if (hop >= kMaxRedirects) return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        request = std::move(**next);
        continue;
      }
      return finish(t, status);
    }
  }

  Result<HttpResponse> finish(Transfer& t, int status) {
    if (!t.done) return HttpResponse{status, {}};
    if (t.overLimit) return fail("response body too large");
    if (t.result != CURLE_OK) return fail(platform::curlLibrary().easy_strerror(t.result));
    return HttpResponse{status, std::move(t.body)};
  }

  Result<std::unique_ptr<ByteStream>> open(const HttpRequest& original) override {
    HttpRequest request = original;
    for (long hop = 0;; ++hop) {
      auto transfer = start(request, true, 0, hop > 0);
      if (!transfer) return fail(transfer.error());
      Transfer& t = **transfer;
      while (!t.headersDone && !t.done) drive();
      if (t.done && t.result != CURLE_OK && !t.headersDone) {
        platform::curlLibrary().multi_remove_handle(multi_, t.easy);
        return fail(platform::curlLibrary().easy_strerror(t.result));
      }
      const int status = responseCode(t);
      auto next = redirectOf(t.easy, status, request);
      if (!next || *next) platform::curlLibrary().multi_remove_handle(multi_, t.easy);
      if (!next) return fail(next.error());
      if (*next) {
        if (hop >= kMaxRedirects) return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        request = std::move(**next);
        continue;
      }
      return std::unique_ptr<ByteStream>(new CurlStream(*this, std::move(*transfer), status));
    }
  }

  // One round of the multi handle: waits (without spinning) for activity on
  // any transfer and moves every transfer forward.
  void drive() {
    const std::size_t before = progress_;
    int running = 0;
    platform::curlLibrary().multi_perform(multi_, &running);
    CURLMsg* message;
    int left;
    while ((message = platform::curlLibrary().multi_info_read(multi_, &left))) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      platform::curlLibrary().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) {
        t->done = true;
        t->result = message->data.result;
        ++progress_;
      }
    }
    // Wait for the sockets only when nothing moved: data that curl already
    // holds (as after a pause) is no socket activity.
    if (running > 0 && progress_ == before) platform::curlLibrary().multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
  }

  void remove(Transfer& t) { platform::curlLibrary().multi_remove_handle(multi_, t.easy); }

 private:
  static int responseCode(Transfer& t) {
    long status = 0;
    platform::curlLibrary().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

  // `redirected`: the request follows a redirect, and goes nowhere local
  // unless its base is.
  Result<std::unique_ptr<Transfer>> start(const HttpRequest& request, bool readBody, std::size_t bodyLimit,
                                          bool redirected = false) {
    if (!multi_) return fail("libcurl is not available");
    // Only http and https: any other scheme (or none, as with an empty
    // database URL) makes no request at all.
    const bool https = startsWithScheme(request.url, "https://");
    if (!https && !startsWithScheme(request.url, "http://")) return fail("unsupported protocol scheme: " + request.url);

    auto t = std::make_unique<Transfer>();
    t->easy = platform::curlLibrary().easy_init();
    if (!t->easy) return fail("curl: no handle");
    t->keepBody = readBody;
    t->bodyLimit = bodyLimit;
    t->progress = &progress_;
    t->timeouts = timeouts_;
    t->https = https;
    if (redirected) {
      const auto base = originOf(request.redirectBase.empty() ? request.url : request.redirectBase);
      t->refuseLocalPeer = !base || !isLocalHost(base->host);
    }
    CURL* e = t->easy;
    platform::curlLibrary().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    platform::curlLibrary().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") platform::curlLibrary().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (request.body) {
      t->requestBody = *request.body;
      platform::curlLibrary().easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
      platform::curlLibrary().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
    }
    // Headers of our own, and none of curl's that the requests do not name.
    t->headers = platform::curlLibrary().slist_append(t->headers, "Expect:");
    if (!request.body) t->headers = platform::curlLibrary().slist_append(t->headers, "Content-Type:");
    for (const auto& [name, value] : request.headers) {
      t->headers = platform::curlLibrary().slist_append(t->headers, (name + ": " + value).c_str());
    }
    platform::curlLibrary().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    platform::curlLibrary().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    platform::curlLibrary().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    platform::curlLibrary().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    platform::curlLibrary().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    platform::curlLibrary().easy_setopt(e, CURLOPT_PRIVATE, t.get());
    platform::curlLibrary().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    platform::curlLibrary().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    platform::curlLibrary().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are judged here and followed as new requests (redirectOf):
    // curl would follow one anywhere.
    platform::curlLibrary().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    platform::curlLibrary().easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
    platform::curlLibrary().easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    // curl's own limit covers the connect and the handshake together: it is
    // their sum, and the progress callback holds the handshake to its own.
    platform::curlLibrary().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                                        static_cast<long>((timeouts_.connect + timeouts_.handshake).count()));
    platform::curlLibrary().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    platform::curlLibrary().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    platform::curlLibrary().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    platform::curlLibrary().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    platform::curlLibrary().easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    platform::curlLibrary().easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);  // no overall limit: the stream stays open
    platform::curlLibrary().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    platform::curlLibrary().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    platform::curlLibrary().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    platform::curlLibrary().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    platform::curlLibrary().easy_setopt(e, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    // The proxy from the environment in either case (curl itself reads only
    // the lower-case http_proxy).
    const auto proxy = proxyVariable(env_, https ? "HTTPS_PROXY" : "HTTP_PROXY");
    platform::curlLibrary().easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    const auto noProxy = proxyVariable(env_, "NO_PROXY");
    platform::curlLibrary().easy_setopt(e, CURLOPT_NOPROXY, noProxy ? noProxy->c_str() : "");
    if (platform::curlLibrary().multi_add_handle(multi_, e) != CURLM_OK) return fail("curl: cannot start the request");
    return t;
  }

  platform::EnvironmentLookup env_;
  const CurlTimeouts timeouts_;
  CURLM* multi_ = nullptr;
  std::size_t progress_ = 0;
};

CurlStream::~CurlStream() { owner_.remove(*transfer_); }

Result<std::size_t> CurlStream::read(char* buffer, std::size_t size) {
  Transfer& t = *transfer_;
  while (t.body.empty() && !t.done) {
    if (t.paused) {
      t.paused = false;
      platform::curlLibrary().easy_pause(t.easy, CURLPAUSE_CONT);
    }
    owner_.drive();
  }
  if (!t.body.empty()) {
    const std::size_t n = std::min(size, t.body.size());
    std::memcpy(buffer, t.body.data(), n);
    t.body.erase(0, n);
    if (t.paused && t.body.size() < kStreamPauseBytes) {
      t.paused = false;
      platform::curlLibrary().easy_pause(t.easy, CURLPAUSE_CONT);
    }
    return n;
  }
  if (t.result != CURLE_OK) return fail(platform::curlLibrary().easy_strerror(t.result));
  return std::size_t{0};
}

}  // namespace

std::unique_ptr<HttpTransport> makeCurlTransport(platform::EnvironmentLookup env, CurlTimeouts timeouts) {
  return std::make_unique<CurlTransport>(std::move(env), timeouts);
}

}  // namespace wickerlane
