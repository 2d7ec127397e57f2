// One optimizer run against fake optimizers (shell scripts written here): each outcome as the job
// runner expects it, and no process of the run left behind.

#include "optimization/snapshot_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_subreaper.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"
#include "text/sha256.hpp"

namespace qm::optimization {
namespace {

// The service is its descendants' reaper from start-up on; these tests stand in for it.
const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new test::ChildSubreaper);

namespace fs = std::filesystem;

// The metrics JSON of a successful fake run. The outcome test checks two of its numbers after
// parsing: 10 visible triangles and 20 texture bytes.
constexpr const char* kGoodMetrics =
    R"({"maxTextureDimension":2048,"hasGeneratedLods":true,"visibleTriangles":10,"textureBytes":20})";

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string, so
// started_pids gives an empty list before any script has written its pid.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gone and reaped: what a run leaves comes to this process, which must not keep even a zombie.
bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// A process in a session of its own, which no kill of the optimizer's group reaches: its pid goes
// to the pids file once it runs.
const std::string kStartAnEscapee =
    "escapee=$(setsid -f sh -c 'echo $$; exec sleep 587 >/dev/null')\n"
    "echo \"$escapee\" >> \"$(dirname \"$8\")/../../pids\"";

// Ends whatever a failing test left running, so that nothing outlives it.
struct KillAtEnd {
  // A function rather than a list, so the pids are read when the destructor runs and include those
  // written after construction.
  const std::function<std::vector<pid_t>()> pids;
  // Sends SIGKILL only to pids whose /proc entry still exists. Those already gone and reaped are
  // skipped.
  ~KillAtEnd() {
    for (pid_t pid : pids()) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
};

// Each fixture has its own temporary folder. The scripts find the pids file from their eighth
// argument as "$(dirname "$8")/../..". For that to work, the metrics file's folder must sit two
// levels below the fixture folder, as work does.
struct Fixture {
  test::TempFolder folder;
  fs::path pids = folder / "pids";
  fs::path work = folder / "cache" / ".tmp-run";
  fs::path source = folder.write_file("runner-copy/source.glb", "source bytes");

  // The script's own shell writes its pid to `pids`; a body may add more pids (started children).
  OptimizerCommand optimizer(const std::string& body,
                             std::chrono::seconds timeout = std::chrono::seconds(300)) {
    // The script's own shell appends its pid before the body runs, so the first pid in the file is
    // always that shell's.
    const std::string script = "#!/bin/sh\necho $$ >> '" + pids.string() + "'\n" + body + "\n";
    const fs::path path = folder.write_file("fake-optimizer", script);
    // Makes the script executable. The identity, including its digest, is captured from the file
    // as it is at this moment, which is what ReplacedExecutableIsRefused relies on.
    fs::permissions(path, fs::perms::owner_all);
    return capture_optimizer_identity(path, timeout, "");
  }

  // Parses whitespace-separated integers until one fails to parse. A missing pids file gives an
  // empty vector.
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_all(pids));
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
};

struct OutcomeCase {
  const char* name;
  std::string body;
  std::string expected_error;  // empty: success with kGoodMetrics' values
  // One second for the cases that must time out while their script sleeps 30 seconds.
  int timeout_seconds = 300;
};

class SnapshotRunOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SnapshotRunOutcome, EndsAsExpectedWithNothingLeftRunning) {
  Fixture f;
  // Declared after f, so it is destroyed first, while the pids file still exists.
  const KillAtEnd leftovers{[&] { return f.started_pids(); }};
  std::atomic<bool> cancel{false};
  const auto command = f.optimizer(GetParam().body, std::chrono::seconds(GetParam().timeout_seconds));
  auto result = run_optimizer_in_snapshot(command, f.source, f.work, OptimizationProfile{}, cancel);
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->visible_triangles, 10U);
    EXPECT_EQ(result->texture_bytes, 20U);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, GetParam().expected_error);
  }
  const auto pids = f.started_pids();
  // The script always records its shell's pid, so an empty list means the script never ran.
  ASSERT_FALSE(pids.empty());
  // wait_for allows for the delay before a killed or finished process is reaped. process_gone is
  // true only once no zombie remains either.
  for (pid_t pid : pids) EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); })) << pid;
}

