// The derivative cache on real folders: keys, manifests, verification, work folders, commits and
// pruning.

#include "optimization/derivative_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.hpp"
#include "text/sha256.hpp"

namespace qm::optimization {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kConfig = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr const char* kIdentity = "command:/opt/optimizer:abc:timeout=300s:env=quillmere-v1";
constexpr const char* kMetrics =
    R"({"maxTextureDimension":1024,"hasGeneratedLods":true,"visibleTriangles":5,"textureBytes":6})";

fs::path make_entry(const test::TempFolder& folder, const std::string& name,
                    const std::string& model = "glb") {
  folder.write_file(name + "/model.glb", model);
  folder.write_file(name + "/metrics.json", kMetrics);
  return folder / name;
}

std::string file_record(const char* path, const std::string& bytes, bool sha_first = false) {
  const std::string size = std::to_string(bytes.size());
  const std::string sha = text::sha256_hex(bytes);
  if (sha_first)
    return "{\"path\":\"" + std::string(path) + "\",\"sha256\":\"" + sha + "\",\"bytes\":" + size + "}";
  return "{\"path\":\"" + std::string(path) + "\",\"bytes\":" + size + ",\"sha256\":\"" + sha + "\"}";
}

TEST(DerivativeCache, KeyCoversEveryInputWithSeparators) {
  const std::string key = compute_optimization_cache_key("a", "b", "c");
  EXPECT_EQ(key, text::sha256_hex(std::string("quillmere-optimization-cache-v2\0a\0b\0c", 37)));
  // The separators keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(compute_optimization_cache_key("ab", "", "c"), compute_optimization_cache_key("a", "b", "c"));
}

TEST(DerivativeCache, WrittenManifestIsPrettyAndVerifies) {
  test::TempFolder folder;
  const fs::path entry = make_entry(folder, "entry");
  ASSERT_TRUE(write_cache_manifest(entry, kSource, kConfig, kIdentity).has_value());
  std::ifstream in(entry / kManifestFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      text,
      std::string("{\n  \"schema\": 3,\n  \"sourceSha256\": \"") + kSource + "\",\n  \"configSha256\": \"" +
          kConfig + "\",\n  \"optimizerIdentity\": \"" + kIdentity +
          "\",\n  \"derivative\": {\n    \"path\": \"model.glb\",\n    \"bytes\": 3,\n    \"sha256\": \"" +
          text::sha256_hex("glb") +
          "\"\n  },\n  \"metrics\": {\n    \"path\": \"metrics.json\",\n    \"bytes\": " +
          std::to_string(std::string(kMetrics).size()) + ",\n    \"sha256\": \"" +
          text::sha256_hex(kMetrics) + "\"\n  }\n}");
  auto metrics = load_cached_derivative(entry, kSource, kConfig, kIdentity);
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  EXPECT_EQ(metrics->visible_triangles, 5U);
}

struct ManifestCase {
  const char* name;
  std::string manifest;
  std::string expected_error;  // empty: verifies
};

class ManifestVerification : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestVerification, VerifiesOrFailsAsExpected) {
  test::TempFolder folder;
  const fs::path entry = make_entry(folder, "entry");
  folder.write_file("entry/optimization-cache-manifest.json", GetParam().manifest);
  auto result = load_cached_derivative(entry, kSource, kConfig, kIdentity);
  if (GetParam().expected_error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.substr(0, GetParam().expected_error.size()), GetParam().expected_error);
  }
}

std::string manifest(int schema, const std::string& derivative, const std::string& extra = "") {
  return "{" + extra + "\"schema\":" + std::to_string(schema) + ",\"sourceSha256\":\"" + kSource +
         "\",\"configSha256\":\"" + kConfig + "\",\"optimizerIdentity\":\"" + kIdentity +
         "\",\"derivative\":" + derivative + ",\"metrics\":" + file_record("metrics.json", kMetrics) + "}";
}

