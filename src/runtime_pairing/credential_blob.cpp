// The pairing credential blob, apart from the store so that the fuzz build links it alone.
#include <limits>

#include "runtime_pairing/credential_store.hpp"
#include "text/unicode.hpp"

namespace qm::runtime_pairing {
namespace {

constexpr std::uint64_t kMaxFieldBytes = std::numeric_limits<std::uint32_t>::max();

void append_field(std::string& blob, std::string_view field) {
  const auto length = static_cast<std::uint32_t>(field.size());
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>((length >> shift) & 0xFF));
  blob.append(field);
}

}  // namespace

Expected<std::string, std::string> encode_pairing_credential(const PairingCredential& credential) {
  return encode_credential_blob(
      {credential.runtime_url, credential.label, credential.controller_id, credential.trust_token});
}

Expected<std::string, std::string> encode_credential_blob(const std::array<std::string_view, 4>& fields) {
  std::string blob;
  for (std::string_view field : fields) {
    if (static_cast<std::uint64_t>(field.size()) > kMaxFieldBytes) {
      return Unexpected(std::string(kCredentialFieldTooLong));
    }
  }
  for (std::string_view field : fields) append_field(blob, field);
  return blob;
}

Expected<std::string, std::string> decode_credential_field(std::string_view blob, std::size_t& cursor) {
  if (blob.size() - cursor < 4) return Unexpected(std::string(kCredentialTruncated));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[cursor + i])) << (8 * i);
  }
  cursor += 4;
  if (blob.size() - cursor < length) return Unexpected(std::string(kCredentialTruncated));
  const std::string_view field = blob.substr(cursor, length);
  if (!text::is_valid_utf8(field)) return Unexpected(std::string(kCredentialNotUtf8));
  cursor += length;
  return std::string(field);
}

Expected<PairingCredential, std::string> decode_pairing_credential(std::string_view blob) {
  std::size_t cursor = 0;
  std::string* targets[4];
  PairingCredential credential;
  targets[0] = &credential.runtime_url;
  targets[1] = &credential.label;
  targets[2] = &credential.controller_id;
  targets[3] = &credential.trust_token;
  for (std::string* target : targets) {
    auto field = decode_credential_field(blob, cursor);
    if (!field) return Unexpected(field.error());
    *target = std::move(*field);
  }
  return credential;
}

}  // namespace qm::runtime_pairing
