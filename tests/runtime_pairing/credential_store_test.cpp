#include "runtime_pairing/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>

#include "support/temp_folder.hpp"

namespace qm::runtime_pairing {
namespace {

using namespace std::string_literals;

std::string le32(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

TEST(CredentialBlob, FieldsAreLengthPrefixedInFixedOrder) {
  const PairingCredential credential{"http://10.0.0.2:8080", "Stüdio", "c1", "t"};
  const auto blob = encode_pairing_credential(credential);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, le32(20) + "http://10.0.0.2:8080" + le32(7) + "Stüdio" + le32(2) + "c1" + le32(1) + "t");
  const auto decoded = decode_pairing_credential(*blob);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, credential);
}

struct BlobCase {
  std::string name;
  std::string blob;
  std::optional<PairingCredential> credential;  // none: fails with `error`
  std::string error;
};

void PrintTo(const BlobCase& c, std::ostream* os) { *os << c.name; }

class CredentialBlobDecodeTest : public ::testing::TestWithParam<BlobCase> {};

TEST_P(CredentialBlobDecodeTest, DecodesOrNamesWhatIsWrong) {
  const auto decoded = decode_pairing_credential(GetParam().blob);
  if (GetParam().credential) {
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *GetParam().credential);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, CredentialBlobDecodeTest,
    ::testing::Values(BlobCase{"FourEmptyFields", std::string(16, '\0'), PairingCredential{}, ""},
                      BlobCase{"ExtraBytesIgnored",
                               le32(1) + "u" + le32(1) + "l" + le32(1) + "c" + le32(1) + "t" + "trailing",
                               PairingCredential{"u", "l", "c", "t"}, ""},
                      BlobCase{"FifteenBytes", std::string(15, '\0'), std::nullopt,
                               std::string(kCredentialTruncated)},
                      BlobCase{"Empty", "", std::nullopt, std::string(kCredentialTruncated)},
                      BlobCase{"SecondLengthPastTheEnd", le32(1) + "u" + le32(9) + "short", std::nullopt,
                               std::string(kCredentialTruncated)},
                      BlobCase{"HugeLength", le32(1) + "u" + le32(0xFFFFFFFF) + "x", std::nullopt,
                               std::string(kCredentialTruncated)},
                      BlobCase{"LabelNotUtf8", le32(1) + "u" + le32(2) + "\xc3\x28" + le32(0) + le32(0),
                               std::nullopt, std::string(kCredentialNotUtf8)}),
    [](const auto& info) { return info.param.name; });

// A length that does not fit the 32-bit count is refused, never written wrapped (which would
// store a credential that reads back as different fields).
TEST(CredentialBlob, FieldOfFourGibibytesIsRefused) {
  constexpr std::size_t kFourGib = std::size_t{1} << 32;
  void* mapped = ::mmap(nullptr, kFourGib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space here";
  const std::string_view huge(static_cast<const char*>(mapped), kFourGib);
  const auto blob = encode_credential_blob({"u", "l", "c", huge});
  ::munmap(mapped, kFourGib);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), kCredentialFieldTooLong);
}

std::optional<PairingCredential> loaded_value(const PairingCredentialStore& store) {
  auto loaded = store.load();
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? *loaded : std::nullopt;
}

TEST(CredentialFileStore, SavesLoadsAndDeletesTheOneEntry) {
  test::TempFolder temp;
  const CredentialFileStore store(platform::CredentialFiles(temp / "credentials"));
  EXPECT_EQ(loaded_value(store), std::nullopt);
  const PairingCredential credential{"https://quest.example.com", "desk", "c", "t"};
  ASSERT_TRUE(store.save(credential));
  EXPECT_EQ(loaded_value(store), credential);
  std::ifstream file(temp / "credentials" / "HalvexXR%2FQuillmere%2FQuestRuntimePairing", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, *encode_pairing_credential(credential)) << "the file holds exactly the blob";
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove()) << "deleting twice succeeds";
  EXPECT_EQ(loaded_value(store), std::nullopt);
}

TEST(CredentialFileStore, UnreadableOrDamagedEntryIsAnErrorText) {
  test::TempFolder temp;
  const CredentialFileStore store(platform::CredentialFiles(temp / "credentials"));
  temp.write_file("credentials/HalvexXR%2FQuillmere%2FQuestRuntimePairing", std::string(15, '\0'));
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kCredentialTruncated);

  std::filesystem::remove(temp / "credentials/HalvexXR%2FQuillmere%2FQuestRuntimePairing");
  std::filesystem::create_directory(temp / "credentials/HalvexXR%2FQuillmere%2FQuestRuntimePairing");
  loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "failed to read credential file: Is a directory (os error 21)");
  const auto saved = store.save(PairingCredential{"u", "l", "c", "t"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("failed to write credential file: ")) << saved.error();
}

}  // namespace
}  // namespace qm::runtime_pairing