std::string other_source(std::string text) {
  return text.replace(text.find(kSource), 64, std::string(64, '3'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestVerification,
    ::testing::Values(
        ManifestCase{"Matching", manifest(3, file_record("model.glb", "glb")), ""},
        ManifestCase{"ExtraMember", manifest(3, file_record("model.glb", "glb"), "\"note\":1,"), ""},
        ManifestCase{"ShaBeforeBytes", manifest(3, file_record("model.glb", "glb", true)), ""},
        ManifestCase{"SchemaTwo", manifest(2, file_record("model.glb", "glb")), kManifestMismatch},
        ManifestCase{"DotSlashPath", manifest(3, file_record("./model.glb", "glb")), kManifestMismatch},
        ManifestCase{"ChangedDerivative", manifest(3, file_record("model.glb", "glB")), kManifestMismatch},
        ManifestCase{"OtherSource", other_source(manifest(3, file_record("model.glb", "glb"))),
                     kManifestMismatch},
        ManifestCase{"ArrayForm", "[3]", "invalid length"},
        ManifestCase{"TrailingCharacter", manifest(3, file_record("model.glb", "glb")) + "x",
                     "trailing characters"}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

TEST(DerivativeCache, BuildingChecksConcurrencyBeforeBound) {
  test::TempFolder folder;
  for (std::size_t concurrency : {0U, 3U}) {
    auto built = create_optimization_cache(folder / "cache-a", 0, concurrency);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "optimizer concurrency must be one or two");
  }
  auto zero = create_optimization_cache(folder / "cache-b", 0, 1);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "cache bound must be positive");
  EXPECT_FALSE(fs::exists(folder / "cache-a"));
  EXPECT_FALSE(fs::exists(folder / "cache-b"));
  EXPECT_TRUE(create_optimization_cache(folder / "cache-c", 1, 2).has_value());
  EXPECT_TRUE(fs::is_directory(folder / "cache-c"));
}

TEST(DerivativeCache, KeysAreCheckedBeforeAnythingIsMade) {
  test::TempFolder folder;
  auto cache = create_optimization_cache(folder / "cache", 100, 1);
  ASSERT_TRUE(cache.has_value());
  for (const std::string& key : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    auto made = create_cache_temp_dir(**cache, key);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "invalid cache key");
    auto committed = commit_cache_entry(**cache, key, folder / "nothing");
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message, "invalid cache key");
  }
  auto upper = create_cache_temp_dir(**cache, std::string(64, 'A'));
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->filename().string().starts_with(".tmp-" + std::string(64, 'A') + "-"));
}

// The start-up sweep finds what a crash leaves by this matcher: it must know the names made.
TEST(DerivativeCache, WorkFolderNamesAreKnownToTheirMatcher) {
  test::TempFolder folder;
  auto cache = create_optimization_cache(folder / "cache", 100, 1);
  ASSERT_TRUE(cache.has_value());
  for (const std::string& key : {std::string(64, 'A'), std::string(64, '0')}) {
    auto made = create_cache_temp_dir(**cache, key);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(is_cache_work_folder_name(made->filename().native())) << *made;
  }
  EXPECT_FALSE(is_cache_work_folder_name(std::string(64, 'a'))) << "an entry is not a work folder";
}

TEST(DerivativeCache, LosingCommitKeepsTheFirstEntryAndDropsItsWorkFolder) {
  test::TempFolder folder;
  auto cache = create_optimization_cache(folder / "cache", 100, 1);
  ASSERT_TRUE(cache.has_value());
  const std::string key(64, 'b');
  auto first = create_cache_temp_dir(**cache, key);
  auto second = create_cache_temp_dir(**cache, key);
  ASSERT_TRUE(first && second);
  std::ofstream(*first / "model.glb") << "first";
  std::ofstream(*second / "model.glb") << "second, larger";
  ASSERT_TRUE(commit_cache_entry(**cache, key, *first).has_value());
  auto lost = commit_cache_entry(**cache, key, *second);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, folder / "cache" / key);
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_EQ(fs::file_size(*lost / "model.glb"), 5U);
}

// Entries of the given sizes, oldest first; the answer names the entries left after pruning.
std::vector<std::string> prune_with(std::uint64_t bound, const std::vector<std::uint64_t>& sizes,
                                    const std::string& keep = "") {
  test::TempFolder folder;
  auto cache = create_optimization_cache(folder / "cache", bound, 1);
  EXPECT_TRUE(cache.has_value());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "entry" + std::to_string(i);
    folder.write_file("cache/" + name + "/model.glb", std::string(sizes[i], 'x'));
    fs::last_write_time(folder / "cache" / name, base + std::chrono::seconds(i));
  }
  // Neither counted nor removed.
  folder.write_file("cache/.tmp-work/model.glb", std::string(1000, 'x'));
  folder.write_file("cache/loose-file", std::string(1000, 'x'));
  EXPECT_TRUE(
      prune_optimization_cache(**cache, keep.empty() ? fs::path() : folder / "cache" / keep).has_value());
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(folder / "cache"))
    left.push_back(item.path().filename().string());
  std::sort(left.begin(), left.end());
  return left;
}

TEST(DerivativeCache, PruningRemovesOldestUntilTheTotalFits) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(prune_with(30, {10, 10, 10}), (Names{".tmp-work", "entry0", "entry1", "entry2", "loose-file"}));
  EXPECT_EQ(prune_with(29, {10, 10, 10}), (Names{".tmp-work", "entry1", "entry2", "loose-file"}));
  EXPECT_EQ(prune_with(15, {10, 10, 10}), (Names{".tmp-work", "entry2", "loose-file"}));
  // The entry just committed stays even when it alone exceeds the bound.
  EXPECT_EQ(prune_with(5, {10, 10, 50}, "entry2"), (Names{".tmp-work", "entry2", "loose-file"}));
}

TEST(DerivativeCache, MeasuringCountsALinkNotWhatItPointsTo) {
  test::TempFolder folder;
  folder.write_file("big/data", std::string(100000, 'x'));
  folder.write_file("entry/model.glb", "12345");
  fs::create_directory_symlink(folder / "big", folder / "entry" / "link");
  auto size = measure_directory_size(folder / "entry");
  ASSERT_TRUE(size.has_value());
  EXPECT_LT(*size, 1000U);
  EXPECT_GE(*size, 5U);
}

}  // namespace
}  // namespace qm::optimization
