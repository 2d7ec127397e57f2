// Reads arbitrary bytes as a stored pairing credential. Whatever decodes must encode to the
// decoded prefix of the input (trailing bytes are ignored), and what fails must fail with one of
// the two fixed texts: start-up treats any failure as no credential and must never crash on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime_pairing/credential_store.hpp"

namespace rp = qm::runtime_pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = rp::decode_pairing_credential(bytes);
  if (!decoded) {
    if (decoded.error() != rp::kCredentialTruncated && decoded.error() != rp::kCredentialNotUtf8)
      std::abort();
    return 0;
  }
  const auto encoded = rp::encode_pairing_credential(*decoded);
  if (!encoded || bytes.substr(0, encoded->size()) != *encoded) std::abort();
  return 0;
}
