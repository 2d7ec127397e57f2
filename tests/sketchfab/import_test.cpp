#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "json/reader.hpp"
#include "model_fixtures.hpp"
#include "net/router.hpp"
#include "provider_fixture.hpp"
#include "sketchfab/import_routes.hpp"
#include "sketchfab/import_runner.hpp"
#include "sketchfab/routes.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"
#include "text/sha256.hpp"

namespace qm::sketchfab {
namespace {

using test::ScriptedAnswer;
using namespace test_support;

const net::PeerAddress kLoopback = net::PeerAddress::v4({127, 0, 0, 1}, 50000);
const net::PeerAddress kLanPeer = net::PeerAddress::v4({192, 168, 1, 20}, 50000);

const char* const kModel =
    R"({"uid":"abc123","name":"Chair","viewerUrl":"https://sketchfab.com/3d-models/chair-abc123",)"
    R"("user":{"uid":"u1","displayName":"Ana","profileUrl":"https://sketchfab.com/ana"},)"
    R"("license":{"uid":"by","label":"CC Attribution","url":"https://licenses.example/by"}})";
const char* const kArchivePath = "/archives/abc123.zip";
const char* const kArchiveUrl = "https://media.sketchfabusercontent.com/archives/abc123.zip";

std::string download_information(std::string url = kArchiveUrl) {
  return R"({"gltf":{"url":")" + url + R"("}})";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null;
}

json::Value parse(const std::string& body) {
  auto value = json::parse(body);
  EXPECT_TRUE(value) << body;
  return value ? *value : json::Value();
}

// The import routes over a state of their own, with a running I/O context, a blocking pool and a
// task group (stopped and awaited at the end, as the service's stop does).
class ImportJobs : public ::testing::Test {
 protected:
  ImportJobs() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~ImportJobs() override {
    auto stopped =
        boost::asio::co_spawn(io_, tasks_->stop(std::chrono::seconds(30)), boost::asio::use_future);
    EXPECT_TRUE(stopped.get());
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }

  std::shared_ptr<SketchfabLocalState> make_state(
      std::optional<std::string> token = std::string("import-token"), ImportSeams seams = {}) {
    SketchfabStateOptions options;
    options.token_sources.env = [token](const std::string& name) -> std::optional<std::string> {
      if (name == kTokenVariable) return token;
      return std::nullopt;
    };
    options.token_sources.stored = []() -> StoredCredentialRead { return std::optional<std::string>(); };
    options.client = provider_->client_options();
    options.runtime = {tasks_, pool_, std::move(seams)};
    auto state = init_sketchfab_state(imports(), std::move(options));
    EXPECT_TRUE(state);
    state_ = std::move(state).value();
    return state_;
  }

  std::filesystem::path imports() const { return data_ / "imports"; }

  void serve_model(const std::string& archive, std::string content_type = "application/zip") {
    provider_->server().answer("GET", "/v3/models/abc123", ScriptedAnswer::json(200, kModel));
    provider_->server().answer("GET", "/v3/models/abc123/download",
                               ScriptedAnswer::json(200, download_information()));
    ScriptedAnswer answer;
    answer.headers.push_back({"Content-Type", std::move(content_type)});
    answer.body = archive;
    provider_->server().answer("GET", kArchivePath, answer);
  }

  net::Response call(const net::Handler& handler, net::Method method, std::string path, std::string body = "",
                     net::PeerAddress peer = kLoopback, std::vector<net::PathParam> params = {}) {
    auto req = std::make_shared<net::Request>();
    req->method = method;
    req->target = path;
    req->path = path;
    req->peer = peer;
    req->body = std::move(body);
    req->params = std::move(params);
    req->headers.add("content-type", "application/json");
    return boost::asio::co_spawn(
               io_,
               [handler, req]() -> boost::asio::awaitable<net::Response> {
                 co_return co_await handler(*req);
               },
               boost::asio::use_future)
        .get();
  }