// printf '%s' writes the JSON without a trailing newline and without treating its characters as a
// format. The TrailingCharacter case shows that any extra text after the object is rejected.
const std::string kWriteMetrics = std::string("printf '%s' '") + kGoodMetrics + "' > \"$8\"";

// Cases: exit 1 and kill -9 both give "optimizer failed". A 1-second limit with a 30-second sleep
// gives "optimizer timed out", even when the script ignores SIGTERM, yet its pid must still
// disappear. 4,000,000 bytes on standard error must not stop a success. Background children and
// processes in new sessions must be gone after success, failure or timeout. A negative count, a
// missing member or a trailing character each make the metrics invalid. An unknown member is
// ignored. With no metrics file, the error is the system's message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotRunOutcome,
    ::testing::Values(
        OutcomeCase{"Succeeds", kWriteMetrics, ""},
        OutcomeCase{"ExitStatusOne", kWriteMetrics + "\nexit 1", "optimizer failed"},
        OutcomeCase{"KilledBySignal", "kill -9 $$", "optimizer failed"},
        OutcomeCase{"SleepsPastTheLimit", "sleep 30", "optimizer timed out", 1},
        OutcomeCase{"IgnoresSigterm", "trap '' TERM\nsleep 30", "optimizer timed out", 1},
        OutcomeCase{"FloodsStandardError", "head -c 4000000 /dev/zero | tr '\\0' x >&2\n" + kWriteMetrics,
                    ""},
        OutcomeCase{"LeavesAGrandchild",
                    "sleep 30 &\necho $! >> \"$(dirname \"$8\")/../../pids\"\n" + kWriteMetrics, ""},
        OutcomeCase{"LeavesANewSession", kStartAnEscapee + "\n" + kWriteMetrics, ""},
        OutcomeCase{"LeavesANewSessionAndFails", kStartAnEscapee + "\nexit 1", "optimizer failed"},
        OutcomeCase{"LeavesANewSessionAndTimesOut", kStartAnEscapee + "\nsleep 30", "optimizer timed out", 1},
        OutcomeCase{
            "NegativeTriangles",
            "printf '%s' '{\"maxTextureDimension\":1,\"hasGeneratedLods\":true,\"visibleTriangles\":-1,"
            "\"textureBytes\":1}' > \"$8\"",
            "optimizer produced invalid metrics"},
        OutcomeCase{
            "MissingMember",
            "printf '%s' '{\"maxTextureDimension\":1,\"hasGeneratedLods\":true,\"visibleTriangles\":1}' "
            "> \"$8\"",
            "optimizer produced invalid metrics"},
        OutcomeCase{"TrailingCharacter", std::string("printf '%s' '") + kGoodMetrics + "x' > \"$8\"",
                    "optimizer produced invalid metrics"},
        OutcomeCase{"ExtraMemberAccepted",
                    "printf '%s' '{\"extra\":[1],\"maxTextureDimension\":2048,\"hasGeneratedLods\":true,"
                    "\"visibleTriangles\":10,\"textureBytes\":20}' > \"$8\"",
                    ""},
        OutcomeCase{"NoMetricsFile", "exit 0", "No such file or directory"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The script ignores SIGTERM, so cancelling must still end it. The run's error must read
// "cancelled".
TEST(SnapshotRun, CancelKillsTheRunningOptimizer) {
  Fixture f;
  std::atomic<bool> cancel{false};
  const auto command = f.optimizer("trap '' TERM\nsleep 30");
  // Waits until the script has recorded its pid, so the cancel flag is only set once the optimizer
  // is running.
  std::thread canceller([&] {
    test::wait_for([&] { return !f.started_pids().empty(); }, std::chrono::minutes(5));
    cancel = true;
  });
  auto result = run_optimizer_in_snapshot(command, f.source, f.work, OptimizationProfile{}, cancel);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "cancelled");
  for (pid_t pid : f.started_pids()) EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); }));
}

