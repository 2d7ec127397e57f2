#include "sketchfab/models.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace qm::sketchfab {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// A full model as the provider sends it, with the licence part given.
std::string model_json(std::string_view license, std::string_view extra = "") {
  return R"({"uid":"abc123","name":"Chair","user":{"uid":"u1","displayName":"Ana","profileUrl":"https://sketchfab.com/ana"},)"
         R"("license":)" +
         std::string(license) + std::string(extra) + "}";
}

struct LicenseCase {
  const char* name;
  const char* license;
  const char* url;
  bool requires_attribution;
};

TEST(ModelReading, SettlesTheLicenceAddressAndAttribution) {
  const LicenseCase cases[] = {
      {"the provider's address wins, even empty", R"({"uid":"cc0","label":"CC0","url":""})", "", false},
      {"uid behind cc- picks its row", R"({"uid":"cc-by-sa","label":"Custom"})",
       "https://creativecommons.org/licenses/by-sa/4.0/", true},
      {"an earlier row's label wins over the uid", R"({"uid":"by-sa","label":"cc0"})",
       "https://creativecommons.org/publicdomain/zero/1.0/", false},
      {"upper-case CC0 uid does not match the id", R"({"uid":"CC0","label":"Mystery"})", nullptr, true},
      {"public domain label in any case, trimmed", R"({"uid":"CC0","label":"  Public DOMAIN "})",
       "https://creativecommons.org/publicdomain/zero/1.0/", false},
      {"a url that is a number goes to the table", R"({"uid":"by","label":"x","url":5})",
       "https://creativecommons.org/licenses/by/4.0/", true},
      {"unknown licence with an address needs attribution",
       R"({"uid":"std","label":"Standard","url":"https://l"})", "https://l", true},
      {"label form of NC-ND", R"({"uid":"zzz","label":"CC Attribution-NonCommercial-NoDerivatives"})",
       "https://creativecommons.org/licenses/by-nc-nd/4.0/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = parse_sketchfab_model(parse(model_json(c.license)));
    if (c.url == nullptr) {
      ASSERT_FALSE(model.has_value());
      EXPECT_EQ(model.error().message, "provider response lacks license url");
      continue;
    }
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->license.url, c.url);
    EXPECT_EQ(model->license.requires_attribution, c.requires_attribution);
  }
}

TEST(ModelReading, WritesTheSummaryWithEveryKey) {
  const auto model = parse_sketchfab_model(parse(model_json(
      R"({"uid":"cc-by","label":"CC Attribution"})",
      R"(,"thumbnails":{"images":[{"url":"https://media.sketchfab.com/t.jpg"},{"url":"x"}]},)"
      R"("viewerUrl":"https://sketchfab.com/models/abc123","isDownloadable":true,"faceCount":12,"vertexCount":0)")));
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(
      model->to_json(),
      R"({"uid":"abc123","name":"Chair","viewerUrl":"https://sketchfab.com/models/abc123",)"
      R"("thumbnailUrl":"https://media.sketchfab.com/t.jpg","previewImageUrl":"https://media.sketchfab.com/t.jpg",)"
      R"("downloadable":true,"faceCount":12,"vertexCount":0,)"
      R"("license":{"uid":"cc-by","label":"CC Attribution","url":"https://creativecommons.org/licenses/by/4.0/",)"
      R"("requiresAttribution":true},"author":{"uid":"u1","displayName":"Ana","profileUrl":"https://sketchfab.com/ana"},)"
      "\"attribution\":\"Chair by Ana \xe2\x80\x94 CC Attribution\"}");
}

TEST(ModelReading, FillsDefaultsForWhatTheProviderLeftOut) {
  const auto model = parse_sketchfab_model(parse(
      R"({"uid":"abc123","name":"Chair","user":{"uid":"u1","displayName":"Ana","profileUrl":7},)"
      R"("license":{"uid":"by","label":"CC BY"},"isDownloadable":"yes","faceCount":-1,"vertexCount":12.5,)"
      R"("thumbnails":{"images":[]}})"));
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->viewer_url, "https://sketchfab.com/3d-models/abc123");
  EXPECT_EQ(model->author.profile_url, "");
  EXPECT_FALSE(model->thumbnail_url.has_value());
  EXPECT_FALSE(model->preview_image_url.has_value());
  EXPECT_FALSE(model->downloadable);
  EXPECT_FALSE(model->face_count.has_value());
  EXPECT_FALSE(model->vertex_count.has_value());
  const std::string json = model->to_json();
  EXPECT_NE(json.find(R"("thumbnailUrl":null,"previewImageUrl":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("faceCount":null,"vertexCount":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("profileUrl":"")"), std::string::npos) << json;
}

TEST(ModelReading, CountsOnlyPlainNonNegativeIntegers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12", 12u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"1e3", std::nullopt},
      {"12.0", std::nullopt},
      {"-1", std::nullopt},
      {"\"12\"", std::nullopt}};
  for (const auto& [count, expected] : cases) {
    const auto model = parse_sketchfab_model(
        parse(model_json(R"({"uid":"by","label":"x"})", std::string(",\"faceCount\":") + count)));
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->face_count, expected) << count;
  }
}

TEST(ModelReading, RefusesInTheOrderOfItsChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "provider response lacks uid"},
      {R"({"uid":5,"name":"n"})", "provider response lacks uid"},
      {R"({"uid":"u"})", "provider response lacks name"},
      {R"({"uid":"u","name":"n","license":{}})", "provider model lacks author"},
      {R"({"uid":"u","name":"n","user":{}})", "provider model lacks license"},
      {R"({"uid":"u","name":"n","user":{},"license":null})", "provider response lacks uid"},
      {R"({"uid":"u","name":"n","user":{},"license":{"uid":"by"}})", "provider response lacks label"},
      {R"({"uid":"u","name":"n","user":{},"license":{"uid":"by","label":"l"}})",
       "provider response lacks uid"},
      {R"({"uid":"u","name":"n","user":{"uid":"a"},"license":{"uid":"by","label":"l"}})",
       "provider response lacks displayName"},
  };
  for (const auto& [text, error] : cases) {
    const auto model = parse_sketchfab_model(parse(text));
    ASSERT_FALSE(model.has_value()) << text;
    EXPECT_EQ(model.error().message, error) << text;
  }
}

