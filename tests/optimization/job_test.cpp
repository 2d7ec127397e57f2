// Optimization jobs through their endpoints, on a running I/O context with a blocking pool and a
// task group, against fake optimizers (shell scripts written here) and real cache folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "optimization/job_routes.hpp"
#include "optimization/runner.hpp"
#include "support/child_subreaper.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"
#include "text/sha256.hpp"

namespace qm::optimization {
namespace {

// The service is its descendants' reaper from start-up on; these tests stand in for it.
const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new test::ChildSubreaper);

namespace fs = std::filesystem;

const net::PeerAddress kLoopback = net::PeerAddress::v4({127, 0, 0, 1}, 50000);
const net::PeerAddress kNeighbour = net::PeerAddress::v4({192, 168, 1, 20}, 50000);

constexpr const char* kSourceBytes = "imported archive bytes";
constexpr const char* kWithinBudget =
    R"({"maxTextureDimension":2048,"hasGeneratedLods":true,"visibleTriangles":1000000,"textureBytes":536870912})";
constexpr const char* kOverBudget =
    R"({"maxTextureDimension":4096,"hasGeneratedLods":false,"visibleTriangles":1000001,"textureBytes":536870913})";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json::Value parse(const std::string& body) {
  auto value = json::parse(body);
  EXPECT_TRUE(value.has_value()) << body;
  return value ? *value : json::Value();
}

std::string text_of(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string("<not a text>");
}

// Gone and reaped: what a run leaves comes to this process, which must not keep even a zombie.
bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

std::string optimizer_script(const fs::path& pids, const std::string& metrics,
                             const std::string& extra = "") {
  return "#!/bin/sh\necho $$ >> '" + pids.string() + "'\n" + extra +
         "\nprintf 'derivative' > \"$4/model.glb\"\nprintf '%s' '" + metrics + "' > \"$8\"\n";
}

// Keeps every thread of a blocking pool busy until released (at the latest when it goes).
class PoolHold {
 public:
  PoolHold(boost::asio::io_context& io, async::BlockingPool& pool, int threads) : threads_(threads) {
    for (int i = 0; i < threads; ++i) {
      // The work holds its own handles: it may still be waking up when this goes.
      boost::asio::co_spawn(io, pool.run([held = held_, released = released_] {
        ++*held;
        released.wait();
      }),
                            boost::asio::detached);
    }
  }
  ~PoolHold() { release(); }
  bool holding() const {
    return test::wait_for([this] { return held_->load() == threads_; });
  }
  void release() {
    if (!std::exchange(done_, true)) release_.set_value();
  }

 private:
  int threads_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

class OptimizationJobs : public ::testing::Test {
 protected:
  OptimizationJobs() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    digest_ = text::sha256_hex(kSourceBytes);
    data_.write_file("imports/" + digest_ + "/source.archive", kSourceBytes);
  }

  ~OptimizationJobs() override {
    auto stopped =
        boost::asio::co_spawn(io_, tasks_->stop(std::chrono::seconds(30)), boost::asio::use_future);
    EXPECT_TRUE(stopped.get());
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }

  // The optimizer is a script in data/bin; `configured` is how the state names it.
  void make_state(const std::string& script, std::string configured = "", std::uint64_t bound = kCacheBound) {
    const fs::path program = data_.write_file("bin/fake-optimizer", script);
    fs::permissions(program, fs::perms::owner_all);
    if (configured.empty()) configured = program.string();
    auto state = init_optimization_state(data_ / "imports", data_ / "cache", configured,
                                         {.path_variable = "relative:" + (data_ / "bin").string(),
                                          .runtime = {tasks_, pool_},
                                          .cache_bound = bound});
    ASSERT_TRUE(state.has_value());
    state_ = std::move(state).value();
    router_ = net::Router();
    add_optimization_routes(router_, state_);
  }

