#include "sketchfab/job_table.hpp"

#include <gtest/gtest.h>

#include "sketchfab/import_job.hpp"
#include "support/run_coroutine.hpp"

namespace qm::sketchfab {
namespace {

namespace asio = boost::asio;

void mark_cancelled(ImportJob& job) {
  if (job.state != ImportJobState::Completed && job.state != ImportJobState::Failed &&
      job.state != ImportJobState::Cancelled) {
    job.state = ImportJobState::Cancelled;
  }
}

TEST(JobTableTest, CancelSetsTheFlagAndMarksARunningJob) {
  JobTable<ImportJob> table;
  test::run_coroutine([&]() -> asio::awaitable<int> {
    const CancelFlag flag = co_await table.start("job-1", new_import_job("job-1", "abcd"));
    EXPECT_FALSE(flag->load());
    const auto cancelled = co_await table.cancel("job-1", mark_cancelled);
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(cancelled.has_value() && cancelled->state == ImportJobState::Cancelled);
    const auto stored = co_await table.find("job-1");
    EXPECT_TRUE(stored.has_value() && stored->state == ImportJobState::Cancelled);
    co_return 0;
  }());
}

TEST(JobTableTest, FinishStoresTheFinalRecordAndDropsTheFlag) {
  JobTable<ImportJob> table;
  test::run_coroutine([&]() -> asio::awaitable<int> {
    const CancelFlag flag = co_await table.start("job-1", new_import_job("job-1", "abcd"));
    ImportJob done = new_import_job("job-1", "abcd");
    done.state = ImportJobState::Completed;
    co_await table.finish("job-1", done);
    EXPECT_FALSE(co_await table.has_cancel_flag("job-1"));
    // A late cancel neither changes a final record nor reaches the ended task's flag.
    const auto after = co_await table.cancel("job-1", mark_cancelled);
    EXPECT_TRUE(after.has_value() && after->state == ImportJobState::Completed);
    EXPECT_FALSE(flag->load());
    co_return 0;
  }());
}

TEST(JobTableTest, IdentifiersMatchOnlyByExactText) {
  JobTable<ImportJob> table;
  test::run_coroutine([&]() -> asio::awaitable<int> {
    co_await table.start("0f8fad5b-d9cb-469f-a165-70867728950e", new_import_job("x", "abcd"));
    EXPECT_FALSE((co_await table.find("0F8FAD5B-D9CB-469F-A165-70867728950E")).has_value());
    EXPECT_FALSE((co_await table.find(" 0f8fad5b-d9cb-469f-a165-70867728950e")).has_value());
    EXPECT_FALSE((co_await table.cancel("unknown", mark_cancelled)).has_value());
    EXPECT_TRUE((co_await table.find("0f8fad5b-d9cb-469f-a165-70867728950e")).has_value());
    co_return 0;
  }());
}

}  // namespace
}  // namespace qm::sketchfab
