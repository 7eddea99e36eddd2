#pragma once

// Test doubles for the relay's transport: a byte stream fed in chosen
// pieces, and a transport that records requests and answers from a script.
#include <deque>
#include <functional>

#include "relay/http_transport.h"

namespace wickerlane::test {

class ScriptedStream final : public ByteStream {
 public:
  // Each piece is returned by one read (split further if the reader's room
  // is smaller); `endWithError` makes the end a lost connection.
  explicit ScriptedStream(std::deque<std::string> pieces, bool endWithError = false, int status = 200)
      : pieces_(std::move(pieces)), endWithError_(endWithError), status_(status) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      if (endWithError_) return fail("connection lost");
      return std::size_t{0};
    }
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(size, piece.size());
    std::copy_n(piece.data(), n, buffer);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    if (onRead) onRead();
    return n;
  }
  int status() const override { return status_; }
  std::function<void()> onRead;

 private:
  std::deque<std::string> pieces_;
  bool endWithError_;
  int status_;
};

class ScriptedTransport final : public HttpTransport {
 public:
  struct Sent {
    HttpRequest request;
    bool readBody;
  };
  // Answers perform() by method from these; a missing answer fails.
  std::function<Result<HttpResponse>(const HttpRequest&)> answer = [](const HttpRequest& r) -> Result<HttpResponse> {
    if (r.method == "POST") return HttpResponse{200, R"({"idToken":"T","localId":"U"})"};
    return HttpResponse{200, ""};
  };
  std::function<Result<std::unique_ptr<ByteStream>>(const HttpRequest&)> stream =
      [](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>(new ScriptedStream({}));
  };

  Result<HttpResponse> perform(const HttpRequest& request, bool readBody, std::size_t) override {
    sent.push_back({request, readBody});
    return answer(request);
  }
  Result<std::unique_ptr<ByteStream>> open(const HttpRequest& request) override {
    sent.push_back({request, true});
    return stream(request);
  }
  std::vector<Sent> sent;
};

}  // namespace wickerlane::test
