// The real binary, started as a user would start it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "host/listening_ports.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "persistence/document.hpp"
#include "registry/project_registry.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kDeadline = 10s;
constexpr const char* kListening = "HalvexMR Quillmere service listening";

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "authoring");
    fs::create_directories(root_ / "assets");
  }

  std::vector<std::string> args(std::uint16_t port = 0, std::uint16_t asset_port = 0) const {
    return {"--bind",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--asset-bind",
            "127.0.0.1",
            "--asset-port",
            std::to_string(asset_port),
            "--authoring-dir",
            (root_ / "authoring").string(),
            "--player-asset-root",
            (root_ / "assets").string(),
            "--data-dir",
            (root_ / "data").string()};
  }

  static std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                             std::vector<std::string> environment = {"NO_COLOR=1"}) {
    return std::make_unique<ChildProcess>(test::ChildProcessOptions{QM_SERVICE_BINARY, std::move(arguments),
                                                                    std::move(environment), std::nullopt});
  }

  static void expect_failure(ChildProcess& child, const std::string& stderr_text) {
    const auto exit = child.wait_for_exit(kDeadline);
    ASSERT_TRUE(exit && exit->exit_code) << "still running or killed";
    EXPECT_EQ(*exit->exit_code, 1);
    EXPECT_EQ(child.stderr_text(), stderr_text);
    EXPECT_EQ(child.stdout_text().find(kListening), std::string::npos);
  }

  // Ctrl-C ends it with status 0.
  static void expect_clean_stop(ChildProcess& child) {
    child.send_signal(SIGINT);
    const auto exit = child.wait_for_exit(kDeadline);
    ASSERT_TRUE(exit && exit->exit_code);
    EXPECT_EQ(*exit->exit_code, 0) << child.stderr_text();
  }

  test::TempFolder folder_;
  fs::path root_;
};

TEST_F(ServiceProcess, HelpIsOneErrorLineOnStandardError) {
  auto child = start({"--help"});
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 1);
  EXPECT_EQ(child->stdout_text(), "");
  const auto err = child->stderr_text();
  EXPECT_EQ(err.rfind("Error: Custom { kind: Other, error: \"", 0), 0u) << err;
  EXPECT_NE(err.find("HalvexMR Quillmere Windows service"), std::string::npos) << err;
  EXPECT_NE(err.find("\\n"), std::string::npos) << "line breaks escaped: " << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
}

// Started in the folder that holds "authoring": the relative value names an existing folder and is
// still refused.
TEST_F(ServiceProcess, PathRefusalIsQuotedInTheErrorLine) {
  auto arguments = args();
  arguments[9] = "authoring";
  ChildProcess child(test::ChildProcessOptions{QM_SERVICE_BINARY, arguments, {{"NO_COLOR=1"}}, root_});
  expect_failure(child,
                 "Error: Custom { kind: Other, error: \"--authoring-dir must be absolute: authoring\" }\n");
  EXPECT_FALSE(fs::exists(root_ / "data")) << "nothing is created for a refused command line";
}

struct StopCase {
  const char* name;
  int signal_number;
  std::vector<std::string> environment;
  bool coloured;
};

