// The Win32 clipboard and ShellExecuteW, for where PowerShell or rundll32
// is missing or fails. Pictures are decoded by the Windows Imaging
// Component, which reads PNG and JPEG on every Windows.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/picture_orientation.h"
#include "platform/system_clipboard.h"
#include "platform/windows/process_names.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {
namespace {

// Another program may hold the clipboard for a moment (a clipboard manager
// reading what was just set): it is asked again, for about a second.
constexpr int kClipboardTries = 40;
constexpr DWORD kClipboardRetryMs = 25;
// A picture beyond this many pixels (a 16K square) is not decoded.
constexpr UINT kMaxImageSide = 16384;

// A COM object released when this goes away.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Memory for one clipboard format; freed unless the clipboard took it.
class GlobalBlock {
 public:
  explicit GlobalBlock(std::size_t bytes) : h_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {}
  ~GlobalBlock() {
    if (h_) GlobalFree(h_);
  }
  GlobalBlock(const GlobalBlock&) = delete;
  void* lock() { return h_ ? GlobalLock(h_) : nullptr; }
  void unlock() { GlobalUnlock(h_); }
  // Hands the block to the clipboard; true when it took it.
  bool giveTo(UINT format) {
    if (!h_ || !SetClipboardData(format, h_)) return false;
    h_ = nullptr;
    return true;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HGLOBAL h_;
};

// The clipboard, opened for a window of its own on this task: with no
// window, EmptyClipboard leaves it without an owner and SetClipboardData
// fails. The data stays on the clipboard after the window has gone.
class OpenClipboardScope {
 public:
  OpenClipboardScope() {
    window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window_) return;
    for (int i = 0; i < kClipboardTries && !open_; ++i) {
      open_ = OpenClipboard(window_);
      if (!open_) Sleep(kClipboardRetryMs);
    }
    // Who holds it, while it is held, as Windows tells: the program of the
    // window that has it open.
    if (!open_) holder_ = holderOf(GetOpenClipboardWindow());
    if (open_) open_ = EmptyClipboard();
  }
  // Why it could not be opened, for people.
  Failure refusal() const {
    if (!holder_.empty()) return fail(ErrorKind::refused, "another program (" + holder_ + ") held the clipboard");
    return fail(ErrorKind::refused, "the Windows clipboard could not be opened");
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
    if (window_) DestroyWindow(window_);
  }
  explicit operator bool() const { return open_; }

 private:
  static std::string holderOf(HWND window) {
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid) || pid == 0) return {};
    return programNameOf(pid);
  }

  HWND window_ = nullptr;
  bool open_ = false;
  std::string holder_;
};

constexpr std::string_view kNotTaken = "the Windows clipboard refused the item";

// The largest picture file read for its orientation: above any photo.
constexpr std::size_t kLargestPicture = 256u << 20;

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where a picture is decoded from: its file, or bytes in memory.
struct PictureSource {
  const std::filesystem::path* file = nullptr;
  std::span<const std::uint8_t> bytes;
};

bool makeDecoder(IWICImagingFactory* factory, const PictureSource& source, IWICStream** stream,
                 IWICBitmapDecoder** decoder) {
  if (source.file) {
    return SUCCEEDED(factory->CreateDecoderFromFilename(source.file->c_str(), nullptr, GENERIC_READ,
                                                        WICDecodeMetadataCacheOnDemand, decoder));
  }
  return SUCCEEDED(factory->CreateStream(stream)) &&
         SUCCEEDED((*stream)->InitializeFromMemory(const_cast<BYTE*>(source.bytes.data()),
                                                   static_cast<DWORD>(source.bytes.size()))) &&
         SUCCEEDED(factory->CreateDecoderFromStream(*stream, nullptr, WICDecodeMetadataCacheOnDemand, decoder));
}

