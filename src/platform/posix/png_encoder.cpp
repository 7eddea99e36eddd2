#include "platform/posix/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace wickerlane::platform {
namespace {

// libpng deflates one stream on one task; no packaged library cuts a zlib
// stream into parts that tasks make at once (libdeflate compresses whole
// buffers only, so its parts cannot be joined). The container is simple
// enough to write here: the signature, IHDR, one IDAT chunk a band, IEND.

void storeBigEndian(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (24 - 8 * i));
}

void putBigEndian(std::string& out, std::uint32_t v) {
  char bytes[4];
  storeBigEndian(bytes, v);
  out.append(bytes, 4);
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

constexpr std::uint32_t kBandsPerTask = 4;

// One band: its rows filtered "up" and deflated raw (no zlib header), ended
// on a byte by a flush, or, for the last band, by the final block.
struct Band {
  std::uint32_t firstRow = 0, rows = 0;
  bool last = false;
  std::unique_ptr<char[]> chunk;  // the whole IDAT chunk; none when zlib failed
  std::size_t chunkBytes = 0;
  uLong adler = 1;
  std::uint64_t filteredBytes = 0;
};

void encodeBand(const Pixels& pixels, Band& band, ArrivingRows* arriving) {
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // The chunk is written in place: its length (filled in at the end), its
  // type, the zlib header in the first band, then what deflate makes.
  const std::size_t headBytes = 8 + (band.firstRow == 0 ? 2 : 0);
  // deflateBound holds the stream to its end; a flush's empty stored block
  // ending a band takes a few bytes more.
  const std::size_t room = deflateBound(&z, static_cast<uLong>((stride + 1) * band.rows)) + 64;
  std::unique_ptr<char[]> chunk(new char[headBytes + room + 4]);  // not cleared: deflate writes it
  std::memcpy(chunk.get() + 4, "IDAT\x78\x01", headBytes - 4);       // the header: deflate, fastest
  std::vector<std::uint8_t> strip((stride + 1) * std::min(kStripRows, band.rows));
  z.next_out = reinterpret_cast<Bytef*>(chunk.get() + headBytes);
  z.avail_out = static_cast<uInt>(room);
  bool ok = true;
  for (std::uint32_t row = 0; row < band.rows && ok; row += kStripRows) {
    const std::uint32_t rows = std::min(kStripRows, band.rows - row);
    if (arriving && !arriving->waitFor(band.firstRow + row + rows)) {
      ok = false;
      break;
    }
    std::uint8_t* out = strip.data();
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = band.firstRow + row + r;
      const std::uint8_t* cur = pixels.bytes.data() + std::size_t{y} * stride;
      *out++ = 2;  // "up": each byte less the one above it
      if (y == 0) {
        out = std::copy(cur, cur + stride, out);
      } else {
        const std::uint8_t* above = cur - stride;
        for (std::size_t i = 0; i < stride; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - above[i]);
        out += stride;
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
    // Room left over: deflate had room for all it made.
    ok = (status == Z_OK || status == Z_STREAM_END) && z.avail_in == 0 && z.avail_out > 0 &&
         (!end || !band.last || status == Z_STREAM_END);
  }
  const std::size_t dataBytes = headBytes - 8 + (room - z.avail_out);
  deflateEnd(&z);
  if (!ok) return;
  char* const at = chunk.get();
  storeBigEndian(at, static_cast<std::uint32_t>(dataBytes));
  const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(at + 4), 4 + dataBytes);
  storeBigEndian(at + 8 + dataBytes, static_cast<std::uint32_t>(crc));
  band.chunk = std::move(chunk);
  band.chunkBytes = 12 + dataBytes;
}

}  // namespace

void ArrivingRows::arrived(std::uint32_t count) {
  {
    std::lock_guard lock(mutex_);
    rows_ = std::max(rows_, count);
  }
  changed_.notify_all();
}

void ArrivingRows::stopped() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ArrivingRows::waitFor(std::uint32_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return rows_ >= count || stopped_; });
  return rows_ >= count;
}

unsigned pngEncodingThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

std::string encodePng(const Pixels& pixels, unsigned threads, ArrivingRows* arriving) {
  if (pixels.width == 0 || pixels.height == 0) return {};
  threads = std::max(threads, 1u);
  // A few bands a task, taken in turn, so that a task that runs slower (a
  // busier core) holds the others up for a small band only.
  const std::uint32_t bandCount =
      std::min<std::uint32_t>(threads == 1 ? 1 : threads * kBandsPerTask, pixels.height);
  std::vector<Band> bands(bandCount);
  for (std::uint32_t i = 0; i < bandCount; ++i) {
    bands[i].firstRow = static_cast<std::uint32_t>(std::uint64_t{pixels.height} * i / bandCount);
    const auto next = static_cast<std::uint32_t>(std::uint64_t{pixels.height} * (i + 1) / bandCount);
    bands[i].rows = next - bands[i].firstRow;
    bands[i].last = i + 1 == bandCount;
  }
  {
    std::atomic<std::uint32_t> next{0};
    auto work = [&] {
      for (std::uint32_t i = next++; i < bandCount; i = next++) encodeBand(pixels, bands[i], arriving);
    };
    std::vector<std::jthread> tasks;
    for (unsigned i = 1; i < std::min(threads, bandCount); ++i) tasks.emplace_back(work);
    work();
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
  for (const Band& band : bands) size += band.chunkBytes;
  png.reserve(size + 64);
  uLong adler = bands[0].adler;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (!bands[i].chunk) return {};
    if (i > 0) adler = adler32_combine64(adler, bands[i].adler, static_cast<z_off64_t>(bands[i].filteredBytes));
    png.append(bands[i].chunk.get(), bands[i].chunkBytes);
  }
  std::string trailer;
  putBigEndian(trailer, static_cast<std::uint32_t>(adler));
  putChunk(png, "IDAT", trailer);
  putChunk(png, "IEND", "");
  return png;
}

}  // namespace wickerlane::platform
