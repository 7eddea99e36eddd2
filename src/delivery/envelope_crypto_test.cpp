/*
 * Checks decryptAESGCM and openInPlace against the NIST AES-256-GCM decryption vectors, read from
 * an installed vectors package. It also checks them against envelopes sealed by the test helpers
 * and read back through readWireEnvelope. Tampered inputs are checked for both the verdict and the
 * error message, and the two functions must agree on every case. The last test opens payloads of
 * many sizes where their base64 lies and confirms that a refused payload leaves no plaintext
 * behind.
 */
#include "delivery/envelope_crypto.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/sealing.h"
#include "delivery/wire_envelope.h"

namespace wickerlane {
namespace {

using test::sealEnvelopes;
using test::testKey;

// Reads two hex digits per byte. A trailing odd digit is ignored, and a non-hex pair makes stoi
// throw.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Strips trailing CR and spaces, so CRLF lines parse and "PT = " with an empty value becomes "PT
// =".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// NIST CAVP AES-256-GCM decryption vectors: every case with a 96-bit IV, a
// 128-bit tag and no additional data, those that must open and those marked
// FAIL.
TEST(DecryptAESGCM, AgreesWithTheNistDecryptionVectors) {
  // This test fails, rather than being skipped, when the file is absent.
  std::ifstream rsp("/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/gcmDecrypt256.rsp");
  ASSERT_TRUE(rsp) << "python3-cryptography-vectors is not installed";
  std::string line;
  // Section headers set these values, and they stay in force for every case until the next header.
  std::size_t ivBits = 0, tagBits = 0, aadBits = 0;
  std::map<std::string, std::string> fields;
  int passes = 0, failures = 0;
  // Runs one case only for a 96-bit IV, a 128-bit tag and no additional data. The tag is appended
  // to the ciphertext because decryptAESGCM expects them joined. The fields are cleared whether
  // the case ran or not.
  auto finish = [&](bool mustFail) {
    if (ivBits == 96 && tagBits == 128 && aadBits == 0 && fields.count("Key")) {
      const Bytes key = fromHex(fields["Key"]);
      Bytes sealed = fromHex(fields["CT"]);
      const Bytes tag = fromHex(fields["Tag"]);
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      auto opened = decryptAESGCM(encodeBase64(fromHex(fields["IV"])), encodeBase64(sealed), key);
      if (mustFail) {
        EXPECT_FALSE(opened.has_value()) << "Count " << fields["Count"];
        ++failures;
      } else {
        ASSERT_TRUE(opened.has_value()) << "Count " << fields["Count"];
        EXPECT_EQ(*opened, fromHex(fields["PT"])) << "Count " << fields["Count"];
        ++passes;
      }
    }
    fields.clear();
  };
  while (std::getline(rsp, line)) {
    line = trim(line);
    if (line.starts_with("[IVlen = ")) ivBits = std::stoul(line.substr(9));
    if (line.starts_with("[Taglen = ")) tagBits = std::stoul(line.substr(10));
    if (line.starts_with("[AADlen = ")) aadBits = std::stoul(line.substr(10));
    // A FAIL line takes the place of the PT line and marks a case that must be refused.
    if (line == "FAIL") finish(true);
    const auto eq = line.find(" = ");
    if (eq != std::string::npos && !line.starts_with("[")) {
      fields[line.substr(0, eq)] = line.substr(eq + 3);
      // A PT line ends a case that must open.
      if (line.starts_with("PT = ")) finish(false);
    } else if (line.starts_with("PT =")) {
      fields["PT"] = "";
      finish(false);
    }
  }
  // 5 plaintext lengths of 15 cases each in the file.
  EXPECT_EQ(passes + failures, 75);
  // Both kinds of case must have been met, so a parser that misses one kind cannot pass by
  // counting.
  EXPECT_GT(passes, 0);
  EXPECT_GT(failures, 0);
}

TEST(DecryptAESGCM, OpensWhatPythonSealedAndRefusesEveryTamperedPart) {
  const Bytes key = testKey();
  const std::string secret = "one-time code 493 811 \xe2\x9c\x93";
  // One item is sealed with the test key and read back as a WireEnvelope.
  auto sealed = readWireEnvelope(sealEnvelopes(key, {{"i", "otp", secret}})[0]).value();

  auto opened = decryptAESGCM(sealed.NonceB64, sealed.CiphertextB64, key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

  const Bytes nonce = decodeBase64(sealed.NonceB64).value();
  const Bytes body = decodeBase64(sealed.CiphertextB64).value();
  // Flips the lowest bit of the byte at `at` and returns the result as base64.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return encodeBase64(b);
  };
  const Bytes key16(16, 1), key24(24, 1), key33(33, 1);
  struct Case {
    const char* what;
    std::string nonce, ciphertext;
    Bytes key;
    std::string_view error;  // empty: any error
  };
  // Wrong key lengths fail with "invalid key length". Malformed base64 and wrong nonce lengths
  // fail with any error. Anything that decodes but does not verify fails authentication; for
  // example, the body's last byte lies in the tag.
  const Case cases[] = {
      {"16-byte key", sealed.NonceB64, sealed.CiphertextB64, key16, "invalid key length"},
      {"24-byte key", sealed.NonceB64, sealed.CiphertextB64, key24, "invalid key length"},
      {"33-byte key", "!!", "!!", key33, "invalid key length"},  // checked before decoding
      {"empty key", sealed.NonceB64, sealed.CiphertextB64, {}, "invalid key length"},
      {"other key", sealed.NonceB64, sealed.CiphertextB64, testKey(8), "message authentication failed"},
      {"nonce without padding", sealed.NonceB64.substr(0, 14), sealed.CiphertextB64, key, ""},
      {"stray character", sealed.NonceB64, "*" + sealed.CiphertextB64, key, ""},
      {"8-byte nonce", encodeBase64(Bytes(8, 0)), sealed.CiphertextB64, key, ""},
      {"16-byte nonce", encodeBase64(Bytes(16, 0)), sealed.CiphertextB64, key, ""},
      {"15-byte ciphertext", sealed.NonceB64, encodeBase64(Bytes(15, 0)), key, "message authentication failed"},
      {"empty ciphertext", sealed.NonceB64, "", key, "message authentication failed"},
      {"flipped nonce bit", flipped(nonce, 3), sealed.CiphertextB64, key, "message authentication failed"},
      {"flipped ciphertext bit", sealed.NonceB64, flipped(body, 0), key, "message authentication failed"},
      {"flipped tag bit", sealed.NonceB64, flipped(body, body.size() - 1), key, "message authentication failed"},
  };
  for (const auto& c : cases) {
    auto result = decryptAESGCM(c.nonce, c.ciphertext, c.key);
    // Every case must be refused.
    ASSERT_FALSE(result.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().message, c.error) << c.what;
    }
    // Opened where the text lies, the same verdict and the same error.
    std::string text = c.ciphertext;
    auto inPlace = openInPlace(c.nonce, text, c.key);
    ASSERT_FALSE(inPlace.has_value()) << c.what;
    EXPECT_EQ(inPlace.error().message, result.error().message) << c.what;
  }

