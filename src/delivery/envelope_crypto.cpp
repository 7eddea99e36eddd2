#include "delivery/envelope_crypto.h"

#include "platform/crypto.h"

#include <algorithm>

namespace wickerlane {

static_assert(kPairingKeyBytes == platform::kAes256KeyBytes && kNonceBytes == platform::kGcmNonceBytes &&
              kTagBytes == platform::kGcmTagBytes);

namespace {

// Opens `sealed` (ciphertext and tag) in place; the plaintext is its start.
Result<std::size_t> openSealed(std::span<const std::uint8_t> nonce, std::span<std::uint8_t> sealed,
                               std::span<const std::uint8_t> key) {
  if (nonce.size() != kNonceBytes) return fail(ErrorKind::invalid, "cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagBytes) return fail(ErrorKind::invalid, "message authentication failed");
  const std::size_t length = sealed.size() - kTagBytes;
  if (!platform::openAes256GcmInPlace(key.first<kPairingKeyBytes>(), nonce.first<kNonceBytes>(),
                                      sealed.first(length), sealed.subspan(length).first<kTagBytes>())) {
    // Nothing of an unauthenticated plaintext may leave this function.
    platform::wipe(sealed);
    return fail(ErrorKind::refused, "message authentication failed");
  }
  return length;
}

}  // namespace

Result<Bytes> decryptAESGCM(std::string_view nonceB64, std::string_view ciphertextB64,
                            std::span<const std::uint8_t> key) {
  if (key.size() != kPairingKeyBytes) return fail(ErrorKind::invalid, "invalid key length");
  Bytes nonce;
  if (auto r = decodeBase64(nonceB64, nonce); !r) return fail(r.error());
  Bytes sealed;
  if (auto r = decodeBase64(ciphertextB64, sealed); !r) return fail(r.error());
  // Opened in place in the decoding buffer.
  auto length = openSealed(nonce, sealed, key);
  if (!length) return fail(length.error());
  sealed.resize(*length);
  return sealed;
}

Result<std::span<std::uint8_t>> openInPlace(std::string_view nonceB64, std::string& ciphertextB64,
                                            std::span<const std::uint8_t> key, SealBytes* seal) {
  if (key.size() != kPairingKeyBytes) return fail(ErrorKind::invalid, "invalid key length");
  Bytes nonce;
  if (auto r = decodeBase64(nonceB64, nonce); !r) return fail(r.error());
  // Decoded and opened where the text lies, so that a photo is held once
  // from the request's body to its file.
  auto sealed = decodeBase64InPlace(ciphertextB64);
  if (!sealed) return fail(sealed.error());
  auto length = openSealed(nonce, *sealed, key);
  if (!length) return fail(length.error());
  if (seal) {
    // The tag stays where it was, after the plaintext.
    std::copy_n(nonce.begin(), kNonceBytes, seal->begin());
    std::copy_n(sealed->begin() + static_cast<std::ptrdiff_t>(*length), kTagBytes, seal->begin() + kNonceBytes);
  }
  return sealed->first(*length);
}

}  // namespace wickerlane