  std::string start(std::string body = R"({"assetUid":"abc123"})") {
    const net::Response response = call(start_import_handler(state_), net::Method::Post,
                                        "/api/admin/sketchfab/imports", std::move(body));
    EXPECT_EQ(response.status, 202u) << response.body;
    return member(parse(response.body), "id").as_string();
  }

  net::Response read(const std::string& id, net::PeerAddress peer = kLoopback) {
    return call(import_job_handler(state_), net::Method::Get, "/api/admin/sketchfab/imports/" + id, "", peer,
                {{"id", id}});
  }

  net::Response cancel(const std::string& id, net::PeerAddress peer = kLoopback) {
    return call(cancel_import_handler(state_), net::Method::Post,
                "/api/admin/sketchfab/imports/" + id + "/cancel", "", peer, {{"id", id}});
  }

  bool task_running(const std::string& id) {
    return boost::asio::co_spawn(io_, state_->import_jobs.has_cancel_flag(id), boost::asio::use_future).get();
  }

  // The final record, once the job's task has ended.
  json::Value final_record(const std::string& id) {
    EXPECT_TRUE(test::wait_for([&] { return !task_running(id); }, std::chrono::seconds(60)));
    return parse(read(id).body);
  }

  std::vector<std::string> imports_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(imports())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>(2);
  std::shared_ptr<async::TaskGroup> tasks_ = async::TaskGroup::create(io_.get_executor());
  test::TempFolder data_;
  std::unique_ptr<test::FakeProvider> provider_ = start_fake_provider();
  std::shared_ptr<SketchfabLocalState> state_;
};

std::string model_zip() { return build_zip({file_entry("scene/model.glb", minimal_glb(), true)}); }

TEST_F(ImportJobs, CompletedImportIsFiledUnderTheArchiveDigest) {
  make_state();
  const std::string archive = model_zip();
  serve_model(archive);

  const net::Response started = call(start_import_handler(state_), net::Method::Post,
                                     "/api/admin/sketchfab/imports", R"({"assetUid":"abc123"})");
  ASSERT_EQ(started.status, 202u);
  const std::string id = member(parse(started.body), "id").as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(started.body, R"({"id":")" + id +
                              R"(","sourceUid":"abc123","state":"queued","progress":0.0,"outputPath":null,)"
                              R"("sourceSha256":null,"error":null})");

  const json::Value done = final_record(id);
  const std::string sha = text::sha256_hex(archive);
  const std::filesystem::path folder = imports() / sha;
  EXPECT_EQ(read(id).body,
            R"({"id":")" + id + R"(","sourceUid":"abc123","state":"completed","progress":1.0,)" +
                R"("outputPath":")" + folder.string() + R"(","sourceSha256":")" + sha + R"(","error":null})");
  EXPECT_EQ(read_file(folder / "source.archive"), archive);
  EXPECT_EQ(read_file(folder / "attribution.json"),
            "{\n  \"sourceUid\": \"abc123\",\n  \"sourceSha256\": \"" + sha +
                "\",\n  \"sourceUrl\": \"https://sketchfab.com/3d-models/chair-abc123\",\n"
                "  \"authorName\": \"Ana\",\n  \"authorUrl\": \"https://sketchfab.com/ana\",\n"
                "  \"licenseName\": \"CC Attribution\",\n  \"licenseUrl\": \"https://licenses.example/by\",\n"
                "  \"attribution\": \"Chair by Ana \xE2\x80\x94 CC Attribution\"\n}");
  // Nothing but the digest's folder: no download or temporary file is left behind.
  EXPECT_EQ(imports_listing(), std::vector<std::string>{sha});
  // The download host never sees the token.
  for (const auto& request : provider_->server().requests()) {
    if (request.path == kArchivePath) {
      EXPECT_FALSE(request.header("authorization"));
    } else {
      EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer import-token"));
    }
  }
}

