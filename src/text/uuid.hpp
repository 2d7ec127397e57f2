#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::text {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Version 4 from the operating system's random source.
  static Uuid random_v4();
  // Version 5: SHA-1 over the namespace's 16 bytes followed by the name's bytes.
  static Uuid name_based_v5(const Uuid& name_space, std::string_view name);

  // Accepts 8-4-4-4-12 hyphenated, 32 plain hexadecimal digits, the hyphenated form in braces,
  // or the hyphenated form after "urn:uuid:"; hexadecimal digits in either case.
  static qm::Expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;         // lowercase hyphenated, 36 characters
  std::string to_simple_string() const;  // 32 lowercase hexadecimal digits
  const Bytes& bytes() const { return bytes_; }
  unsigned version() const { return bytes_[6] >> 4; }

  // Byte order, which is also the order of the lowercase texts.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// The URL namespace of RFC 4122, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kUrlNamespace{Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                                0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace qm::text

template <>
struct std::hash<qm::text::Uuid> {
  std::size_t operator()(const qm::text::Uuid& uuid) const noexcept;
};
