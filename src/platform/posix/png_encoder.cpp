#include "platform/posix/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace wickerlane::platform {
namespace {

// libpng deflates one stream on one task; no packaged library cuts a zlib
// stream into parts that tasks make at once (libdeflate compresses whole
// buffers only, so its parts cannot be joined). The container is simple
// enough to write here: the signature, IHDR, one IDAT chunk a band, IEND.

void putBigEndian(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A chunk: its length, type and data, and the CRC-32 of type and data.
void putChunk(std::string& out, const char (&type)[5], std::string_view data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  putBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The rows filtered a strip at a time, so that a band holds a little of its
// filtered bytes at once.
constexpr std::uint32_t kStripRows = 32;

// One band: its rows filtered "up" and deflated raw (no zlib header), ended
// on a byte by a flush, or, for the last band, by the final block.
struct Band {
  std::uint32_t firstRow = 0, rows = 0;
  bool last = false;
  std::string chunk;  // the whole IDAT chunk; empty when zlib failed
  uLong adler = 1;
  std::uint64_t filteredBytes = 0;
};

void encodeBand(const Pixels& pixels, Band& band) {
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::string data;
  data.resize(deflateBound(&z, static_cast<uLong>((stride + 1) * band.rows)) + 64);
  std::vector<std::uint8_t> strip((stride + 1) * std::min(kStripRows, band.rows));
  z.next_out = reinterpret_cast<Bytef*>(data.data());
  z.avail_out = static_cast<uInt>(data.size());
  bool ok = true;
  for (std::uint32_t row = 0; row < band.rows && ok; row += kStripRows) {
    const std::uint32_t rows = std::min(kStripRows, band.rows - row);
    std::uint8_t* out = strip.data();
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = band.firstRow + row + r;
      const std::uint8_t* cur = pixels.bytes.data() + std::size_t{y} * stride;
      *out++ = 2;  // "up": each byte less the one above it
      if (y == 0) {
        out = std::copy(cur, cur + stride, out);
      } else {
        const std::uint8_t* above = cur - stride;
        for (std::size_t i = 0; i < stride; ++i) *out++ = static_cast<std::uint8_t>(cur[i] - above[i]);
      }
    }
    const std::size_t n = static_cast<std::size_t>(out - strip.data());
    band.adler = adler32_z(band.adler, strip.data(), n);
    band.filteredBytes += n;
    z.next_in = strip.data();
    z.avail_in = static_cast<uInt>(n);
    const bool end = row + rows >= band.rows;
    const int flush = !end ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_FULL_FLUSH;
    const int status = deflate(&z, flush);
    ok = (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && z.avail_in == 0 &&
         (!end || !band.last || status == Z_STREAM_END);
  }
  const std::size_t produced = data.size() - z.avail_out;
  deflateEnd(&z);
  if (!ok) return;
  std::string bytes;
  if (band.firstRow == 0) bytes = std::string("\x78\x01", 2);  // the zlib header: deflate, fastest
  bytes.append(data.data(), produced);
  putChunk(band.chunk, "IDAT", bytes);
}

}  // namespace

unsigned pngEncodingThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

std::string encodePng(const Pixels& pixels, unsigned threads) {
  if (pixels.width == 0 || pixels.height == 0) return {};
  const std::uint32_t bandCount = std::max<std::uint32_t>(1, std::min<std::uint32_t>(threads, pixels.height));
  std::vector<Band> bands(bandCount);
  for (std::uint32_t i = 0; i < bandCount; ++i) {
    bands[i].firstRow = static_cast<std::uint32_t>(std::uint64_t{pixels.height} * i / bandCount);
    const auto next = static_cast<std::uint32_t>(std::uint64_t{pixels.height} * (i + 1) / bandCount);
    bands[i].rows = next - bands[i].firstRow;
    bands[i].last = i + 1 == bandCount;
  }
  {
    std::vector<std::jthread> tasks;
    for (std::uint32_t i = 1; i < bandCount; ++i) tasks.emplace_back([&, i] { encodeBand(pixels, bands[i]); });
    encodeBand(pixels, bands[0]);
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBigEndian(header, pixels.width);
  putBigEndian(header, pixels.height);
  header += static_cast<char>(8);                           // bits a sample
  header += static_cast<char>(pixels.channels == 1 ? 0 : 2);  // gray or RGB
  header.append(3, '\0');                                   // deflate, adaptive filters, not interlaced
  putChunk(png, "IHDR", header);
  std::size_t size = png.size();
  for (const Band& band : bands) size += band.chunk.size();
  png.reserve(size + 64);
  uLong adler = bands[0].adler;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (bands[i].chunk.empty()) return {};
    if (i > 0) adler = adler32_combine64(adler, bands[i].adler, static_cast<z_off64_t>(bands[i].filteredBytes));
    png += bands[i].chunk;
  }
  std::string trailer;
  putBigEndian(trailer, static_cast<std::uint32_t>(adler));
  putChunk(png, "IDAT", trailer);
  putChunk(png, "IEND", "");
  return png;
}

}  // namespace wickerlane::platform
