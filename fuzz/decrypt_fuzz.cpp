// Opening sealed payloads from arbitrary keys, nonces and ciphertexts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "delivery/envelope_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wickerlane;
  if (size < 2) return 0;
  // First byte: the key's length (0-40); second: where the nonce text ends.
  const std::size_t keyLength = data[0] % 41;
  const std::uint8_t* rest = data + 2;
  std::size_t left = size - 2;
  if (left < keyLength) return 0;
  const Bytes key(rest, rest + keyLength);
  rest += keyLength;
  left -= keyLength;
  const std::size_t nonceLength = std::min<std::size_t>(data[1], left);
  const std::string nonce(reinterpret_cast<const char*>(rest), nonceLength);
  const std::string ciphertext(reinterpret_cast<const char*>(rest + nonceLength), left - nonceLength);
  auto opened = decryptAESGCM(nonce, ciphertext, key);
  if (opened && keyLength != kPairingKeyBytes) std::abort();
  // The same ciphertext under a fixed key, re-encoded, exercises the cipher
  // rather than the decoder.
  const Bytes fixed(32, 0x42);
  const Bytes raw(rest, rest + left);
  (void)decryptAESGCM(encodeBase64(Bytes(12, 0)), encodeBase64(raw), fixed);
  return 0;
}
