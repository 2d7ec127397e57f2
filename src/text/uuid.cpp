#include "text/uuid.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "text/percent_decoding.hpp"

namespace qm::text {

namespace {

// The reason a text is refused, in the words the callers pass on.
using Refusal = qm::Unexpected<std::string>;

constexpr char kHexDigits[] = "0123456789abcdef";

// Reads 32 hex digits, skipping hyphens at the 8-4-4-4-12 positions when `hyphenated`.
qm::Expected<Uuid, std::string> read_digits(std::string_view digits, bool hyphenated) {
  Uuid::Bytes bytes{};
  std::size_t position = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (digits[position] != '-') {
        return Refusal{"invalid group separator at character " + std::to_string(position + 1) +
                       ": expected \"-\""};
      }
      ++position;
    }
    const int high = hex_digit_value(digits[position]);
    const int low = hex_digit_value(digits[position + 1]);
    if (high < 0 || low < 0) {
      const std::size_t bad = high < 0 ? position : position + 1;
      return Refusal{"invalid character at character " + std::to_string(bad + 1) +
                     ": expected a hexadecimal digit"};
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    position += 2;
  }
  return Uuid{bytes};
}

void fill_from_os_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

Uuid Uuid::random_v4() {
  Bytes bytes{};
  fill_from_os_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid{bytes};
}

Uuid Uuid::name_based_v5(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, name_space.bytes_.data(), name_space.bytes_.size()) == 1 &&
                    EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest, &digest_size) == 1;
  EVP_MD_CTX_free(context);
  if (!done) throw std::runtime_error("SHA-1 digest failed");
  Bytes bytes{};
  std::memcpy(bytes.data(), digest, bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid{bytes};
}

qm::Expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return Refusal{"a 38-character UUID must be enclosed in braces"};
      }
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) {
        return Refusal{"a 45-character UUID must begin with \"urn:uuid:\""};
      }
      return read_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return Refusal{"invalid length: expected 32, 36, 38 or 45 characters, found " +
                     std::to_string(text.size())};
  }
}

std::string Uuid::to_simple_string() const {
  std::string text;
  text.reserve(32);
  for (const std::uint8_t byte : bytes_) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

std::string Uuid::to_string() const {
  std::string text = to_simple_string();
  for (const std::size_t position : {20U, 16U, 12U, 8U}) text.insert(position, 1, '-');
  return text;
}

}  // namespace qm::text

std::size_t std::hash<qm::text::Uuid>::operator()(const qm::text::Uuid& uuid) const noexcept {
  // The bytes are random or a digest, so folding them is an even spread.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