TEST_F(ImportJobs, IdenticalDownloadsShareOneFolder) {
  make_state();
  serve_model(model_zip());
  const std::string first = start();
  const std::string second = start();
  EXPECT_NE(first, second);
  const json::Value one = final_record(first);
  const json::Value two = final_record(second);
  EXPECT_EQ(member(one, "state").as_string(), "completed");
  EXPECT_EQ(member(two, "state").as_string(), "completed");
  EXPECT_EQ(member(one, "outputPath").as_string(), member(two, "outputPath").as_string());
  EXPECT_EQ(member(one, "sourceSha256").as_string(), member(two, "sourceSha256").as_string());
}

TEST_F(ImportJobs, BareGlbDownloadIsStoredAsReceived) {
  make_state();
  const std::string glb = minimal_glb();
  serve_model(glb, "Model/GLTF-Binary; charset=binary");
  const json::Value done = final_record(start());
  EXPECT_EQ(member(done, "state").as_string(), "completed") << member(done, "error").is_string();
  EXPECT_EQ(read_file(imports() / text::sha256_hex(glb) / "source.archive"), glb);
}

TEST_F(ImportJobs, ArchiveRedirectsAreFollowedWithoutTheToken) {
  make_state();
  const std::string archive = model_zip();
  serve_model(archive);
  provider_->server().answer("GET", kArchivePath,
                             redirect("https://media.sketchfabusercontent.com/moved/abc123.zip", 307));
  ScriptedAnswer moved;
  moved.headers.push_back({"Content-Type", "application/zip"});
  moved.body = archive;
  provider_->server().answer("GET", "/moved/abc123.zip", moved);
  const json::Value done = final_record(start());
  EXPECT_EQ(member(done, "state").as_string(), "completed");
  EXPECT_EQ(read_file(imports() / text::sha256_hex(archive) / "source.archive"), archive);
  const auto requests = provider_->server().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].header("host"), std::optional<std::string>("media.sketchfabusercontent.com"));
  EXPECT_FALSE(requests[2].header("authorization"));
  EXPECT_FALSE(requests[3].header("authorization"));
}

struct FailureCase {
  std::string name;
  std::string start_body;
  std::function<void(test::FakeRuntime&)> script;
  std::string source_uid;
  std::string progress;
  std::string error;
};

class ImportFailures : public ImportJobs, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ImportFailures, EndFailedWithTheStepsText) {
  const FailureCase& c = GetParam();
  make_state();
  serve_model(model_zip());
  c.script(provider_->server());
  const std::string id = start(c.start_body);
  const json::Value done = final_record(id);
  EXPECT_EQ(read(id).body, R"({"id":")" + id + R"(","sourceUid":")" + c.source_uid +
                               R"(","state":"failed",)" + R"("progress":)" + c.progress +
                               R"(,"outputPath":null,"sourceSha256":null,"error":")" + c.error + R"("})");
  // A failed job leaves no download behind.
  if (std::filesystem::exists(imports())) {
    for (const auto& name : imports_listing()) EXPECT_FALSE(name.starts_with(".download")) << name;
  }
}

void nothing(test::FakeRuntime&) {}

