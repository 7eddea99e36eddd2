// The base64 decoder against a plain reference decoder under the same rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/reference_base64.h"
#include "common/base64.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string expected;
  const bool ok = wickerlane::test::referenceDecodeBase64(text, expected);
  wickerlane::Bytes out;
  const bool got = wickerlane::decodeBase64(text, out).has_value();
  if (got != ok) std::abort();
  if (ok && std::string(out.begin(), out.end()) != expected) std::abort();
  // On failure the prefix is what complete groups ahead of the fault gave,
  // which the reference's partial output starts with.
  if (!ok && !std::string_view(expected).starts_with(std::string(out.begin(), out.end()))) std::abort();
  return 0;
}