  net::Response call(net::Method method, std::string path, std::string body = "",
                     net::PeerAddress peer = kLoopback) {
    auto req = std::make_shared<net::Request>();
    req->method = method;
    req->target = path;
    req->path = path;
    req->peer = peer;
    req->body = std::move(body);
    req->headers.add("content-type", "application/json");
    return boost::asio::co_spawn(
               io_,
               [this, req]() -> boost::asio::awaitable<net::Response> {
                 co_return co_await router_.handle(*req);
               },
               boost::asio::use_future)
        .get();
  }

  net::Response start(const std::string& digest, const std::string& profile = "quest3-balanced") {
    return call(net::Method::Post, "/api/admin/sketchfab/optimization/jobs",
                R"({"sourceSha256":")" + digest + R"(","profile":")" + profile + R"("})");
  }

  std::string start_job() {
    const net::Response response = start(digest_);
    EXPECT_EQ(response.status, 202u) << response.body;
    return text_of(parse(response.body), "id");
  }

  std::string start_job_for(const std::string& digest) {
    const net::Response response = start(digest);
    EXPECT_EQ(response.status, 202u) << response.body;
    return text_of(parse(response.body), "id");
  }

  bool task_running(const std::string& id) {
    return boost::asio::co_spawn(io_, state_->jobs.has_cancel_flag(id), boost::asio::use_future).get();
  }

  json::Value final_record(const std::string& id) {
    EXPECT_TRUE(test::wait_for([&] { return !task_running(id); }, std::chrono::minutes(5)));
    return parse(call(net::Method::Get, "/api/admin/sketchfab/optimization/jobs/" + id).body);
  }

  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_all(data_ / "pids"));
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  std::vector<std::string> cache_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_ / "cache"))
      names.push_back(entry.path().filename().string());
    return names;
  }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>(2);
  std::shared_ptr<async::TaskGroup> tasks_ = async::TaskGroup::create(io_.get_executor());
  test::TempFolder data_;
  std::string digest_;
  std::shared_ptr<OptimizationLocalState> state_;
  net::Router router_;
};

TEST_F(OptimizationJobs, FreshRunCompletesAndTheSecondJobIsACacheHit) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const net::Response started = start(digest_);
  ASSERT_EQ(started.status, 202u);
  const std::string id = text_of(parse(started.body), "id");
  EXPECT_EQ(started.body, R"({"id":")" + id + R"(","sourceSha256":")" + digest_ +
                              R"(","state":"queued","progress":0.0,"derivativePath":null,"metrics":null,)"
                              R"("violations":[],"error":null,"cacheHit":false})");

  const json::Value first = final_record(id);
  EXPECT_EQ(text_of(first, "state"), "completed");
  EXPECT_EQ(first.find("progress")->as_double(), 1.0);
  EXPECT_FALSE(first.find("cacheHit")->as_bool());
  const fs::path entry = text_of(first, "derivativePath");
  EXPECT_EQ(entry.parent_path(), data_ / "cache");
  EXPECT_EQ(read_all(entry / "model.glb"), "derivative");
  EXPECT_TRUE(fs::exists(entry / "immutable-snapshot" / "optimizer-executable"));
  EXPECT_EQ(started_pids().size(), 1U);

  const json::Value second = final_record(start_job());
  EXPECT_EQ(text_of(second, "state"), "completed");
  EXPECT_TRUE(second.find("cacheHit")->as_bool());
  EXPECT_EQ(text_of(second, "derivativePath"), entry.string());
  EXPECT_EQ(*second.find("metrics"), *first.find("metrics"));
  EXPECT_EQ(started_pids().size(), 1U);  // no second run
}