// The picture as a bottom-up 32-bit DIB (BITMAPINFOHEADER and pixels), as
// CF_DIB takes it; empty when it cannot be decoded.
std::vector<std::uint8_t> decodeToDib(const PictureSource& source, int orientation = 1) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<std::uint8_t> dib;
  {
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;  // outlives the decoder that reads it
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    UINT width = 0, height = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(factory.out()))) &&
        makeDecoder(factory.get(), source, stream.out(), decoder.out()) &&
        SUCCEEDED(decoder->GetFrame(0, frame.out())) && SUCCEEDED(frame->GetSize(&width, &height)) && width > 0 &&
        height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
        SUCCEEDED(factory->CreateFormatConverter(converter.out())) &&
        SUCCEEDED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                        0.0, WICBitmapPaletteTypeCustom))) {
      Pixels pixels{width, height, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 4 * height)};
      if (SUCCEEDED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.bytes.size()),
                                          pixels.bytes.data()))) {
        // Upright as a photo's EXIF orientation says: WIC decodes it as
        // stored.
        const Pixels turned = upright(std::move(pixels), orientation);
        const std::size_t stride = std::size_t{turned.width} * 4;
        BITMAPINFOHEADER header{};
        header.biSize = sizeof header;
        header.biWidth = static_cast<LONG>(turned.width);
        header.biHeight = static_cast<LONG>(turned.height);  // positive: bottom-up rows
        header.biPlanes = 1;
        header.biBitCount = 32;
        header.biCompression = BI_RGB;
        header.biSizeImage = static_cast<DWORD>(turned.bytes.size());
        dib.resize(sizeof header + turned.bytes.size());
        std::memcpy(dib.data(), &header, sizeof header);
        for (UINT row = 0; row < turned.height; ++row) {
          std::memcpy(dib.data() + sizeof header + row * stride,
                      turned.bytes.data() + static_cast<std::size_t>(turned.height - 1 - row) * stride, stride);
        }
      }
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return dib;
}

bool putBlock(UINT format, const void* bytes, std::size_t size) {
  GlobalBlock block(size);
  void* target = block.lock();
  if (!target) return false;
  std::memcpy(target, bytes, size);
  block.unlock();
  return block.giveTo(format);
}

class Win32Desktop final : public SystemDesktop {
 public:
  Result<void> copyText(std::string_view text) override {
    const std::wstring wide = widen(text);
    OpenClipboardScope clipboard;
    if (!clipboard) return clipboard.refusal();
    if (!putBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t))) return fail(std::string(kNotTaken));
    return {};
  }

  // Windows' own formats for content that no clipboard history, monitor or
  // cloud clipboard is to keep: the first by its presence, the other two
  // with a DWORD of 0.
  Result<void> copySecretText(std::string_view text) override {
    const std::wstring wide = widen(text);
    OpenClipboardScope clipboard;
    if (!clipboard) return clipboard.refusal();
    if (!putBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t))) return fail(std::string(kNotTaken));
    const DWORD no = 0;
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
      const UINT format = RegisterClipboardFormatW(name);
      if (!format || !putBlock(format, &no, sizeof no)) return fail(std::string(kNotTaken));
    }
    return {};
  }

  Result<void> copyImage(const std::filesystem::path& path) override {
    // A JPEG's own bytes, for its orientation.
    std::string jpeg;
    if (path.extension() == L".jpg") jpeg = readWholeFile(path, kLargestPicture).value_or("");
    const auto dib = decodeToDib({&path, {}}, exifOrientation(asBytes(jpeg)));
    if (dib.empty()) return fail(ErrorKind::invalid, "the picture could not be decoded");
    // A PNG also as its own bytes, which keep its transparency for the
    // programs that read the "PNG" format.
    std::string png;
    if (path.extension() == L".png") png = readWholeFile(path, dib.size() + (64u << 20)).value_or("");
    return put(dib, png);
  }

  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, bool isPng) override {
    if (picture.size() > MAXDWORD) return fail(ErrorKind::invalid, "the picture is too large");
    const auto dib = decodeToDib({nullptr, picture}, isPng ? 1 : exifOrientation(picture));
    if (dib.empty()) return fail(ErrorKind::invalid, "the picture could not be decoded");
    return put(dib, isPng ? std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size())
                          : std::string_view());
  }

  static Result<void> put(const std::vector<std::uint8_t>& dib, std::string_view png) {
    OpenClipboardScope clipboard;
    if (!clipboard) return clipboard.refusal();
    if (!putBlock(CF_DIB, dib.data(), dib.size())) return fail(std::string(kNotTaken));
    if (!png.empty()) {
      if (const UINT format = RegisterClipboardFormatW(L"PNG")) (void)putBlock(format, png.data(), png.size());
    }
    return {};
  }

  bool open(std::string_view url) override {
    const std::wstring target = widen(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;  // ShellExecute's own rule: 32 and below are errors
  }
};

}  // namespace

std::unique_ptr<SystemDesktop> makeSystemDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace wickerlane::platform