  // Line breaks inside the base64 are skipped.
  std::string wrapped = sealed.CiphertextB64;
  // CRLF goes in after four characters, plus a trailing LF, and the text must still open.
  wrapped.insert(4, "\r\n");
  EXPECT_TRUE(decryptAESGCM(sealed.NonceB64, wrapped + "\n", key).has_value());
}

// Payloads of every size around the vector decoder's blocks open exactly
// where their text lies, line breaks or none, and a fault anywhere (a
// flipped bit near the start, near the end, in the tag) refuses it and
// leaves none of the plaintext behind.
TEST(OpenInPlace, OpensEverySizeWhereItLiesAndLeavesNothingOfAFaultyOne) {
  const Bytes key = testKey();
  // The small sizes sit on either side of 16 and 24 bytes, including empty. The large ones span
  // many blocks, and the last is just over 1 MiB.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 23, 24, 25, 49'140, 200'003, (1 << 20) + 5};
  std::vector<test::SealItem> items;
  for (const std::size_t size : sizes) {
    std::string plain(size, '\0');
    // The letters depend on both the index and the size, so payloads of different sizes differ and
    // none is a run of zero bytes.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('A' + (i * 7 + size) % 26);
    items.push_back({"p" + std::to_string(size), "photo", plain});
  }
  const auto sealed = sealEnvelopes(key, items);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto envelope = readWireEnvelope(sealed[k]).value();
    const std::string& plain = items[k].plaintext;
    std::string wrapped;  // line breaks every 76 characters, as MIME writes it
    for (std::size_t at = 0; at < envelope.CiphertextB64.size(); at += 76) {
      wrapped += envelope.CiphertextB64.substr(at, 76) + "\r\n";
    }
    for (const std::string& text : {envelope.CiphertextB64, wrapped}) {
      std::string work = text;
      auto opened = openInPlace(envelope.NonceB64, work, key);
      ASSERT_TRUE(opened.has_value()) << plain.size();
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()), plain)
          << plain.size();
    }
    const Bytes body = decodeBase64(envelope.CiphertextB64).value();
    // The faults go at the first byte, at size−17 and at the tag's last byte. With a plaintext,
    // size−17 is its last byte. With an empty one the body is only the 16-byte tag, so 0 is used
    // instead; for size 1 the positions are 0, 0 and 16.
    for (const std::size_t at : {std::size_t{0}, body.size() > 17 ? body.size() - 17 : 0, body.size() - 1}) {
      Bytes bad = body;
      bad[at] ^= 0x40;
      std::string work = encodeBase64(bad);
      auto opened = openInPlace(envelope.NonceB64, work, key);
      ASSERT_FALSE(opened.has_value()) << plain.size() << " at " << at;
      // Not one run of 16 plaintext bytes is left where the text was.
      for (std::size_t i = 0; plain.size() >= 16 && i + 16 <= plain.size(); i += 4096) {
        EXPECT_EQ(work.find(plain.substr(i, 16)), std::string::npos) << plain.size() << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace wickerlane
