#include "text/sha256.hpp"

// The direct digest functions, not EVP: an EVP digest first loads the OpenSSL configuration and its
// default provider, which costs the start (digests are taken before listening) milliseconds and
// megabytes of resident pages for the same hash.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

namespace qm::text {

struct Sha256::Context {
  SHA256_CTX digest{};

  Context() { start(); }

  void start() {
    if (SHA256_Init(&digest) != 1) throw std::runtime_error("SHA-256 digest could not be started");
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (SHA256_Update(&context_->digest, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 digest update failed");
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256::Digest Sha256::finish() {
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
  Digest digest{};
  if (SHA256_Final(digest.data(), &context_->digest) != 1) {
    throw std::runtime_error("SHA-256 digest could not be finished");
  }
  context_->start();
  return digest;
}

std::string Sha256::finish_hex() { return to_hex_lower(finish()); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace qm::text