std::string search_body(std::string_view results, std::string_view tail) {
  return R"({"results":[)" + std::string(results) + "]" + std::string(tail) + "}";
}

const std::string kModel = model_json(R"({"uid":"by","label":"CC BY"})");

TEST(SearchReading, TakesTheNextCursor) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(,"next":"https://api.sketchfab.com/v3/search?type=models&cursor=abc%3D%3D&cursor=2")", "abc=="},
      {R"(,"next":"https://api.sketchfab.com/v3/search?cursor=")", ""},
      {R"(,"next":" https://api.sketchfab.com/v3/search?page=2 ")",
       "https://api.sketchfab.com/v3/search?page=2"},
      {R"(,"next":"  plain-cursor ")", "plain-cursor"},
      {R"(,"next":null,"cursors":{"next":"c2"})", "c2"},
      {R"(,"next":"  ","cursors":{"next":"c3"})", "c3"},
      {R"(,"cursors":{"next":null})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [tail, cursor] : cases) {
    const auto page = parse_sketchfab_search_response(search_body(kModel, tail));
    ASSERT_TRUE(page.has_value()) << tail << ": " << page.error().message;
    EXPECT_EQ(page->next_cursor, cursor) << tail;
    EXPECT_EQ(page->results.size(), 1u);
  }
}

TEST(SearchReading, FailsWholeOrNotAtAll) {
  const std::pair<std::string, const char*> cases[] = {
      {search_body(kModel + "," + R"({"uid":"x","name":"n","user":{}})", ""), "provider model lacks license"},
      {"{\"results\":[]} x", "invalid provider search response"},
      {"", "invalid provider search response"},
      {R"({"results":{}})", "provider search response lacks results"},
      {"[]", "provider search response lacks results"},
  };
  for (const auto& [body, error] : cases) {
    const auto page = parse_sketchfab_search_response(body);
    ASSERT_FALSE(page.has_value()) << body;
    EXPECT_EQ(page.error().message, error) << body;
  }
  const auto empty = parse_sketchfab_search_response("{\"results\":[]}\n ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->to_json(), R"({"results":[],"nextCursor":null})");
}

TEST(DownloadInformation, PicksTheFirstStringAddressInFormatOrder) {
  const std::pair<const char*, const char*> found[] = {
      {R"({"source":{"url":"s"},"glb":{"url":"b"},"gltf":{"url":"g"}})", "g"},
      {R"({"gltf":{"url":7},"glb":{"url":"b"}})", "b"},
      {R"({"gltf":"x","source":{"url":"s"}})", "s"},
  };
  for (const auto& [body, url] : found) EXPECT_EQ(select_download_archive_url(body).value(), url) << body;
  EXPECT_EQ(select_download_archive_url(R"({"usdz":{"url":"u"}})").error().message,
            "provider model has no supported downloadable archive");
  EXPECT_EQ(select_download_archive_url("{").error().message, "invalid provider download response");
}

TEST(ProviderRequests, ModelRequestChecksTheUid) {
  const auto metadata = build_sketchfab_model_request("abc_-9", SecretText(), "");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->target.href(), "https://api.sketchfab.com/v3/models/abc_-9");
  EXPECT_EQ(metadata->auth_origin.href(), "https://api.sketchfab.com/v3/");
  EXPECT_EQ(build_sketchfab_model_request("abcd", SecretText(), "/download")->target.href(),
            "https://api.sketchfab.com/v3/models/abcd/download");
  EXPECT_TRUE(build_sketchfab_model_request(std::string(200, 'a'), SecretText(), "").has_value());
  for (const char* bad : {"abc", "ab/cd", "ab.cd", "..", "abc\xc3\xa9", "ab cd", ""}) {
    const auto request = build_sketchfab_model_request(bad, SecretText(), "");
    ASSERT_FALSE(request.has_value()) << bad;
    EXPECT_EQ(request.error().message, "invalid model identity");
  }
}

TEST(ProviderRequests, SearchSendsOnlyWhatWasGivenInOrder) {
  SketchfabSearchQuery only_q;
  only_q.q = "  red chair ";
  EXPECT_EQ(build_sketchfab_search_request(only_q, SecretText())->target.href(),
            "https://api.sketchfab.com/v3/search?type=models&q=red+chair");

  SketchfabSearchQuery all;
  all.q = "caf\xc3\xa9 & *.-_~";
  all.downloadable = true;
  all.animated = false;
  all.staffpicked = true;
  all.min_face_count = 0;
  all.max_face_count = 5000;
  all.license = "by";
  all.sort_by = "-likeCount";
  all.cursor = " c/1 ";
  EXPECT_EQ(
      build_sketchfab_search_request(all, SecretText())->target.href(),
      "https://api.sketchfab.com/v3/"
      "search?type=models&q=caf%C3%A9+%26+*.-_%7E&downloadable=true&animated=false"
      "&staffpicked=true&min_face_count=0&max_face_count=5000&license=by&sort_by=-likeCount&cursor=+c%2F1+");
}

}  // namespace
}  // namespace qm::sketchfab
