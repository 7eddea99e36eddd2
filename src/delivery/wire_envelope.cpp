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
};

EnvelopeReader::EnvelopeReader(std::size_t sizeHint) : state_(std::make_unique<State>(sizeHint)) {}
EnvelopeReader::EnvelopeReader(EnvelopeReader&&) noexcept = default;
EnvelopeReader& EnvelopeReader::operator=(EnvelopeReader&&) noexcept = default;
EnvelopeReader::~EnvelopeReader() = default;

void EnvelopeReader::write(std::string_view bytes) { state_->reader.write(bytes); }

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
