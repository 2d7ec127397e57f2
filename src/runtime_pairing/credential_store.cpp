#include "runtime_pairing/credential_store.hpp"

namespace qm::runtime_pairing {

Expected<std::optional<PairingCredential>, std::string> CredentialFileStore::load() const {
  auto stored = files_.read(kPairingCredentialTarget);
  if (!stored) return Unexpected(stored.error().display());
  if (!stored->has_value()) return std::optional<PairingCredential>{};
  auto credential = decode_pairing_credential(**stored);
  if (!credential) return Unexpected(credential.error());
  return std::optional<PairingCredential>(std::move(*credential));
}

Expected<void, std::string> CredentialFileStore::save(const PairingCredential& credential) const {
  auto blob = encode_pairing_credential(credential);
  if (!blob) return Unexpected(blob.error());
  auto written = files_.write(kPairingCredentialTarget, *blob);
  if (!written) return Unexpected(written.error().display());
  return {};
}

Expected<void, std::string> CredentialFileStore::remove() const {
  auto removed = files_.remove(kPairingCredentialTarget);
  if (!removed) return Unexpected(removed.error().display());
  return {};
}

}  // namespace qm::runtime_pairing
