#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/json_reader.h"

namespace wickerlane {

// One sealed item in transit from the phone. Only the payload (the
// ciphertext) is sealed; every other field travels in the clear and is
// neither encrypted nor authenticated.
struct WireEnvelope {
  std::int64_t ProtocolVersion = 0;
  std::string ID;
  std::string Kind;
  std::string SenderID;
  std::int64_t CreatedAtMs = 0;
  std::string NonceB64;
  std::string CiphertextB64;  // encrypted bytes followed by the 16-byte tag
  std::string MimeType;
  std::string Filename;
};

// Reads one envelope: a JSON object, or null for an envelope with every
// field empty, under the program's JSON reading rules.
[[nodiscard]] Result<WireEnvelope> readWireEnvelope(std::string_view text);

// Reads one envelope as its text arrives, in pieces of any size, keeping
// only the envelope's fields: nothing else of the text is held. `sizeHint`
// is the text's length when known beforehand.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::size_t sizeHint = 0);
  EnvelopeReader(EnvelopeReader&&) noexcept;
  EnvelopeReader& operator=(EnvelopeReader&&) noexcept;
  ~EnvelopeReader();

  void write(std::string_view bytes);
  // True once the sealed text read so far can no longer be base64 (a byte
  // outside the alphabet and line breaks, or data after the padding): such
  // an envelope cannot open, and the rest of it need not be read. It stays
  // true for the rest of the text.
  bool sealedTextBroken() const;
  // The text has ended (or no more of it will come): the envelope, or why it
  // could not be read. Once only.
  [[nodiscard]] Result<WireEnvelope> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The envelope's fields bound to `envelope`, for a reader that fills
// envelopes from a larger text.
std::array<json::FieldSlot, 9> bindWireEnvelope(WireEnvelope& envelope);

}  // namespace wickerlane