ScriptedAnswer archive_answer(std::string body, std::string type = "application/zip") {
  ScriptedAnswer answer;
  answer.headers.push_back({"Content-Type", std::move(type)});
  answer.body = std::move(body);
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImportFailures,
    ::testing::Values(
        FailureCase{"SizeBoundTooSmall", R"({"assetUid":"abc123","expectedMaxBytes":1023})", nothing, "",
                    "0.0", "requested size bound is too small"},
        FailureCase{"ModelNotFound", R"({"assetUid":"abc123"})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", "/v3/models/abc123", ScriptedAnswer::json(404, "{}"));
                    },
                    "", "0.0", "Sketchfab provider request failed (404)"},
        FailureCase{"InvalidUid", R"({"assetUid":"ab"})", nothing, "", "0.0", "invalid model identity"},
        FailureCase{"ModelNotJson", R"({"assetUid":"abc123"})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", "/v3/models/abc123", ScriptedAnswer::json(200, "{"));
                    },
                    "", "0.0", "EOF while parsing an object at line 1 column 1"},
        FailureCase{"NoArchive", R"({"assetUid":"abc123"})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", "/v3/models/abc123/download",
                               ScriptedAnswer::json(200, R"({"usdz":{"url":"x"}})"));
                    },
                    "", "0.0", "provider model has no supported downloadable archive"},
        FailureCase{"UntrustedArchiveUrl", R"({"assetUid":"abc123"})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", "/v3/models/abc123/download",
                               ScriptedAnswer::json(200, download_information("https://127.0.0.1/a.zip")));
                    },
                    "", "0.0", "provider returned an untrusted download URL"},
        FailureCase{
            "ArchiveStatus", R"({"assetUid":"abc123"})",
            [](test::FakeRuntime& s) { s.answer("GET", kArchivePath, ScriptedAnswer::text(500, "no")); },
            "abc123", "0.15", "provider download failed (500)"},
        FailureCase{"ArchiveAnnouncedTooLarge", R"({"assetUid":"abc123","expectedMaxBytes":10737418240})",
                    [](test::FakeRuntime& s) {
                      ScriptedAnswer answer = archive_answer("PK");
                      answer.announced_length = 512ULL * 1024 * 1024 + 1;
                      s.answer("GET", kArchivePath, answer);
                    },
                    "abc123", "0.15", "provider response exceeds size limit"},
        FailureCase{"NotAnArchive", R"({"assetUid":"abc123","expectedMaxBytes":1024})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", kArchivePath, archive_answer("<html>", "text/html"));
                    },
                    "abc123", "0.6", "provider download is not a supported archive body"},
        FailureCase{"TwoModels", R"({"assetUid":"abc123"})",
                    [](test::FakeRuntime& s) {
                      s.answer("GET", kArchivePath,
                               archive_answer(build_zip({file_entry("a.glb", minimal_glb()),
                                                         file_entry("b.glb", minimal_glb())})));
                    },
                    "abc123", "0.6", "archive must contain exactly one model candidate"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImportJobs, MissingTokenFailsAfterTheQueuedAnswer) {
  make_state(std::nullopt);
  serve_model(model_zip());
  const std::string id = start();
  const json::Value done = final_record(id);
  EXPECT_EQ(member(done, "state").as_string(), "failed");
  EXPECT_EQ(member(done, "sourceUid").as_string(), "");
  EXPECT_EQ(member(done, "error").as_string(), "Sketchfab credential is not configured");
}

TEST_F(ImportJobs, DigestFolderThatCannotBeMadeFailsAtValidation) {
  make_state();
  const std::string archive = model_zip();
  serve_model(archive);
  data_.write_file("imports/" + text::sha256_hex(archive), "a file where the folder goes");
  const json::Value done = final_record(start());
  EXPECT_EQ(member(done, "state").as_string(), "failed");
  EXPECT_EQ(member(done, "progress").as_double(), 0.6);
  EXPECT_EQ(member(done, "error").as_string(), "Not a directory");
}

struct CancelPoint {
  std::string name;
  ImportStage stage;
  std::string state;
  std::string progress;
  bool folder_exists;
};