class ServiceStops : public ServiceProcess, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStops, ListensAnswersOnBothAndStopsCleanly) {
  auto child = start(args(), GetParam().environment);
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  const auto out = child->stdout_text();
  if (GetParam().coloured) {
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
  } else {
    // Started with port 0: the line names the ports the system gave.
    const std::string line = " INFO quillmere_service::host: HalvexMR Quillmere service listening ";
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    std::uint16_t logged_authoring = 0, logged_asset = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at + line.size(),
                          "authoring_address=127.0.0.1:%hu asset_address=127.0.0.1:%hu", &logged_authoring,
                          &logged_asset),
              2)
        << out;
    auto listening = test::listening_ports(child->pid());
    std::sort(listening.begin(), listening.end());
    std::vector<std::uint16_t> logged{logged_authoring, logged_asset};
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, listening);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "data"));

  const auto ports = test::listening_ports(child->pid());
  ASSERT_EQ(ports.size(), 2u);
  for (const auto port : ports) {
    const auto answer = test::http_get(port, "/anything");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << "port " << port << ": " << answer;
  }

  child->send_signal(GetParam().signal_number);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code) << "ended by a signal instead of stopping";
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
  for (const auto port : ports) EXPECT_EQ(test::http_get(port, "/"), "") << "port " << port << " still open";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ServiceStops,
    ::testing::Values(StopCase{"Interrupt", SIGINT, {"NO_COLOR=1"}, false},
                      StopCase{"Terminate", SIGTERM, {"NO_COLOR=1", "QUILLMERE_LOG=not-a-level"}, false},
                      StopCase{"ColourWhenNoColorIsEmpty", SIGINT, {"NO_COLOR="}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that keeps its connection open, idle or in the middle of a request, must not hold the
// stop back: the listeners close and the process exits without waiting for it.
TEST_F(ServiceProcess, StopDoesNotWaitForOpenConnections) {
  auto child = start(args());
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  const auto ports = test::listening_ports(child->pid());
  ASSERT_EQ(ports.size(), 2u);
  std::vector<int> clients;
  for (const auto port : ports) {
    for (const char* sent : {"", "GET /authoring/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::send(fd, sent, std::strlen(sent), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
  }
  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  for (const int fd : clients) ::close(fd);
  ASSERT_TRUE(exit && exit->exit_code) << "still running with open connections, or killed";
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_F(ServiceProcess, LogFilterCanHideTheListeningEvent) {
  auto child = start(args(), {"NO_COLOR=1", "QUILLMERE_LOG=warn"});
  const auto ports = test::wait_for_listening_ports(child->pid(), 2, kDeadline);
  ASSERT_EQ(ports.size(), 2u);
  // Without the listening line, an answer is what shows that serving (and the stop handler) began:
  // the ports listen a moment before that.
  for (const auto port : ports)
    ASSERT_EQ(test::wait_for_http_answer(port, "/x", kDeadline).rfind("HTTP/1.1 404", 0), 0u);
  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0);
  EXPECT_EQ(child->stdout_text(), "");
}

TEST_F(ServiceProcess, AuthoringPortInUse) {
  test::TakenPort taken;
  auto child = start(args(taken.port(), 0));
  expect_failure(*child, "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
  EXPECT_TRUE(fs::is_directory(root_ / "data")) << "the data folder comes first";
}

TEST_F(ServiceProcess, AssetPortInUse) {
  test::TakenPort taken;
  auto child = start(args(0, taken.port()));
  expect_failure(*child, "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
}

TEST_F(ServiceProcess, FileWhereTheDataFolderShouldBe) {
  std::ofstream(root_ / "data") << "not a folder";
  auto child = start(args());
  expect_failure(*child, "Error: Os { code: 17, kind: AlreadyExists, message: \"File exists\" }\n");
}

TEST_F(ServiceProcess, NoUsableDataFolderAsksForDataDir) {
  auto arguments = args();
  arguments.resize(arguments.size() - 2);  // no --data-dir
  auto child = start(arguments, {"NO_COLOR=1", "HOME=relative", "PROGRAMDATA="});
  expect_failure(*child,
                 "Error: Custom { kind: Other, error: \"no data folder: none of PROGRAMDATA, LOCALAPPDATA, "
                 "XDG_DATA_HOME or HOME holds an absolute path; give one with --data-dir\" }\n");
}

// A stored document whose content does not match its checksum.
std::string tampered_document(std::string_view kind) {
  return "{\"kind\": \"" + std::string(kind) +
         "\", \"revision\": 1, \"updatedAtUtc\": \"2025-01-01T00:00:00Z\", \"sha256\": \"" +
         std::string(64, '0') + "\", \"data\": {}}";
}

std::string tampered_registry_document() {
  registry::ProjectRegistry stored;
  stored.project_uuid = *text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
  stored.source_ifx = "show.ifx";
  const std::string checksum = persistence::document_checksum(stored);
  stored.source_ifx = "edited.ifx";
  return persistence::write_envelope({"quillmere.registry.v1", 1, {}, checksum}, [&](json::Writer& writer) {
    json::Codec<registry::ProjectRegistry>::write(writer, stored);
  });
}

struct StoredDocumentCase {
  const char* name;
  const char* file;
  std::string content;
  std::string error_line;
};

class BrokenStoredDocument : public ServiceProcess,
                             public ::testing::WithParamInterface<StoredDocumentCase> {};

TEST_P(BrokenStoredDocument, StopsStartUpBeforeAnyListener) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / GetParam().file) << GetParam().content;
  auto child = start(args());
  expect_failure(*child, GetParam().error_line);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, BrokenStoredDocument,
    ::testing::Values(StoredDocumentCase{"SceneChecksum", "scene.doc",
                                         tampered_document("quillmere.scene.v1"), "Error: Checksum\n"},
                      StoredDocumentCase{
                          "SceneNotJson", "scene.doc", "{",
                          "Error: Json(Error(\"EOF while parsing an object\", line: 1, column: 1))\n"},
                      StoredDocumentCase{"RegistryChecksum", "registry.doc", tampered_registry_document(),
                                         "Error: Document(Checksum)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceProcess, StartsWithValidStoredDocuments) {
  const json::Value scene =
      json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", json::Array{}}};
  ASSERT_TRUE(
      persistence::save_document_blocking(root_ / "data" / "scene.doc", "quillmere.scene.v1", 3, scene));
  auto child = start(args());
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
}

// Each folder is served by its own listener only.
struct ServedFile {
  const char* name;
  const char* file;  // under the test root
  const char* content;
  const char* target;
};

class ServiceProcessServes : public ServiceProcess, public testing::WithParamInterface<ServedFile> {};

TEST_P(ServiceProcessServes, FromOneListenerOnly) {
  std::ofstream(root_ / GetParam().file) << GetParam().content;
  const std::string content = GetParam().content;
  auto child = start(args());
  // The listening line comes once the stop handler is armed: a SIGINT after it always stops cleanly.
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  const auto ports = test::wait_for_listening_ports(child->pid(), 2, kDeadline);
  ASSERT_EQ(ports.size(), 2u) << child->stderr_text();
  int served = 0;
  for (const auto port : ports) {
    const auto answer = test::http_get(port, GetParam().target);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) continue;
    ++served;
    EXPECT_EQ(answer.substr(answer.size() - content.size()), content) << answer;
  }
  EXPECT_EQ(served, 1);
  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Folders, ServiceProcessServes,
                         testing::Values(ServedFile{"PlayerAssets", "assets/hello.txt",
                                                    "hello from the player folder", "/hello.txt"},
                                         ServedFile{"AuthoringApplication", "authoring/index.html",
                                                    "<p>authoring page</p>", "/authoring/"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection to 127.0.0.1:port that has sent `request`; -1 when connecting failed.
int connect_and_send(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives within two seconds, up to 4 KiB.
std::string first_bytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return "";
  char bytes[4096];
  const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
  return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "";
}

// Downloads larger than the socket buffers, reset by their clients on both listeners, leave the
// process serving; the asset listener answers a request with a body without reading it; and the
// descriptor soft limit was raised to the hard limit at start-up.
TEST_F(ServiceProcess, SurvivesResetDownloadsAndReadsNoAssetBodies) {
  for (const char* file : {"assets/big.glb", "authoring/big.glb"}) {
    std::ofstream(root_ / file).close();
    fs::resize_file(root_ / file, 64 * 1024 * 1024);  // sparse: costs no disk
  }
  auto child = start(args());
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  const auto ports = test::wait_for_listening_ports(child->pid(), 2, kDeadline);
  ASSERT_EQ(ports.size(), 2u);
  int resets = 0;
  std::optional<std::uint16_t> asset_port;
  for (const auto port : ports) {
    for (const char* target : {"/big.glb", "/authoring/big.glb"}) {
      for (int round = 0; round < 4; ++round) {
        const int fd =
            connect_and_send(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GE(fd, 0);
        const bool downloading = first_bytes(fd).rfind("HTTP/1.1 200", 0) == 0;
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        if (!downloading) break;
        ++resets;
        if (std::string_view(target) == "/big.glb") asset_port = port;
      }
    }
  }
  EXPECT_EQ(resets, 8) << "one download per listener, four times each";
  ASSERT_TRUE(asset_port);
  for (const auto port : ports) {
    EXPECT_EQ(test::http_get(port, "/anything").rfind("HTTP/1.1 404", 0), 0u) << "port " << port;
  }

  // The announced body is never sent: an answer proves it was not waited for.
  const int fd = connect_and_send(
      *asset_port, "POST /big.glb HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n");
  ASSERT_GE(fd, 0);
  const std::string answer = first_bytes(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "no answer: the body is being waited for";
  EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;

  std::ifstream limits("/proc/" + std::to_string(child->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }

  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code) << "ended by a signal";
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
}

TEST_F(ServiceProcess, CatalogueScanFailureStopsStartUpWithItsMessage) {
  // A model the scan lists but cannot describe: a link to nothing.
  fs::create_directories(root_ / "assets" / "assets");
  fs::create_symlink(root_ / "gone.glb", root_ / "assets" / "assets" / "broken.glb");
  auto child = start(args());
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code) << "still running or killed";
  EXPECT_EQ(*exit->exit_code, 1);
  // The scan's own message, as a quoted text on the one error line.
  const std::string err = child->stderr_text();
  EXPECT_EQ(err.rfind("Error: \"", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with("\"\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(child->stdout_text().find(kListening), std::string::npos);
}

// A file where the service keeps one of its folders: start-up either refuses with the one error
// line and status 1, or serves (the folder is only needed later), but never aborts.
struct MisplacedFileCase {
  const char* name;
  const char* file;
  std::optional<std::string> error_line;  // none: the service starts
};

class MisplacedFile : public ServiceProcess, public ::testing::WithParamInterface<MisplacedFileCase> {};

TEST_P(MisplacedFile, RefusesWithOneLineOrServes) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / GetParam().file) << "not a folder";
  auto child = start(args());
  if (GetParam().error_line) {
    expect_failure(*child, *GetParam().error_line);
    return;
  }
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  child->send_signal(SIGINT);
  const auto exit = child->wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exit_code) << "ended by a signal";
  EXPECT_EQ(*exit->exit_code, 0) << child->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Folders, MisplacedFile,
                         ::testing::Values(
                             MisplacedFileCase{
                                 "OptimizationCache", "optimization-cache",
                                 "Error: optimization local state must initialize: OptimizationApiError "
                                 "{ status: 422, message: \"Not a directory\" }\n"},
                             MisplacedFileCase{"Imports", "imports", std::nullopt},
                             MisplacedFileCase{"Credentials", "credentials", std::nullopt},
                             MisplacedFileCase{"Workspaces", "workspaces", std::nullopt},
                             MisplacedFileCase{"Templates", "templates", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a process killed mid-write leaves, named exactly as our writers name it, among entries of
// the same folders that are the user's or merely look alike.
struct LeftoverEntry {
  std::string path;  // under the test root; "data" is the data folder, "ifx" the IFX file's folder
  bool folder;
  bool ours;           // removed at start-up
  bool fresh = false;  // modified just now; every other entry a quarter of an hour ago
};

std::vector<LeftoverEntry> leftover_table(bool fresh_beside_ifx_removed) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string digest(64, 'c');
  const std::string work = ".tmp-" + std::string(64, 'a') + "-" + uuid;
  constexpr bool kFolder = true, kFile = false, kOurs = true, kTheirs = false, kFresh = true;
  return {
      {"data/.atomicwriteAb12Cd", kFolder, kOurs},
      {"data/credentials/.atomicwriteZZ9x0q", kFolder, kOurs},
      {"data/workspaces/demo-room/.atomicwrite000aaa", kFolder, kOurs},
      {"data/workspaces/demo-room/template-customisations/.atomicwriteQwErTy", kFolder, kOurs},
      {"data/workspaces/demo-room/.atomicwriteNew123", kFolder, kOurs, kFresh},
      {"ifx/.atomicwritexYz123", kFolder, kOurs},
      // Beside an IFX file outside the data folder a save of another service may be in progress.
      {"ifx/.atomicwriteNew456", kFolder, fresh_beside_ifx_removed, kFresh},
      {"data/imports/.download-" + uuid, kFile, kOurs},
      {"data/imports/.download-" + uuid + ".a1B2c3", kFile, kOurs},
      {"data/imports/" + digest + "/attribution.json.Xy12Zw", kFile, kOurs},
      {"data/optimization-cache/" + work, kFolder, kOurs},
      // Other names, other kinds, other places.
      {"data/.atomicwriteAb12C", kFolder, kTheirs},
      {"data/.atomicwriteAb12Cde", kFolder, kTheirs},
      {"data/.atomicwrite-b12Cd", kFolder, kTheirs},
      {"data/.atomicwriteFile12", kFile, kTheirs},
      {"data/notes.atomicwriteAb12Cd", kFolder, kTheirs},
      {"data/other/.atomicwriteAb12Cd", kFolder, kTheirs},
      {"data/workspaces/demo-room/scene.doc", kFile, kTheirs},
      {"data/workspaces/demo-room/assets/.atomicwriteAb12Cd", kFolder, kTheirs},
      {"ifx/show.atomicwrite", kFile, kTheirs},
      {"data/.download-" + uuid, kFile, kTheirs},
      {"data/imports/.download-notes", kFile, kTheirs},
      {"data/imports/.download-0F8FAD5B-D9CB-469F-A165-70867728950E", kFile, kTheirs},
      {"data/imports/.download-" + uuid + ".a1B2c", kFile, kTheirs},
      {"data/imports/.download-" + uuid + "-old", kFolder, kTheirs},
      {"data/imports/" + digest + "/attribution.json", kFile, kTheirs},
      {"data/imports/" + digest + "/source.archive", kFile, kTheirs},
      {"data/imports/" + digest + "/attribution.json.bak", kFile, kTheirs},
      {"data/imports/my-models/attribution.json.Xy12Zw", kFile, kTheirs},
      {"data/optimization-cache/.tmp-notes", kFolder, kTheirs},
      {"data/optimization-cache/" + std::string(64, 'a'), kFolder, kTheirs},
      {"data/optimization-cache/" + work + "x", kFolder, kTheirs},
      {"data/optimization-cache/" + work.substr(0, work.size() - 1) + "g", kFolder, kTheirs},
  };
}

struct IfxFolderCase {
  const char* name;
  const char* folder;  // under the test root
  bool fresh_removed;  // a fresh leftover beside the IFX file
};

class CrashLeftovers : public ServiceProcess, public ::testing::WithParamInterface<IfxFolderCase> {};

TEST_P(CrashLeftovers, StartRemovesExactlyTheLeftoversOfOurWriters) {
  const fs::path ifx_folder = root_ / GetParam().folder;
  fs::create_directories(ifx_folder);
  std::ofstream(ifx_folder / "show.ifx") << "not an experience";
  const auto table = leftover_table(GetParam().fresh_removed);
  const auto place = [&](const std::string& entry) {
    return entry.starts_with("ifx/") ? ifx_folder / entry.substr(4) : root_ / entry;
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(15);
  for (const auto& entry : table) {
    const fs::path path = place(entry.path);
    fs::create_directories(path.parent_path());
    if (entry.folder) {
      fs::create_directories(path);
      std::ofstream(path / "tmpfile.tmp") << "part of a write";
    } else {
      std::ofstream(path) << "part of a write";
    }
    if (!entry.fresh) fs::last_write_time(path, long_ago);
  }
  // A link with our name is not our folder, and what it points to is the user's.
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "kept.txt") << "kept";
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "data" / ".atomicwriteLnk123");

  auto arguments = args();
  arguments.push_back("--ifx-path");
  arguments.push_back((ifx_folder / "show.ifx").string());
  auto child = start(arguments);
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  for (const auto& entry : table) {
    EXPECT_EQ(fs::exists(fs::symlink_status(place(entry.path))), !entry.ours) << entry.path;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "data" / ".atomicwriteLnk123"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "kept.txt"));
  EXPECT_TRUE(fs::exists(ifx_folder / "show.ifx"));
  expect_clean_stop(*child);
}

INSTANTIATE_TEST_SUITE_P(IfxFolders, CrashLeftovers,
                         ::testing::Values(IfxFolderCase{"OutsideTheDataFolder", "show", false},
                                           IfxFolderCase{"InsideTheDataFolder", "data/show", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer read to its end (the request asked to close); empty when none came.
std::string read_answer(int fd) {
  std::string answer;
  char bytes[4096];
  for (ssize_t n; (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0;)
    answer.append(bytes, static_cast<std::size_t>(n));
  return answer;
}

// The authoring port from the listening line; 0 when the line is not there.
std::uint16_t authoring_port(const ChildProcess& child) {
  const std::string out = child.stdout_text();
  const std::string field = "authoring_address=127.0.0.1:";
  const auto at = out.find(field);
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(out.c_str() + at + field.size()));
}

// A service that saves all the time: the scene of one workspace (1,500 objects), put again and again
// on several connections, each answer counted.
class SceneSaves {
 public:
  static constexpr const char* kWorkspace = "demo-room";

  SceneSaves() {
    json::Array objects;
    for (int i = 0; i < 1500; ++i) {
      objects.push_back(json::Object{{"objectId", "object-" + std::to_string(i)},
                                     {"displayName", "Object " + std::to_string(i)},
                                     {"assetUri", "/models/object.glb"}});
    }
    const std::string scene = json::write_compact(
        json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", std::move(objects)}});
    put_ = "PUT /admin/scene?projectId=" + std::string(kWorkspace) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillmere-native-token: " + token_ +
           "\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
           std::to_string(scene.size()) + "\r\n\r\n" + scene;
  }
  ~SceneSaves() { stop(); }

  std::vector<std::string> environment() const {
    return {"NO_COLOR=1", "QUILLMERE_ADMIN_NATIVE_TOKEN=" + token_};
  }

  // Saves on `connections` connections until stop(); a refused connection ends its saver.
  void start(std::uint16_t port, int connections) {
    for (int i = 0; i < connections; ++i) {
      savers_.emplace_back([this, port] {
        while (!stopping_) {
          const int fd = connect_and_send(port, put_);
          if (fd < 0) return;
          const std::string answer = read_answer(fd);
          ::close(fd);
          if (answer.rfind("HTTP/1.1 200", 0) == 0) {
            ++saved_;
          } else if (!stopping_) {
            const std::lock_guard lock(mutex_);
            failures_.push_back(answer.substr(0, 300));
          }
        }
      });
    }
  }
  void stop() {
    stopping_ = true;
    for (auto& saver : savers_) saver.join();
    savers_.clear();
  }
  // Waits until `count` saves have been answered 200; false at the deadline.
  bool wait_for_saves(int count) const {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (saved_ < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return saved_ >= count;
  }
  int saved() const { return saved_; }
  // Answers other than 200 that came while saving was still wanted.
  std::vector<std::string> failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
  }
  std::string scene_request() const {
    return "GET /admin/scene?projectId=" + std::string(kWorkspace) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillmere-native-token: " + token_ +
           "\r\nconnection: close\r\n\r\n";
  }

 private:
  const std::string token_ = std::string(40, 't');
  std::string put_;
  std::atomic<int> saved_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
  std::vector<std::thread> savers_;
};

// Killed again and again while saving a workspace's scene on several connections: the next start
// leaves no temporary folder of those saves, keeps the user's look-alike beside them, and the
// stored scene still loads.
TEST_F(ServiceProcess, StartAfterKillsDuringSavesLeavesNoTemporaryFolder) {
  const fs::path workspace = root_ / "data" / "workspaces" / SceneSaves::kWorkspace;
  fs::create_directories(workspace);
  fs::create_directory(workspace / ".atomicwrite.notes");
  // Folders named as the atomic replace names its own: ".atomicwrite" and six letters or digits.
  const auto leftovers = [&workspace] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(workspace)) {
      const std::string name = entry.path().filename().string();
      count += name.size() == 18 && name.starts_with(".atomicwrite") &&
               std::all_of(name.begin() + 12, name.end(), [](unsigned char c) { return std::isalnum(c); });
    }
    return count;
  };

  int left_by_kills = 0;
  for (int round = 0; round < 6; ++round) {
    SceneSaves saves;
    auto child = start(args(), saves.environment());
    ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
    const auto port = authoring_port(*child);
    ASSERT_NE(port, 0);
    saves.start(port, 4);
    // The kill lands after a varying number of saves, while the other connections are saving.
    EXPECT_TRUE(saves.wait_for_saves(1 + round % 4)) << "round " << round;
    child->send_signal(SIGKILL);
    child->wait_for_exit(kDeadline);
    saves.stop();
    left_by_kills += leftovers();
  }

  SceneSaves saves;
  auto child = start(args(), saves.environment());
  ASSERT_TRUE(child->wait_for_stdout(kListening, kDeadline)) << child->stderr_text();
  EXPECT_EQ(leftovers(), 0) << left_by_kills << " left by the kills";
  EXPECT_TRUE(fs::exists(workspace / ".atomicwrite.notes"));
  const int fd = connect_and_send(authoring_port(*child), saves.scene_request());
  ASSERT_GE(fd, 0);
  const std::string answer = read_answer(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"object-1499\""), std::string::npos) << "the stored scene is whole";
  RecordProperty("left_by_kills", left_by_kills);
  child->send_signal(SIGINT);
  child->wait_for_exit(kDeadline);
}

// A second service on a data folder in use refuses at once, before it sweeps or binds anything:
// the first one's saves in progress all complete.
TEST_F(ServiceProcess, SecondServiceOnTheDataFolderRefusesWhileTheFirstSaves) {
  SceneSaves saves;
  auto first = start(args(), saves.environment());
  ASSERT_TRUE(first->wait_for_stdout(kListening, kDeadline)) << first->stderr_text();
  saves.start(authoring_port(*first), 4);
  ASSERT_TRUE(saves.wait_for_saves(2));

  for (int attempt = 0; attempt < 5; ++attempt) {
    const int before = saves.saved();
    auto second = start(args(), saves.environment());
    expect_failure(*second, "Error: Custom { kind: Other, error: \"data folder " + (root_ / "data").string() +
                                " is in use by another Quillmere service\" }\n");
    // Saves go on across the refusal: one that was in progress while it started completes.
    EXPECT_TRUE(saves.wait_for_saves(before + 2)) << "attempt " << attempt;
  }
  saves.stop();
  EXPECT_EQ(saves.failures(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(root_ / "data" / ".quillmere.lock"));
  expect_clean_stop(*first);
}

// The lock goes with its process: after a kill -9 the next start takes the folder and serves.
TEST_F(ServiceProcess, StartAfterAKillTakesTheDataFolder) {
  auto first = start(args());
  ASSERT_TRUE(first->wait_for_stdout(kListening, kDeadline)) << first->stderr_text();
  first->send_signal(SIGKILL);
  const auto killed = first->wait_for_exit(kDeadline);
  ASSERT_TRUE(killed && killed->signal);
  EXPECT_TRUE(fs::exists(root_ / "data" / ".quillmere.lock")) << "the lock file is never deleted";

  auto next = start(args());
  ASSERT_TRUE(next->wait_for_stdout(kListening, kDeadline)) << next->stderr_text();
  expect_clean_stop(*next);
}

}  // namespace
}  // namespace qm::host
