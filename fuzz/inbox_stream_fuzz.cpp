// The stream reader and event handling fed arbitrary bytes in arbitrary
// splits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay/inbox_stream.h"

namespace {

// Returns the body in pieces whose lengths come from the input itself.
class SplitStream final : public wickerlane::ByteStream {
 public:
  SplitStream(std::string_view body, std::vector<std::size_t> pieces) : body_(body), pieces_(std::move(pieces)) {}
  wickerlane::Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (body_.empty()) {
      if (failAtEnd_) return wickerlane::fail("lost");
      return std::size_t{0};
    }
    std::size_t n = pieces_.empty() ? body_.size() : std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]);
    n = std::min({n, size, body_.size()});
    std::memcpy(buffer, body_.data(), n);
    body_.remove_prefix(n);
    return n;
  }
  int status() const override { return 200; }
  bool failAtEnd_ = false;

 private:
  std::string_view body_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wickerlane;
  if (size < 4) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < 3; ++i) pieces.push_back(data[i] % 64);
  SplitStream stream(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4), pieces);
  stream.failAtEnd_ = data[3] & 1;
  std::size_t delivered = 0;
  // Small bounds, so that they are reached.
  InboxEvents events(
      [&](WireEnvelope envelope) {
        if (envelope.ID.empty()) std::abort();
        ++delivered;
      },
      4096, 2048);
  readInboxStream(stream, events);
  return 0;
}
