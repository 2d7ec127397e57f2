#include "sketchfab/import_job.hpp"

#include <gtest/gtest.h>

namespace qm::sketchfab {
namespace {

TEST(ImportJobTest, QueuedRecordWritesEveryKeyWithNulls) {
  const auto json = new_import_job("0f8fad5b-d9cb-469f-a165-70867728950e", "").to_json();
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(*json,
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","sourceUid":"","state":"queued","progress":0.0,)"
            R"("outputPath":null,"sourceSha256":null,"error":null})");
}

TEST(ImportJobTest, ProgressIsTheShortestTextOfTheFloat) {
  const std::pair<float, const char*> cases[] = {
      {0.0F, "0.0"}, {0.15F, "0.15"}, {0.6F, "0.6"}, {0.8F, "0.8"}, {1.0F, "1.0"}};
  for (const auto& [progress, text] : cases) {
    ImportJob job = new_import_job("id", "uid");
    job.progress = progress;
    const auto json = job.to_json();
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find(std::string("\"progress\":") + text + ","), std::string::npos) << *json;
  }
}

TEST(ImportJobTest, CompletedAndFailedRecordsWriteTheirValues) {
  ImportJob done = new_import_job("id", "abcd");
  done.state = ImportJobState::Completed;
  done.progress = 1.0F;
  done.output_path = "/data/imports/ab12";
  done.source_sha256 = "ab12";
  EXPECT_EQ(done.to_json().value(),
            R"({"id":"id","sourceUid":"abcd","state":"completed","progress":1.0,)"
            R"("outputPath":"/data/imports/ab12","sourceSha256":"ab12","error":null})");

  ImportJob failed = new_import_job("id", "abcd");
  failed.state = ImportJobState::Failed;
  failed.error = "provider said \"no\"";
  EXPECT_EQ(failed.to_json().value(),
            R"({"id":"id","sourceUid":"abcd","state":"failed","progress":0.0,)"
            R"("outputPath":null,"sourceSha256":null,"error":"provider said \"no\""})");
}

TEST(ImportJobTest, OutputPathThatIsNotUtf8CannotBeWritten) {
  ImportJob job = new_import_job("id", "abcd");
  job.output_path = std::filesystem::path("/data/imports/\xff");
  const auto json = job.to_json();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
}

TEST(ImportJobTest, StatesAreWrittenByName) {
  const std::pair<ImportJobState, const char*> cases[] = {
      {ImportJobState::Queued, "queued"},           {ImportJobState::Authorizing, "authorizing"},
      {ImportJobState::Downloading, "downloading"}, {ImportJobState::Validating, "validating"},
      {ImportJobState::Writing, "writing"},         {ImportJobState::Completed, "completed"},
      {ImportJobState::Cancelled, "cancelled"},     {ImportJobState::Failed, "failed"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(import_job_state_name(state), name);
}

}  // namespace
}  // namespace qm::sketchfab
