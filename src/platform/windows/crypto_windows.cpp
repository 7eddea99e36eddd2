// AES-256-GCM and SHA-256 from Windows' own CNG (bcrypt.dll), so that the
// program carries no cryptographic code of its own and Windows Update keeps
// it current.
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

namespace wickerlane::platform {
namespace {

// Algorithm providers are made once and shared: BCrypt allows any number of
// tasks to use one provider at once.
struct Providers {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmacSha256 = nullptr;
};

// Built once, on first use, by a thread-safe static initialiser. A provider that fails to open, or
// an AES provider whose GCM mode cannot be set, stays nullptr, and each function below checks for
// that.
const Providers& providers() {
  static const Providers p = [] {
    Providers made;
    if (BCryptOpenAlgorithmProvider(&made.aes, BCRYPT_AES_ALGORITHM, nullptr, 0) != 0 ||
        BCryptSetProperty(made.aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0) != 0) {
      made.aes = nullptr;
    }
    if (BCryptOpenAlgorithmProvider(&made.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) made.sha256 = nullptr;
    // The same SHA-256 algorithm opened with the HMAC flag, so that BCryptHash takes a secret for
    // this provider.
    if (BCryptOpenAlgorithmProvider(&made.hmacSha256, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
      made.hmacSha256 = nullptr;
    }
    return made;
  }();
  return p;
}

}  // namespace

bool openAes256GcmInPlace(std::span<const std::uint8_t, kAes256KeyBytes> key,
                          std::span<const std::uint8_t, kGcmNonceBytes> nonce, std::span<std::uint8_t> data,
                          std::span<const std::uint8_t, kGcmTagBytes> tag) {
  const Providers& p = providers();
  // BCrypt lengths are ULONG, so data longer than a ULONG can count is refused rather than cut
  // short.
  if (!p.aes || data.size() > 0xFFFFFFFFu) return false;
  BCRYPT_KEY_HANDLE keyHandle = nullptr;
  if (BCryptGenerateSymmetricKey(p.aes, &keyHandle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                 static_cast<ULONG>(key.size()), 0) != 0) {
    return false;
  }
  // The info struct takes non-const pointers while the inputs are const spans, so the nonce and
  // tag are copied.
  std::array<std::uint8_t, kGcmNonceBytes> nonceCopy;
  std::array<std::uint8_t, kGcmTagBytes> tagCopy;
  std::copy(nonce.begin(), nonce.end(), nonceCopy.begin());
  std::copy(tag.begin(), tag.end(), tagCopy.begin());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonceCopy.data();
  info.cbNonce = static_cast<ULONG>(nonceCopy.size());
  info.pbTag = tagCopy.data();
  info.cbTag = static_cast<ULONG>(tagCopy.size());
  // Never NULL buffers: with an empty ciphertext and NULL buffers some
  // providers accept a wrong tag.
  std::uint8_t empty = 0;
  PUCHAR buffer = data.empty() ? &empty : data.data();
  ULONG written = 0;
  // Decrypts in place, with the same buffer as input and output. BCrypt checks the tag and returns
  // a nonzero status when it does not match.
  const NTSTATUS status = BCryptDecrypt(keyHandle, buffer, static_cast<ULONG>(data.size()), &info, nullptr, 0,
                                        buffer, static_cast<ULONG>(data.size()), &written, 0);
  // The key handle is destroyed on both success and failure.
  BCryptDestroyKey(keyHandle);
  // Success needs a zero status and every byte written back.
  return status == 0 && written == data.size();
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // Zero-filled first, and returned as it is when no provider could be opened.
  std::array<std::uint8_t, 32> digest{};
  const Providers& p = providers();
  if (p.sha256) {
    (void)BCryptHash(p.sha256, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size()));
  }
  return digest;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::string_view bytes) {
  // As with sha256, the result stays all zero when the HMAC provider is missing.
  std::array<std::uint8_t, 32> mac{};
  const Providers& p = providers();
  if (p.hmacSha256) {
    (void)BCryptHash(p.hmacSha256, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()),
                     reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()),
                     mac.data(), static_cast<ULONG>(mac.size()));
  }
  return mac;
}

// SecureZeroMemory, unlike a plain memset, is not dropped by the compiler when the bytes are never
// read again.
void wipe(std::span<std::uint8_t> bytes) { SecureZeroMemory(bytes.data(), bytes.size()); }

}  // namespace wickerlane::platform
