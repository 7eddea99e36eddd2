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

Result<WireEnvelope> readWireEnvelope(std::string_view text) { return json::readRecord(text, kFields); }

Result<WireEnvelope> readWireEnvelopeInPlace(std::string&& text) {
  return json::readRecordInPlace(std::move(text), kFields);
}

std::array<json::FieldSlot, 9> bindWireEnvelope(WireEnvelope& envelope) { return json::bindFields(envelope, kFields); }

}  // namespace wickerlane