class ImportCancelPoints : public ImportJobs, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(ImportCancelPoints, FlagSeenAtTheNextCheck) {
  const CancelPoint& c = GetParam();
  ImportSeams seams;
  seams.at_stage = [stage = c.stage](ImportStage now, std::atomic<bool>& flag) {
    if (now == stage) flag.store(true);
  };
  make_state(std::string("import-token"), seams);
  const std::string archive = model_zip();
  serve_model(archive);
  const std::string id = start();
  const json::Value done = final_record(id);
  const std::string expected_tail =
      c.state == "completed" ? R"("outputPath":")" + (imports() / text::sha256_hex(archive)).string() +
                                   R"(","sourceSha256":")" + text::sha256_hex(archive) + R"(","error":null})"
                             : R"("outputPath":null,"sourceSha256":null,"error":null})";
  EXPECT_EQ(read(id).body, R"({"id":")" + id + R"(","sourceUid":"abc123","state":")" + c.state +
                               R"(","progress":)" + c.progress + "," + expected_tail);
  EXPECT_EQ(std::filesystem::exists(imports() / text::sha256_hex(archive)), c.folder_exists);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImportCancelPoints,
    ::testing::Values(CancelPoint{"WhileWaitingForPermit", ImportStage::PermitHeld, "cancelled", "0.0",
                                  false},
                      CancelPoint{"AfterDownload", ImportStage::Downloaded, "cancelled", "0.15", false},
                      CancelPoint{"AfterFolderMade", ImportStage::FolderCreated, "cancelled", "0.6", true},
                      CancelPoint{"AfterLastCheck", ImportStage::Writing, "completed", "1.0", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImportJobs, ReadDuringTheRunShowsQueuedAndCancelDuringDownloadEndsCancelled) {
  make_state();
  serve_model(model_zip());
  provider_->server().answer("GET", kArchivePath, ScriptedAnswer::silence());
  const std::string id = start();
  ASSERT_TRUE(provider_->server().wait_for_requests(3, std::chrono::seconds(30)));

  EXPECT_EQ(read(id).body, R"({"id":")" + id +
                               R"(","sourceUid":"abc123","state":"queued","progress":0.0,"outputPath":null,)"
                               R"("sourceSha256":null,"error":null})");
  const net::Response cancelled = cancel(id);
  EXPECT_EQ(cancelled.status, 200u);
  EXPECT_EQ(member(parse(cancelled.body), "state").as_string(), "cancelled");
  EXPECT_EQ(cancel(id).body, cancelled.body);
  // The provider goes away mid-download: a failure after a cancel ends cancelled.
  provider_.reset();
  const json::Value done = final_record(id);
  EXPECT_EQ(read(id).body,
            R"({"id":")" + id +
                R"(","sourceUid":"abc123","state":"cancelled","progress":0.15,"outputPath":null,)"
                R"("sourceSha256":null,"error":null})");
  EXPECT_EQ(cancel(id).body, read(id).body);
}

TEST_F(ImportJobs, CancelWhileWaitingForAPermitEndsCancelledWithoutDownloading) {
  make_state();
  serve_model(model_zip());
  auto first = state_->import.download_permits->try_acquire();
  auto second = state_->import.download_permits->try_acquire();
  ASSERT_TRUE(first && second);
  const std::string id = start();
  ASSERT_TRUE(provider_->server().wait_for_requests(2, std::chrono::seconds(30)));
  EXPECT_EQ(cancel(id).status, 200u);
  first->release();
  const json::Value done = final_record(id);
  EXPECT_EQ(member(done, "state").as_string(), "cancelled");
  EXPECT_EQ(member(done, "progress").as_double(), 0.0);
  EXPECT_EQ(provider_->server().requests().size(), 2u);
}

TEST_F(ImportJobs, CancelAfterTheEndLeavesTheFinalRecord) {
  make_state();
  serve_model(model_zip());
  const std::string completed = start();
  final_record(completed);
  const std::string completed_body = read(completed).body;
  EXPECT_EQ(cancel(completed).body, completed_body);
  EXPECT_EQ(read(completed).body, completed_body);

  const std::string failed = start(R"({"assetUid":"abc123","expectedMaxBytes":100})");
  final_record(failed);
  const std::string failed_body = read(failed).body;
  EXPECT_EQ(member(parse(failed_body), "state").as_string(), "failed");
  EXPECT_EQ(cancel(failed).body, failed_body);
}

