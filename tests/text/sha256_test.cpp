/*
 * Checks the streaming SHA-256 digest against fixed vectors. Each input is hashed three ways:
 * whole through sha256_hex, one byte per update, and in two uneven updates. All three must give
 * the same lowercase hex. Further tests check that finish_hex leaves the object ready to digest
 * the empty input, and that to_hex_lower writes two lowercase digits per byte.
 */
#include "text/sha256.hpp"

#include <gtest/gtest.h>

#include "printable.hpp"

namespace qm::text {
namespace {

struct DigestCase {
  std::string input;
  const char* hex;
};

// The million-byte input spans many blocks. The last input begins with an embedded NUL, so it
// hashes right only if lengths come from the string rather than from a terminator.
const DigestCase kSha256VectorCases[] = {
    DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    DigestCase{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    DigestCase{std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"}};

TEST(Sha256Test, MatchesKnownDigestWhateverTheChunking) {
  for (const auto& c : kSha256VectorCases) {
    // Only the first 16 hex digits label a failing case, which is enough to tell the vectors
    // apart.
    SCOPED_TRACE(test::printable(std::string_view(c.hex).substr(0, 16)));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    // Fed one byte at a time, and in two uneven parts, the digest is the same.
    Sha256 bytewise;
    for (const char byte : c.input) bytewise.update(std::string_view(&byte, 1));
    EXPECT_EQ(bytewise.finish_hex(), c.hex);
    Sha256 split;
    // The first part holds a third of the input, rounded down: "abc" splits into "a" and "bc", and
    // the empty input into two empty parts.
    split.update(std::string_view(c.input).substr(0, c.input.size() / 3));
    split.update(std::string_view(c.input).substr(c.input.size() / 3));
    EXPECT_EQ(split.finish_hex(), c.hex);
  }
}

TEST(Sha256Test, FinishStartsAFreshDigest) {
  Sha256 digest;
  digest.update("abc");
  EXPECT_EQ(digest.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(digest.finish_hex(), sha256_hex(""));
}

TEST(Sha256Test, HexIsLowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(to_hex_lower({}), "");
}

}  // namespace
}  // namespace qm::text
