#include "delivery/wire_envelope.h"

#include "json/json_reader.h"

namespace wickerlane {
namespace {

constexpr std::array<json::Field<WireEnvelope>, 9> kFields{{
    {"protocolVersion", &WireEnvelope::ProtocolVersion},
    {"id", &WireEnvelope::ID},
    {"kind", &WireEnvelope::Kind},
    {"senderId", &WireEnvelope::SenderID},
    {"createdAtMs", &WireEnvelope::CreatedAtMs},
    {"nonceB64", &WireEnvelope::NonceB64},
    {"ciphertextB64", &WireEnvelope::CiphertextB64},
    {"mimeType", &WireEnvelope::MimeType},
    {"filename", &WireEnvelope::Filename},
}};

}  // namespace

struct EnvelopeReader::State {
  explicit State(std::size_t sizeHint)
      : slots(json::bindFields(envelope, kFields)),
        reader(slots, json::Extent::WholeText, std::numeric_limits<std::size_t>::max(), sizeHint) {}
  WireEnvelope envelope;
  std::array<json::FieldSlot, 9> slots;
  json::RecordReader reader;
  // How far the sealed text has been looked at, and what was found there.
  std::size_t checked = 0;
  bool padded = false;
  bool broken = false;
};

namespace {

bool isBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

EnvelopeReader::EnvelopeReader(std::size_t sizeHint) : state_(std::make_unique<State>(sizeHint)) {}
EnvelopeReader::EnvelopeReader(EnvelopeReader&&) noexcept = default;
EnvelopeReader& EnvelopeReader::operator=(EnvelopeReader&&) noexcept = default;
EnvelopeReader::~EnvelopeReader() = default;

void EnvelopeReader::write(std::string_view bytes) {
  State& s = *state_;
  s.reader.write(bytes);
  // Only what came since the last look. A sealed text once found broken
  // stays so, though a later "ciphertextB64" member would replace it: no
  // phone sends the member twice. One that replaces it with a shorter text
  // is looked at anew.
  const std::string& text = s.envelope.CiphertextB64;
  if (text.size() < s.checked) s.checked = 0, s.padded = false;
  for (; s.checked < text.size() && !s.broken; ++s.checked) {
    const auto c = static_cast<unsigned char>(text[s.checked]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      s.padded = true;
    } else if (s.padded || !isBase64Letter(c)) {
      s.broken = true;
    }
  }
}

bool EnvelopeReader::sealedTextBroken() const { return state_->broken; }

Result<WireEnvelope> EnvelopeReader::finish() {
  if (auto read = state_->reader.finish(); !read) return fail(read.error());
  return std::move(state_->envelope);
}

Result<WireEnvelope> readWireEnvelope(std::string_view text) {
  EnvelopeReader reader;
  reader.write(text);
  return reader.finish();
}

std::array<json::FieldSlot, 9> bindWireEnvelope(WireEnvelope& envelope) { return json::bindFields(envelope, kFields); }

}  // namespace wickerlane
