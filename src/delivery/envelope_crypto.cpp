#include "delivery/envelope_crypto.h"

#include "platform/crypto.h"

namespace wickerlane {

static_assert(kPairingKeyBytes == platform::kAes256KeyBytes && kNonceBytes == platform::kGcmNonceBytes &&
              kTagBytes == platform::kGcmTagBytes);

Result<Bytes> decryptAESGCM(std::string_view nonceB64, std::string_view ciphertextB64,
                            std::span<const std::uint8_t> key) {
  if (key.size() != kPairingKeyBytes) return fail("invalid key length");
  Bytes nonce;
  if (auto r = decodeBase64(nonceB64, nonce); !r) return fail(r.error());
  Bytes sealed;
  if (auto r = decodeBase64(ciphertextB64, sealed); !r) return fail(r.error());
  if (nonce.size() != kNonceBytes) return fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagBytes) return fail("message authentication failed");

  // Opened in place in the decoding buffer, so that a photo is never copied
  // between decoding and writing.
  const std::size_t length = sealed.size() - kTagBytes;
  const std::span<std::uint8_t> encrypted(sealed.data(), length);
  if (!platform::openAes256GcmInPlace(key.first<kPairingKeyBytes>(), std::span(nonce).first<kNonceBytes>(), encrypted,
                                      std::span<const std::uint8_t>(sealed).subspan(length).first<kTagBytes>())) {
    // Nothing of an unauthenticated plaintext may leave this function.
    platform::wipe(sealed);
    return fail("message authentication failed");
  }
  sealed.resize(length);
  return sealed;
}

}  // namespace wickerlane