TEST_F(OptimizationJobs, OverBudgetMetricsBlockTheJobWithEveryViolationInOrder) {
  make_state(optimizer_script(data_ / "pids", kOverBudget));
  const std::string id = start_job();
  const json::Value record = final_record(id);
  EXPECT_EQ(text_of(record, "state"), "blocked");
  EXPECT_EQ(json::write_compact(*record.find("violations")),
            R"(["textures exceed 2048px","generated LODs are required","visible triangles exceed 1,000,000",)"
            R"("textures exceed 512MB"])");
  const net::Response exported =
      call(net::Method::Get, "/api/admin/sketchfab/optimization/jobs/" + id + "/export");
  EXPECT_EQ(exported.body,
            R"({"allowed":false,"violations":["textures exceed 2048px","generated LODs are required",)"
            R"("visible triangles exceed 1,000,000","textures exceed 512MB"]})");
}

TEST_F(OptimizationJobs, MetricsAtEveryLimitComplete) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const std::string id = start_job();
  EXPECT_EQ(text_of(final_record(id), "state"), "completed");
  EXPECT_EQ(call(net::Method::Get, "/api/admin/sketchfab/optimization/jobs/" + id + "/export").body,
            R"({"allowed":true,"violations":[]})");
}

TEST_F(OptimizationJobs, MissingSourceFailsBeforeAnyRun) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const json::Value record = final_record(start_job_for(std::string(64, 'c')));
  EXPECT_EQ(text_of(record, "state"), "failed");
  EXPECT_EQ(text_of(record, "error"), "source identity does not match its hash");
  EXPECT_EQ(record.find("progress")->as_double(), 0.0);
  EXPECT_TRUE(started_pids().empty());
}

// The source is read on the blocking pool, after the answer: with every pool thread held, the start
// answer still comes and the job is still queued; once the pool is free the job reads its source.
TEST_F(OptimizationJobs, TheStartAnswerDoesNotWaitForTheSource) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const std::string digest(64, 'd');
  const fs::path source = data_.write_file("imports/" + digest + "/source.archive", "");
  fs::resize_file(source, 64 * 1024 * 1024);  // sparse; its digest does not match
  PoolHold hold(io_, *pool_, 2);
  ASSERT_TRUE(hold.holding());

  const std::string id = start_job_for(digest);
  const json::Value meanwhile =
      parse(call(net::Method::Get, "/api/admin/sketchfab/optimization/jobs/" + id).body);
  EXPECT_EQ(text_of(meanwhile, "state"), "queued");
  EXPECT_TRUE(task_running(id));

  hold.release();
  const json::Value record = final_record(id);
  EXPECT_EQ(text_of(record, "state"), "failed");
  EXPECT_EQ(text_of(record, "error"), "source identity does not match its hash");
}

TEST_F(OptimizationJobs, FailingOptimizerLeavesNoWorkFolderAndNoEntry) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget, "exit 1"));
  const json::Value record = final_record(start_job());
  EXPECT_EQ(text_of(record, "state"), "failed");
  EXPECT_EQ(text_of(record, "error"), "optimizer failed");
  EXPECT_FLOAT_EQ(static_cast<float>(record.find("progress")->as_double()), 0.2F);
  EXPECT_TRUE(cache_listing().empty());
  EXPECT_EQ(
      call(net::Method::Get, "/api/admin/sketchfab/optimization/jobs/" + text_of(record, "id") + "/export")
          .body,
      R"({"allowed":false,"violations":[]})");
}

TEST_F(OptimizationJobs, TamperedEntryIsRemovedAndRebuilt) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const fs::path entry = text_of(final_record(start_job()), "derivativePath");
  std::ofstream(entry / "model.glb", std::ios::trunc) << "derivativf";
  const json::Value again = final_record(start_job());
  EXPECT_EQ(text_of(again, "state"), "completed");
  EXPECT_FALSE(again.find("cacheHit")->as_bool());
  EXPECT_EQ(read_all(entry / "model.glb"), "derivative");
  EXPECT_EQ(started_pids().size(), 2U);
}

TEST_F(OptimizationJobs, EntryLargerThanTheBoundSurvivesItsOwnRun) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget), "", 1);
  const json::Value record = final_record(start_job());
  EXPECT_EQ(text_of(record, "state"), "completed");
  EXPECT_TRUE(fs::exists(fs::path(text_of(record, "derivativePath")) / "model.glb"));
}