TEST_F(ImportJobs, CrashWhileWritingLeavesTheStoredArchiveWhole) {
  std::atomic<int> crash_at{-1};
  ImportSeams seams;
  seams.write_fault = [&crash_at](ImportWriteStep step) -> std::error_code {
    if (crash_at.load() == static_cast<int>(step)) throw std::runtime_error("writer died");
    return {};
  };
  make_state(std::string("import-token"), seams);
  const std::string archive = model_zip();
  serve_model(archive);
  ASSERT_EQ(member(final_record(start()), "state").as_string(), "completed");
  const std::filesystem::path folder = imports() / text::sha256_hex(archive);
  const std::string attribution = read_file(folder / "attribution.json");

  for (const ImportWriteStep step : {ImportWriteStep::PlaceArchive, ImportWriteStep::WriteAttribution}) {
    crash_at.store(static_cast<int>(step));
    const json::Value done = final_record(start());
    EXPECT_EQ(member(done, "state").as_string(), "failed");
    EXPECT_EQ(member(done, "progress").as_double(), 0.8);
    EXPECT_EQ(member(done, "error").as_string(), "background task failed");
    EXPECT_EQ(read_file(folder / "source.archive"), archive);
    EXPECT_EQ(read_file(folder / "attribution.json"), attribution);
    EXPECT_EQ(imports_listing(), std::vector<std::string>{text::sha256_hex(archive)});
  }
}

TEST_F(ImportJobs, WriteErrorFailsWithTheSystemsText) {
  ImportSeams seams;
  seams.write_fault = [](ImportWriteStep step) -> std::error_code {
    if (step == ImportWriteStep::WriteAttribution) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  make_state(std::string("import-token"), seams);
  const std::string archive = model_zip();
  serve_model(archive);
  const json::Value done = final_record(start());
  EXPECT_EQ(member(done, "state").as_string(), "failed");
  EXPECT_EQ(member(done, "error").as_string(), "No space left on device");
  // The archive written before the failure stays.
  EXPECT_EQ(read_file(imports() / text::sha256_hex(archive) / "source.archive"), archive);
}

// ---- the endpoints ----------------------------------------------------------------------------

TEST_F(ImportJobs, UnknownIdentifiersAre404) {
  make_state();
  serve_model(model_zip());
  const std::string id = start();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& unknown : {std::string("nope"), upper, " " + id}) {
    for (const net::Response& response : {read(unknown), cancel(unknown)}) {
      EXPECT_EQ(response.status, 404u);
      EXPECT_EQ(response.body, R"({"error":"Import job was not found"})");
    }
  }
  final_record(id);
}

TEST_F(ImportJobs, HandlersRefuseANonLoopbackPeerThemselves) {
  make_state();
  serve_model(model_zip());
  const std::string id = start();
  const net::Response started = call(start_import_handler(state_), net::Method::Post,
                                     "/api/admin/sketchfab/imports", R"({"assetUid":"abc123"})", kLanPeer);
  for (const net::Response& response : {started, read(id, kLanPeer), cancel(id, kLanPeer)}) {
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, R"({"error":"Loopback access is required"})");
  }
  // The refused cancel changed nothing; the refused start made no job.
  EXPECT_NE(member(parse(read(id).body), "state").as_string(), "cancelled");
  final_record(id);
  EXPECT_EQ(provider_->server().requests().size(), 3u);
}

struct BodyCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string text;
};

