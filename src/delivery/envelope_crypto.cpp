#include "delivery/envelope_crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace wickerlane {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<Bytes> decryptAESGCM(std::string_view nonceB64, std::string_view ciphertextB64,
                            std::span<const std::uint8_t> key) {
  if (key.size() != kPairingKeyBytes) return fail("invalid key length");
  Bytes nonce;
  if (auto r = decodeBase64(nonceB64, nonce); !r) return fail(r.error());
  Bytes sealed;
  if (auto r = decodeBase64(ciphertextB64, sealed); !r) return fail(r.error());

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    return fail("cipher: could not set up AES-256-GCM");
  }
  if (nonce.size() != kNonceBytes) return fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagBytes) return fail("message authentication failed");

  const std::size_t length = sealed.size() - kTagBytes;
  std::uint8_t* tag = sealed.data() + length;
  int written = 0;
  int finalWritten = 0;
  // In place: GCM lets the output overlap the input exactly, so a photo is
  // never copied between decoding and writing.
  const bool opened =
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      (length == 0 ||
       EVP_DecryptUpdate(ctx.get(), sealed.data(), &written, sealed.data(), static_cast<int>(length)) == 1) &&
      EVP_DecryptFinal_ex(ctx.get(), sealed.data() + written, &finalWritten) == 1;
  if (!opened) {
    // Nothing of an unauthenticated plaintext may leave this function.
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return fail("message authentication failed");
  }
  sealed.resize(length);
  return sealed;
}

}  // namespace wickerlane