TEST_F(OptimizationJobs, BareCommandNameIsResolvedOnPath) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget), "fake-optimizer");
  EXPECT_EQ(text_of(final_record(start_job()), "state"), "completed");
}

TEST_F(OptimizationJobs, ReplacedOptimizerFailsNewRunsButCachedJobsStillComplete) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  ASSERT_EQ(text_of(final_record(start_job()), "state"), "completed");
  data_.write_file("bin/fake-optimizer", optimizer_script(data_ / "pids", kWithinBudget, "# changed"));
  EXPECT_EQ(text_of(final_record(start_job()), "state"), "completed");  // from the cache

  const std::string other = "other archive bytes";
  const std::string other_digest = text::sha256_hex(other);
  data_.write_file("imports/" + other_digest + "/source.archive", other);
  const json::Value record = final_record(start_job_for(other_digest));
  EXPECT_EQ(text_of(record, "error"), "optimizer executable changed after identity capture");
}

TEST_F(OptimizationJobs, CancelWhileRunningKillsTheOptimizerAndMakesNoEntry) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget, "trap '' TERM\nsleep 60"));
  const std::string id = start_job();
  ASSERT_TRUE(test::wait_for([&] { return !started_pids().empty(); }, std::chrono::minutes(5)));
  const net::Response cancelled =
      call(net::Method::Post, "/api/admin/sketchfab/optimization/jobs/" + id + "/cancel");
  EXPECT_EQ(text_of(parse(cancelled.body), "state"), "cancelled");
  const json::Value record = final_record(id);
  EXPECT_EQ(text_of(record, "state"), "cancelled");
  EXPECT_TRUE(record.find("error")->is_null());
  EXPECT_FLOAT_EQ(static_cast<float>(record.find("progress")->as_double()), 0.2F);
  EXPECT_TRUE(cache_listing().empty());
  for (pid_t pid : started_pids()) EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); }));
  // A final record stays as it is.
  EXPECT_EQ(
      text_of(parse(call(net::Method::Post, "/api/admin/sketchfab/optimization/jobs/" + id + "/cancel").body),
              "state"),
      "cancelled");
}

// The optimizer outlives the test's time limit: a stop that misses the run fails the test instead of
// passing once the optimizer ends by itself. Under load one stop in about twenty did, when it came
// between a watch timer's expiry and the watcher's next wait.
TEST_F(OptimizationJobs, StoppingTheServiceKillsARunningOptimizer) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget, "trap '' TERM\nsleep 600"));
  start_job();
  ASSERT_TRUE(test::wait_for([&] { return !started_pids().empty(); }, std::chrono::minutes(5)));
  auto stopped = boost::asio::co_spawn(io_, tasks_->stop(std::chrono::minutes(5)), boost::asio::use_future);
  EXPECT_TRUE(stopped.get());
  for (pid_t pid : started_pids()) EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); }));
}

// A process the optimizer started in a session of its own (no kill of its group reaches it) ends
// with the job.
TEST_F(OptimizationJobs, WhatTheOptimizerStartedInANewSessionEndsWithTheJob) {
  const fs::path pids = data_ / "pids";
  make_state(optimizer_script(pids, kWithinBudget,
                              "escapee=$(setsid -f sh -c 'echo $$; exec sleep 587 >/dev/null')\n"
                              "echo \"$escapee\" >> '" +
                                  pids.string() + "'"));
  const std::string id = start_job();
  EXPECT_EQ(text_of(final_record(id), "state"), "completed");
  const auto started = started_pids();
  EXPECT_EQ(started.size(), 2U);
  for (pid_t pid : started) EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); })) << pid;
  for (pid_t pid : started) {
    if (!process_gone(pid)) ::kill(pid, SIGKILL);  // nothing outlives a failed test
  }
}

struct StartCase {
  const char* name;
  std::string body;
  unsigned status;
  std::string answer_begins;
};

class OptimizationStartRefusals : public OptimizationJobs, public ::testing::WithParamInterface<StartCase> {};

