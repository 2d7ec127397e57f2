#pragma once
// The stored pairing credential: four length-prefixed UTF-8 texts in one credential file, so a
// pairing outlives a restart of the service.
//
//   auto loaded = store->load();   // the credential, none, or an error text; blocking

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "platform/credential_files.hpp"
#include "runtime_pairing/pairing_state.hpp"

namespace qm::runtime_pairing {

inline constexpr std::string_view kPairingCredentialTarget = "HalvexXR/Quillmere/QuestRuntimePairing";

inline constexpr std::string_view kCredentialTruncated = "stored runtime pairing credential is truncated";
inline constexpr std::string_view kCredentialNotUtf8 = "stored runtime pairing credential is not valid UTF-8";
inline constexpr std::string_view kCredentialFieldTooLong =
    "runtime pairing credential field is too long to store";

// The blob: runtimeUrl, label, controllerId, trustToken, each a 32-bit little-endian byte count
// followed by that many bytes. A field of 4 GiB or more cannot be counted in 32 bits and is refused
// rather than stored with a wrapped length.
Expected<std::string, std::string> encode_pairing_credential(const PairingCredential& credential);
// The same over the four fields in blob order.
Expected<std::string, std::string> encode_credential_blob(const std::array<std::string_view, 4>& fields);
// Bytes after the fourth field are ignored.
Expected<PairingCredential, std::string> decode_pairing_credential(std::string_view blob);
// The next field at `cursor`, which moves past it.
Expected<std::string, std::string> decode_credential_field(std::string_view blob, std::size_t& cursor);

// Load, save and delete of the one stored pairing credential. Every call is blocking: run it on
// the blocking pool. Failures are the texts shown to the operator.
class PairingCredentialStore {
 public:
  virtual ~PairingCredentialStore() = default;
  virtual Expected<std::optional<PairingCredential>, std::string> load() const = 0;
  virtual Expected<void, std::string> save(const PairingCredential& credential) const = 0;
  // Deleting what is not there succeeds.
  virtual Expected<void, std::string> remove() const = 0;
};

// The store in the machine's credential files (<data folder>/credentials).
class CredentialFileStore final : public PairingCredentialStore {
 public:
  explicit CredentialFileStore(platform::CredentialFiles files) : files_(std::move(files)) {}
  Expected<std::optional<PairingCredential>, std::string> load() const override;
  Expected<void, std::string> save(const PairingCredential& credential) const override;
  Expected<void, std::string> remove() const override;

 private:
  platform::CredentialFiles files_;
};

}  // namespace qm::runtime_pairing