// One run's end sweeps only what ended runs left: a run still going keeps what it started, even in
// a session of its own, until it ends itself.
TEST(SnapshotRun, AnotherRunKeepsItsProcessesUntilItEnds) {
  // Two fixtures with separate folders: one run that ends on its own and one that is still going
  // while the first ends.
  Fixture ending;
  Fixture going;
  std::atomic<bool> no_cancel{false};
  std::atomic<bool> cancel_going{false};
  // Covers the pids of both runs.
  const KillAtEnd leftovers{[&] {
    auto pids = ending.started_pids();
    for (pid_t pid : going.started_pids()) pids.push_back(pid);
    return pids;
  }};
  const auto going_command = going.optimizer(kStartAnEscapee + "\nsleep 60");
  std::optional<Expected<OptimizationMetrics, RunError>> going_result;
  // The going run blocks until it is cancelled, so it runs on its own thread.
  std::thread going_run([&] {
    going_result.emplace(run_optimizer_in_snapshot(going_command, going.source, going.work,
                                                   OptimizationProfile{}, cancel_going));
  });
  // If an assertion returns early, this cancels the going run and joins its thread. Destroying a
  // joinable std::thread would call std::terminate. It is declared after going_run, so it is
  // destroyed before that thread.
  struct EndGoing {
    std::atomic<bool>& cancel;
    std::thread& run;
    ~EndGoing() {
      cancel = true;
      if (run.joinable()) run.join();
    }
  } end_going{cancel_going, going_run};
  // Two pids means both the script's shell and its escapee are running before the ending run
  // starts.
  ASSERT_TRUE(test::wait_for([&] { return going.started_pids().size() == 2; }, std::chrono::minutes(5)));

  // The ending run also starts an escapee in a new session, then succeeds.
  const auto ended = run_optimizer_in_snapshot(ending.optimizer(kStartAnEscapee + "\n" + kWriteMetrics),
                                               ending.source, ending.work, OptimizationProfile{}, no_cancel);

  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  for (pid_t pid : ending.started_pids())
    EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); })) << pid;
  // The ending run's sweep must not reach the going run's processes, including its escapee.
  for (pid_t pid : going.started_pids()) EXPECT_FALSE(process_gone(pid)) << pid;

  cancel_going = true;
  going_run.join();
  ASSERT_TRUE(going_result.has_value());
  // The outer optional shows the thread finished. The inner value must be an error, since the run
  // was cancelled.
  EXPECT_FALSE(going_result->has_value());
  for (pid_t pid : going.started_pids())
    EXPECT_TRUE(test::wait_for([&] { return process_gone(pid); })) << pid;
}

