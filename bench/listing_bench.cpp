// Reading a pending inbox: one 10 MiB root listing of 40 envelopes read and
// dispatched member by member, against Boost.JSON's parse of the same line
// into its DOM (which dispatches nothing), alternated in one benchmark.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <chrono>

#include "common/base64.h"
#include "platform/process.h"
#include "relay/inbox_stream.h"

namespace wickerlane {
namespace {

std::string listingLine() {
  std::string line = R"({"path":"/","data":{)";
  const std::string ciphertext = encodeBase64(Bytes(196'608, 0x5a));  // 256 KiB of base64
  for (int i = 0; i < 40; ++i) {
    if (i) line += ",";
    const std::string id = "-Nitem" + std::to_string(i);
    line += "\"" + id + R"(":{"protocolVersion":1,"id":")" + id +
            R"(","kind":"screenshot","senderId":"phone-1","createdAtMs":1700000000000,)"
            R"("nonceB64":"AAAAAAAAAAAAAAAA","mimeType":"image/png","ciphertextB64":")" +
            ciphertext + "\"}";
  }
  return line + "}}";
}

// The allocator set up as the program sets it up, for both sides.
[[maybe_unused]] const bool kPrepared = (platform::prepareProcess(), true);

double seconds(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RootListingVsBoostParse(benchmark::State& state) {
  const std::string line = listingLine();
  double boost = 0, ours = 0;
  std::size_t dispatched = 0;
  for (auto _ : state) {
    boost += seconds([&] { benchmark::DoNotOptimize(boost::json::parse(line)); });
    ours += seconds([&] {
      InboxEvents events([&](WireEnvelope e) {
        benchmark::DoNotOptimize(e.CiphertextB64.data());
        ++dispatched;
      });
      (void)events.lineBytes("event: put");
      events.endLine();
      // As the stream hands it on: in pieces of its read size.
      (void)events.lineBytes("data: ");
      for (std::size_t at = 0; at < line.size(); at += kStreamReadBytes) {
        (void)events.lineBytes(std::string_view(line).substr(at, kStreamReadBytes));
      }
      events.endLine();
    });
  }
  if (dispatched != 40 * static_cast<std::size_t>(state.iterations())) std::abort();
  state.counters["line_MiB"] = static_cast<double>(line.size()) / (1 << 20);
  state.counters["boost_ms"] = boost / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = boost / ours;  // target: at least 1.0
}
BENCHMARK(BM_RootListingVsBoostParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wickerlane