TEST_P(OptimizationStartRefusals, RefusesAndStartsNothing) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const net::Response response =
      call(net::Method::Post, "/api/admin/sketchfab/optimization/jobs", GetParam().body);
  EXPECT_EQ(response.status, GetParam().status);
  EXPECT_EQ(response.body.substr(0, GetParam().answer_begins.size()), GetParam().answer_begins)
      << response.body;
  EXPECT_TRUE(started_pids().empty());
}

std::string body(const std::string& digest, const std::string& profile) {
  return R"({"sourceSha256":")" + digest + R"(","profile":")" + profile + R"("})";
}

const std::string kDigest(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizationStartRefusals,
    ::testing::Values(StartCase{"UpperCaseDigest", body(std::string(64, 'A'), "quest3-balanced"), 422,
                                R"({"error":"invalid source identity"})"},
                      StartCase{"ShortDigest", body(std::string(63, 'a'), "quest3-balanced"), 422,
                                R"({"error":"invalid source identity"})"},
                      StartCase{"LongDigest", body(std::string(65, 'a'), "quest3-balanced"), 422,
                                R"({"error":"invalid source identity"})"},
                      StartCase{"NonHexDigest", body(std::string(63, 'a') + "g", "quest3-balanced"), 422,
                                R"({"error":"invalid source identity"})"},
                      StartCase{"ProfileCase", body(kDigest, "Quest3-balanced"), 422,
                                R"({"error":"unsupported optimization profile"})"},
                      StartCase{"ProfileSpace", body(kDigest, "quest3-balanced "), 422,
                                R"({"error":"unsupported optimization profile"})"},
                      StartCase{"BothWrong", body("x", "y"), 422, R"({"error":"invalid source identity"})"},
                      StartCase{"MissingProfile", R"({"sourceSha256":")" + kDigest + R"("})", 422,
                                "Failed to deserialize"},
                      StartCase{"NotAnObject", "42", 422, "Failed to deserialize"},
                      StartCase{"Malformed", "{", 400, "Failed to parse"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(OptimizationJobs, ForeignPeersAndUnknownJobsAreRefused) {
  make_state(optimizer_script(data_ / "pids", kWithinBudget));
  const std::string id = start_job();
  final_record(id);
  for (const std::string& path : {"/api/admin/sketchfab/optimization/jobs/" + id,
                                  "/api/admin/sketchfab/optimization/jobs/" + id + "/export"}) {
    const net::Response refused = call(net::Method::Get, path, "", kNeighbour);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"Loopback access is required"})");
  }
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& path : {"/api/admin/sketchfab/optimization/jobs/" + upper,
                                  "/api/admin/sketchfab/optimization/jobs/" + upper + "/export"}) {
    const net::Response missing = call(net::Method::Get, path);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Optimization job was not found"})");
  }
  const net::Response refused_start = call(net::Method::Post, "/api/admin/sketchfab/optimization/jobs",
                                           body(digest_, "quest3-balanced"), kNeighbour);
  EXPECT_EQ(refused_start.status, 403u);
}

TEST(OptimizationBudgets, EqualToALimitPassesAndOneMoreIsAViolation) {
  const OptimizationProfile profile;
  EXPECT_TRUE(evaluate_optimization_budgets({2048, true, 1'000'000, 536'870'912}, profile).empty());
  EXPECT_EQ(evaluate_optimization_budgets({2049, true, 1'000'000, 536'870'912}, profile),
            std::vector<std::string>{"textures exceed 2048px"});
  EXPECT_EQ(evaluate_optimization_budgets({2048, true, 1'000'001, 536'870'912}, profile),
            std::vector<std::string>{"visible triangles exceed 1,000,000"});
  EXPECT_EQ(evaluate_optimization_budgets({2048, true, 1'000'000, 536'870'913}, profile),
            std::vector<std::string>{"textures exceed 512MB"});
}

}  // namespace
}  // namespace qm::optimization