// The run copies the source and the executable into immutable-snapshot inside the work folder. It
// also writes the profile's configuration JSON next to it.
TEST(SnapshotRun, SnapshotHoldsTheSourceAndTheOptimizerWithTightModes) {
  Fixture f;
  std::atomic<bool> cancel{false};
  const auto command = f.optimizer(kWriteMetrics);
  ASSERT_TRUE(
      run_optimizer_in_snapshot(command, f.source, f.work, OptimizationProfile{}, cancel).has_value());
  const fs::path snapshot = f.work / "immutable-snapshot";
  EXPECT_EQ(read_all(snapshot / "source.glb"), "source bytes");
  EXPECT_EQ(read_all(snapshot / "optimizer-executable"), read_all(f.folder / "fake-optimizer"));
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  struct stat info {};
  ASSERT_EQ(::stat(snapshot.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat((snapshot / "source.glb").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400U);
  ASSERT_EQ(::stat((snapshot / "optimizer-executable").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0500U);
  EXPECT_EQ(read_all(f.work / "optimization-config.json"),
            write_optimization_config_json(OptimizationProfile{}));
}

// The script is rewritten after its identity was captured. The run must refuse before starting
// anything, so no pid is ever recorded.
TEST(SnapshotRun, ReplacedExecutableIsRefused) {
  Fixture f;
  std::atomic<bool> cancel{false};
  const auto command = f.optimizer(kWriteMetrics);
  f.folder.write_file("fake-optimizer", "#!/bin/sh\nexit 0\n");
  auto result = run_optimizer_in_snapshot(command, f.source, f.work, OptimizationProfile{}, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "optimizer executable changed after identity capture");
  EXPECT_TRUE(f.started_pids().empty());
}

// Variables whose name contains TOKEN are dropped. A value containing TOKEN does not drop its
// variable.
TEST(SnapshotRun, TokensAreKeptOutOfTheOptimizerEnvironment) {
  std::string entries[] = {"PATH=/usr/bin", "SKETCHFAB_API_TOKEN=secret",  "HOME=/root", "MY_TOKEN_FILE=x",
                           "TOKENISH=y",    "NOTE=TOKEN in the value only"};
  std::vector<char*> environment;
  // The pointers refer into entries, which must outlive every use. The array ends in nullptr, like
  // environ.
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::vector<std::string> kept;
  for (char* entry : optimizer_environment(environment.data())) {
    if (entry != nullptr) kept.emplace_back(entry);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "NOTE=TOKEN in the value only"}));
  // The returned list is itself null-terminated.
  EXPECT_EQ(optimizer_environment(environment.data()).back(), nullptr);
}

TEST(OptimizerCommand, BareNameIsResolvedOnAbsolutePathEntriesOnly) {
  test::TempFolder folder;
  const fs::path tool = folder.write_file("bin/my-optimizer", "#!/bin/sh\n");
  folder.write_file("bin/a-folder/placeholder", "");
  // A relative entry (the working folder) is never searched; a folder of that name is no program.
  EXPECT_EQ(resolve_on_path("my-optimizer", "bin:" + (folder / "bin").string()), tool);
  // A folder found on the search path does not count as a program, so the result is an empty path.
  EXPECT_EQ(resolve_on_path("a-folder", (folder / "bin").string()), fs::path());
  // With only a relative entry, nothing is searched and the result is empty.
  EXPECT_EQ(resolve_on_path("my-optimizer", "bin"), fs::path());

  const auto command =
      capture_optimizer_identity("my-optimizer", std::chrono::seconds(300), (folder / "bin").string());
  // The command keeps the name as given, and keeps the absolute match separately in resolved.
  EXPECT_EQ(command.path, fs::path("my-optimizer"));
  EXPECT_EQ(command.resolved, tool);
  // Only the prefix is checked. The rest of the identity holds the digest and other settings.
  EXPECT_NE(format_optimizer_identity(command).find("command:" + fs::canonical(tool).string() + ":"),
            std::string::npos);
}

TEST(OptimizerCommand, DefaultCommandIsTheGltfpackOnPath) {
  // The install script puts gltfpack in /usr/bin; a relative PATH entry comes first and is skipped.
  const auto command = capture_optimizer_identity("gltfpack", std::chrono::seconds(300), ".:/usr/bin");
  EXPECT_EQ(command.path, fs::path("gltfpack"));
  // Depends on gltfpack being installed at /usr/bin. The relative "." entry is passed over.
  EXPECT_EQ(command.resolved, fs::path("/usr/bin/gltfpack"));
  EXPECT_EQ(command.executable_sha256, text::sha256_hex(read_all("/usr/bin/gltfpack")));
  // The identity joins the canonical path, the executable's SHA-256, the timeout in seconds and an
  // environment tag with colons.
  EXPECT_EQ(format_optimizer_identity(command), "command:" + fs::canonical("/usr/bin/gltfpack").string() +
                                                    ":" + command.executable_sha256 +
                                                    ":timeout=300s:env=quillmere-v1");
}

TEST(OptimizerCommand, DigestIsOfTheWholeFileOrOfEmptyDataWhenItCannotBeRead) {
  test::TempFolder folder;
  // Three read blocks and one byte more, so the last block is short.
  std::string large(3 * 256 * 1024 + 1, '\0');
  // Multiplying by 7 and taking the remainder mod 251 gives bytes that differ from block to block,
  // so a block that is skipped or read twice would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const fs::path big = folder.write_file("big-optimizer", large);
  const fs::path empty = folder.write_file("empty-optimizer", "");
  folder.write_file("a-folder/placeholder", "");
  const std::string nothing = text::sha256_hex("");

  struct Case {
    fs::path path;
    std::string digest;
  };
  // A folder and a missing path both yield the digest of empty data, the same as an empty file.
  for (const Case& c : {Case{big, text::sha256_hex(large)}, Case{empty, nothing},
                        Case{folder / "a-folder", nothing}, Case{folder / "missing", nothing}}) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(capture_optimizer_identity(c.path, std::chrono::seconds(300), "").executable_sha256, c.digest);
  }
}

TEST(OptimizationProfile, ConfigurationTextIsCompactAndExact) {
  // The defaults come out in fixed member order with no spaces. 536870912 is 512 × 1024 × 1024
  // bytes.
  EXPECT_EQ(configuration_text(OptimizationProfile{}),
            "{\"profile\":\"quest3-balanced\",\"maxTextureDimension\":2048,\"generateLods\":true,"
            "\"maxVisibleTriangles\":1000000,\"maxTextureBytes\":536870912}");
}

}  // namespace
}  // namespace qm::optimization
