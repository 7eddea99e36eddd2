// AES-256-GCM and SHA-256 from the system's OpenSSL, so that its security
// updates apply to the code that opens every item.
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

namespace wickerlane::platform {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool openAes256GcmInPlace(std::span<const std::uint8_t, kAes256KeyBytes> key,
                          std::span<const std::uint8_t, kGcmNonceBytes> nonce, std::span<std::uint8_t> data,
                          std::span<const std::uint8_t, kGcmTagBytes> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, kGcmTagBytes> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  int written = 0;
  int finalWritten = 0;
  // In place: GCM lets the output overlap the input exactly, so a photo is
  // never copied between decoding and writing.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), expected.data()) == 1 &&
         (data.empty() ||
          EVP_DecryptUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) == 1) &&
         EVP_DecryptFinal_ex(ctx.get(), data.data() + written, &finalWritten) == 1;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::string_view bytes) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  (void)HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
             bytes.size(), mac.data(), &length);
  return mac;
}

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace wickerlane::platform
