/*
 * Tests how Uuid reads and writes text. parse accepts hyphenated, 32-digit, braced and
 * urn-prefixed forms in any case, and to_string writes the lowercase hyphenated form. Every other
 * text is refused with an error message that must match word for word. Further tests check
 * name-based version 5 results against fixed vectors, the version and variant bits of random
 * version 4 values, and that ordering Uuid values agrees with ordering their lowercase text.
 */
#include "text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "printable.hpp"

namespace qm::text {
namespace {

constexpr const char* kUrlNamespaceText = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Every entry spells the same value. Mixed case appears in the plain digits and after the urn
// prefix, so case is folded in every form.
const char* const kAcceptedFormCases[] = {
    "6ba7b811-9dad-11d1-80b4-00c04fd430c8",   "6BA7B811-9DAD-11D1-80B4-00C04FD430C8",
    "6ba7b8119dad11d180b400c04fd430c8",       "6BA7b8119Dad11d180b400C04FD430C8",
    "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b811-9dad-11d1-80b4-00C04FD430C8"};

TEST(UuidTest, ReadsEachFormAndWritesLowercaseHyphenated) {
  for (const auto& c : kAcceptedFormCases) {
    SCOPED_TRACE(test::printable(c));
    const auto uuid = Uuid::parse(c);
    // ASSERT returns from the whole test on failure, so the dereferences below never see an empty
    // result; the error text is printed with the failure.
    ASSERT_TRUE(uuid.has_value()) << uuid.error();
    EXPECT_EQ(uuid->to_string(), kUrlNamespaceText);
    EXPECT_EQ(*uuid, kUrlNamespace);
  }
}

struct RefusedCase {
  const char* text;
  const char* reason;
};

// Length is checked before any character. A leading space or a trailing hyphen makes 37
// characters, so those texts are refused for length and not for the stray character. Positions
// count from 1 and count bytes: the 'g' is character 36, and the two-byte é makes a 36-byte text
// whose first bad byte is character 35.
const RefusedCase kRefusedFormCases[] = {
    RefusedCase{"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
    RefusedCase{"6ba7b811-9dad-11d1-80b4-00c04fd430c",
                "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
    RefusedCase{" 6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
    RefusedCase{"6ba7b811-9dad-11d1-80b4-00c04fd430cg",
                "invalid character at character 36: expected a hexadecimal digit"},
    RefusedCase{"6ba7b8119-dad-11d1-80b4-00c04fd430c8",
                "invalid group separator at character 9: expected \"-\""},
    RefusedCase{"6ba7b811+9dad+11d1+80b4+00c04fd430c8",
                "invalid group separator at character 9: expected \"-\""},
    RefusedCase{"6ba7b811-9dad-11d1-80b4-00c04fd430c8-",
                "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
    RefusedCase{"(6ba7b811-9dad-11d1-80b4-00c04fd430c8)", "a 38-character UUID must be enclosed in braces"},
    RefusedCase{"urn:guid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                "a 45-character UUID must begin with \"urn:uuid:\""},
    RefusedCase{"{6ba7b8119dad11d180b400c04fd430c8}",
                "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
    RefusedCase{"6ba7b811-9dad-11d1-80b4-00c04fd430\xc3\xa9",
                "invalid character at character 35: expected a hexadecimal digit"}};

TEST(UuidTest, RefusesOtherTextsWithAReason) {
  for (const auto& c : kRefusedFormCases) {
    SCOPED_TRACE(test::printable(c.text));
    const auto uuid = Uuid::parse(c.text);
    // ASSERT_FALSE ends the test before uuid.error() could be read from a value that parsed.
    ASSERT_FALSE(uuid.has_value()) << c.text;
    EXPECT_EQ(uuid.error(), c.reason);
  }
}

struct NameBasedCase {
  const char* name_space;
  const char* name;
  const char* expected;
};

// The empty name still yields a fixed digest, so name_based_v5 accepts an empty name.
const NameBasedCase kNameBasedCases[] = {
    // DNS namespace example of RFC 4122 tooling.
    NameBasedCase{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org",
                  "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
    NameBasedCase{kUrlNamespaceText, "direridav-project:Experience-42",
                  "5d6f4295-c992-5657-a01f-5c8cdae79083"},
    NameBasedCase{kUrlNamespaceText, "demo.project", "40b5a6d7-7714-57ab-ab3d-e12ebb90a649"},
    NameBasedCase{kUrlNamespaceText, "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"}};

TEST(UuidTest, MatchesVersion5Vectors) {
  for (const auto& c : kNameBasedCases) {
    SCOPED_TRACE(test::printable(c.name));
    const auto name_space = Uuid::parse(c.name_space);
    ASSERT_TRUE(name_space.has_value());
    const Uuid uuid = Uuid::name_based_v5(*name_space, c.name);
    EXPECT_EQ(uuid.to_string(), c.expected);
    EXPECT_EQ(uuid.version(), 5U);
  }
}

TEST(UuidTest, RandomVersion4HasVersionAndVariantBitsAndDiffers) {
  std::unordered_set<Uuid> seen;
  // 64 draws. A repeated value would make the set insert below report false.
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = Uuid::random_v4();
    EXPECT_EQ(uuid.version(), 4U);
    // The top two bits of byte 8 must be 10, which is what masking with 0xC0 and comparing to 0x80
    // tests.
    EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
    const std::string text = uuid.to_string();
    ASSERT_EQ(text.size(), 36U);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(uuid).second) << "repeated " << text;
  }
}

TEST(UuidTest, SimpleFormIs32LowercaseDigits) {
  EXPECT_EQ(kUrlNamespace.to_simple_string(), "6ba7b8119dad11d180b400c04fd430c8");
  // A default-constructed Uuid writes as all zeros.
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

// The four texts differ at the first digit or only at the last one. Their string order must match
// the order std::set gives the parsed values, so the comparison has to weigh both ends in text
// order.
TEST(UuidTest, OrderFollowsTheLowercaseText) {
  std::set<Uuid> by_bytes;
  std::set<std::string> by_text;
  for (const char* text : {"ffffffff-0000-0000-0000-000000000000", "0fffffff-ffff-ffff-ffff-ffffffffffff",
                           "a0000000-0000-0000-0000-000000000001", "a0000000-0000-0000-0000-000000000000"}) {
    // The result is dereferenced unchecked; every text in this list is a valid hyphenated form.
    by_bytes.insert(*Uuid::parse(text));
    by_text.insert(text);
  }
  std::vector<std::string> written;
  for (const Uuid& uuid : by_bytes) written.push_back(uuid.to_string());
  EXPECT_EQ(written, std::vector<std::string>(by_text.begin(), by_text.end()));
}

}  // namespace
}  // namespace qm::text