class StartBodies : public ImportJobs, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(StartBodies, RefusedInPlainTextBeforeAnyJob) {
  const BodyCase& c = GetParam();
  make_state();
  SketchfabRouterOptions options;
  options.scene_document = data_ / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.stored_token = []() -> StoredCredentialRead { return std::optional<std::string>(); };
  options.client = provider_->client_options();
  options.runtime = {tasks_, pool_, {}};
  const net::Router routes = build_sketchfab_router(std::move(options));
  auto req = std::make_shared<net::Request>();
  req->method = net::Method::Post;
  req->target = req->path = "/api/admin/sketchfab/imports";
  req->peer = kLanPeer;  // the body is judged first, whatever the peer
  req->body = c.body;
  if (c.content_type) req->headers.add("content-type", *c.content_type);
  const net::Response response = boost::asio::co_spawn(
                                     io_,
                                     [&routes, req]() -> boost::asio::awaitable<net::Response> {
                                       co_return co_await routes.handle(*req);
                                     },
                                     boost::asio::use_future)
                                     .get();
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.text);
  const std::string* type = response.headers.find("content-type");
  EXPECT_EQ(type ? *type : "", "text/plain; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartBodies,
    ::testing::Values(
        BodyCase{"NoContentType", std::nullopt, R"({"assetUid":"a"})", 415,
                 "Expected request with `Content-Type: application/json`"},
        BodyCase{"TextContentType", "text/plain", R"({"assetUid":"a"})", 415,
                 "Expected request with `Content-Type: application/json`"},
        BodyCase{"TooLarge", "application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413,
                 "Failed to buffer the request body: length limit exceeded"},
        BodyCase{"Malformed", "application/json", R"({"assetUid":)", 400,
                 "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 12"},
        BodyCase{"MissingUid", "application/json", "{}", 422,
                 "Failed to deserialize the JSON body into the target type: missing field `assetUid` at line "
                 "1 column 2"},
        BodyCase{
            "UidTwice", "application/json", R"({"assetUid":"a","assetUid":"b"})", 422,
            "Failed to deserialize the JSON body into the target type: duplicate field `assetUid` at line 1 "
            "column 26"},
        BodyCase{"NegativeBound", "application/json", R"({"assetUid":"a","expectedMaxBytes":-1})", 422,
                 "Failed to deserialize the JSON body into the target type: expectedMaxBytes: invalid value: "
                 "integer "
                 "`-1`, expected u64 at line 1 column 37"},
        BodyCase{"FractionBound", "application/json", R"({"assetUid":"a","expectedMaxBytes":1.5})", 422,
                 "Failed to deserialize the JSON body into the target type: expectedMaxBytes: invalid type: "
                 "floating "
                 "point `1.5`, expected u64 at line 1 column 38"},
        BodyCase{"StringBound", "application/json", R"({"assetUid":"a","expectedMaxBytes":"100"})", 422,
                 "Failed to deserialize the JSON body into the target type: expectedMaxBytes: invalid type: "
                 "string "
                 "\"100\", expected u64 at line 1 column 40"},
        BodyCase{"NotAnObject", "application/json", R"("abc123")", 422,
                 "Failed to deserialize the JSON body into the target type: invalid type: string \"abc123\", "
                 "expected struct StartImport at line 1 column 8"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ImportJobs, AcceptedStartBodies) {
  make_state(std::nullopt);  // each job then fails early, without the provider
  const std::string pad(1536 * 1024, 'x');
  SketchfabRouterOptions options;
  options.scene_document = data_ / "scene.doc";
  options.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.stored_token = []() -> StoredCredentialRead { return std::optional<std::string>(); };
  options.client = provider_->client_options();
  options.runtime = {tasks_, pool_, {}};
  const net::Router routes = build_sketchfab_router(std::move(options));
  for (const std::string& body :
       {std::string(R"({"assetUid":""})"), std::string(R"({"assetUid":"abc123","expectedMaxBytes":null})"),
        std::string(R"({"assetUid":"abc123","expectedMaxBytes":100,"extra":[1]})"),
        std::string(R"({"assetUid":"abc123","expectedMaxBytes":18446744073709551615})"),
        R"({"assetUid":"abc123","pad":")" + pad + R"("})"}) {
    auto req = std::make_shared<net::Request>();
    req->method = net::Method::Post;
    req->target = req->path = "/api/admin/sketchfab/imports";
    req->peer = kLoopback;
    req->body = body;
    req->headers.add("content-type", "application/json; charset=utf-8");
    const net::Response response = boost::asio::co_spawn(
                                       io_,
                                       [&routes, req]() -> boost::asio::awaitable<net::Response> {
                                         co_return co_await routes.handle(*req);
                                       },
                                       boost::asio::use_future)
                                       .get();
    EXPECT_EQ(response.status, 202u) << body.substr(0, 80) << ": " << response.body;
    const json::Value job = parse(response.body);
    EXPECT_EQ(member(job, "state").as_string(), "queued");
    EXPECT_EQ(member(job, "sourceUid").as_string(), body.starts_with(R"({"assetUid":"")") ? "" : "abc123");
  }
}

}  // namespace
}  // namespace qm::sketchfab
