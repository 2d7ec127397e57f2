// How soon the service listens: from spawning it in an empty data folder (both ports 0) to its
// listening line, next to spawning and reaping `true`, with its resident memory (VmRSS) at that
// moment; then, in a data folder holding one workspace whose scene has 5,000 objects (about
// 1.6 MB), how long the first request naming that workspace (GET /admin/scene) takes. Medians over the
// rounds.
//   startup_bench [service-binary] [rounds]      (build it Release: -DQM_BENCH=ON)
// Goal: listening within 8x the start of `true`, under 12 MB resident, as a position-independent
// executable linking the system's shared libraries.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "persistence/document.hpp"
#include "workspace/paths.hpp"

// Lets `run_true` hand its own environment to `true`, while the service gets only the two
// variables built in `start_service`.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef QM_SERVICE_BINARY
// `posix_spawn` does not search PATH, so this bare default resolves against the current directory
// unless the build defines a path.
#define QM_SERVICE_BINARY "quillmere-service"
#endif

// `start_service` waits for this text, followed by a newline, on the service's standard output.
constexpr const char* kListening = "HalvexMR Quillmere service listening";
constexpr const char* kWorkspace = "bench-room";
// The same token is given to the service through its environment and sent back in the admin
// request header.
constexpr const char* kToken = "startup-bench-admin-token-0123456789abcdef";
constexpr std::size_t kObjects = 5000;
constexpr std::size_t kSceneBytes = 1'600'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the value by copy so sorting leaves the caller's data intact. For an even count it picks
// the upper middle value: with 20 rounds, index 10. An empty vector yields 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A scene of kObjects objects, each display name padded by `padding` bytes.
qm::json::Value make_scene(std::size_t padding) {
  qm::json::Array objects;
  for (std::size_t i = 0; i < kObjects; ++i) {
    const std::string id = "object-" + std::to_string(i);
    objects.push_back(qm::json::Object{
        {"objectId", id},
        {"displayName", "Object " + std::to_string(i) + std::string(padding, '.')},
        {"assetUri", "/models/" + id + ".glb"},
        {"placementIntent",
         qm::json::Object{{"mode", "room-frame"}, {"x", 0.25 * double(i)}, {"y", 1.5}, {"z", -2.0}}}});
  }
  // Every object differs only by index and padding, so the saved size grows about linearly with
  // `padding`.
  return qm::json::Object{{"kind", "HalvexMRSpatialScene"}, {"version", 1}, {"objects", std::move(objects)}};
}

// Writes the scene document at about kSceneBytes: once unpadded to learn the overhead, then padded.
bool write_scene(const fs::path& path) {
  // The first save measures the unpadded size. The padding is then spread over the objects. If the
  // bare save were 600,000 bytes, each name would get (1,600,000 − 600,000) / 5,000 = 200 dots.
  // Integer division can leave the file slightly under target, and a bare save already at or over
  // target gets no padding.
  if (!qm::persistence::save_document_blocking(path, "quillmere.scene.v1", 0, make_scene(0))) return false;
  const std::size_t bare = fs::file_size(path);
  const std::size_t padding = bare < kSceneBytes ? (kSceneBytes - bare) / kObjects : 0;
  return static_cast<bool>(
      qm::persistence::save_document_blocking(path, "quillmere.scene.v1", 1, make_scene(padding)));
}

// `out` is the read end of the child's stdout pipe and stays open until `stop_service` closes it.
// A `port` of 0 means no address was found in the output.
struct Started {
  pid_t pid = -1;
  int out = -1;
  double listen_ms = 0;
  long rss_kb = 0;
  std::uint16_t port = 0;
};

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A status line reads like "VmRSS:   10240 kB". `atol` skips the spaces after the colon and
    // stops at the unit, giving kilobytes; a missing line gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Spawns the service and waits (at most 30 s) for its listening line on standard output.
std::optional<Started> start_service(const std::string& binary, const fs::path& dir) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const std::string data = (dir / "data").string(), authoring = (dir / "authoring").string(),
                    assets = (dir / "assets").string();
  // Port 0 for both listeners lets the kernel pick free ports, so rounds never collide on a busy
  // port.
  std::vector<std::string> args = {binary, "--bind",          "127.0.0.1", "--port",
                                   "0",    "--asset-bind",    "127.0.0.1", "--asset-port",
                                   "0",    "--authoring-dir", authoring,   "--player-asset-root",
                                   assets, "--data-dir",      data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string no_color = "NO_COLOR=1", token = std::string("QUILLMERE_ADMIN_NATIVE_TOKEN=") + kToken;
  // This array replaces the child's entire environment. NO_COLOR asks for plain output so the
  // listening text can be matched byte for byte.
  char* envp[] = {no_color.data(), token.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes stdout and both original pipe descriptors are
  // closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  Started started;
  // The clock starts before the spawn, so listening time includes spawn cost, just as `run_true`
  // includes it.
  const Clock::time_point begin = Clock::now();
  const bool spawned = posix_spawn(&started.pid, binary.c_str(), &actions, nullptr, argv.data(), envp) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  started.out = pipe_fds[0];
  if (!spawned) return std::nullopt;

  std::string output;
  const Clock::time_point deadline = begin + std::chrono::seconds(30);
  // The loop waits for a newline after the listening text, so the rest of that line, including the
  // address parsed below, has arrived.
  while (output.find(kListening) == std::string::npos ||
         output.find('\n', output.find(kListening)) == std::string::npos) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{started.out, POLLIN, 0};
    // `poll` waits only for what remains of the 30 s; a timeout or error ends the attempt.
    if (left <= 0 || ::poll(&p, 1, left) != 1) return std::nullopt;
    char bytes[4096];
    const ssize_t n = ::read(started.out, bytes, sizeof bytes);
    // A return of 0 means the child closed stdout or exited before announcing.
    if (n <= 0) return std::nullopt;
    output.append(bytes, static_cast<std::size_t>(n));
  }
  started.listen_ms = millis(Clock::now() - begin);
  // Memory is sampled at the moment the line is seen, before any request is served.
  started.rss_kb = resident_kb(started.pid);
  const std::string field = "authoring_address=127.0.0.1:";
  const auto at = output.find(field);
  // `atoi` reads the digits after the colon and stops at the first non-digit; without the field
  // the port stays 0.
  if (at != std::string::npos)
    started.port = static_cast<std::uint16_t>(std::atoi(output.c_str() + at + field.size()));
  return started;
}

void stop_service(Started& started) {
  ::kill(started.pid, SIGINT);
  int status = 0;
  ::waitpid(started.pid, &status, 0);
  ::close(started.out);
}

// Measures the baseline: spawning `true` through a PATH search and reaping it. A failed spawn
// returns 0, which is why the ratio at print time is guarded.
double run_true() {
  pid_t pid = -1;
  char name[] = "true";
  char* argv[] = {name, nullptr};
  const Clock::time_point begin = Clock::now();
  if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return millis(Clock::now() - begin);
}

// One admin GET with "connection: close", read to the end; the status code, or 0.
int http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  // "Connection: close" makes the server end the stream after its reply, so the `recv` loop ends
  // at 0.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillmere-native-token: " + kToken +
                              "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char bytes[16384];
  for (ssize_t n; (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0;)
    answer.append(bytes, static_cast<std::size_t>(n));
  ::close(fd);
  // For a reply starting "HTTP/1.1 200 OK", `atoi` at offset 9 gives 200; any other start gives 0.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace

// Whether the binary is a position-independent executable: its ELF type is ET_DYN, not ET_EXEC.
bool is_position_independent(const std::string& binary) {
  std::ifstream file(binary, std::ios::binary);
  // Eighteen bytes cover the four-byte ELF magic and the two-byte `e_type` at offset 16.
  unsigned char header[18] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  constexpr unsigned kDynamic = 3;  // e_type at offset 16, little-endian on the machines we run on
  return header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' &&
         (header[16] | (header[17] << 8)) == kDynamic;
}

int main(int argc, char** argv) {
  // An empty first argument also falls back to the default binary.
  const std::string binary = argc > 1 && *argv[1] ? argv[1] : QM_SERVICE_BINARY;
  // `atoi` returns 0 for non-numeric text, which the `max` raises to a single round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const fs::path root = fs::temp_directory_path() / ("qm-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  // Empty data folder each round: listening time and memory against `true`.
  std::vector<double> listen, truth, rss;
  for (int round = 0; round < rounds; ++round) {
    // A fresh folder each round ensures every start sees an empty data folder. `true` is timed in
    // the same round, just before the service.
    const fs::path dir = root / ("empty-" + std::to_string(round));
    fs::create_directories(dir / "authoring");
    fs::create_directories(dir / "assets");
    truth.push_back(run_true());
    auto started = start_service(binary, dir);
    if (!started) {
      std::fprintf(stderr, "the service did not listen within 30 s\n");
      fs::remove_all(root);
      return 1;
    }
    listen.push_back(started->listen_ms);
    // The kilobytes from VmRSS are divided by 1024 to report MB.
    rss.push_back(double(started->rss_kb) / 1024.0);
    stop_service(*started);
  }

  // One workspace with the large scene, already on disk before each start.
  const fs::path seeded = root / "seeded";
  fs::create_directories(seeded / "authoring");
  fs::create_directories(seeded / "assets");
  // Lays the scene out where the service looks for workspace `bench-room` under the seeded data
  // folder. It is written once and reused by every round.
  const auto paths = qm::workspace::workspace_paths(seeded / "data", kWorkspace);
  fs::create_directories(paths.dir);
  if (!write_scene(paths.scene)) {
    std::fprintf(stderr, "could not write the scene\n");
    fs::remove_all(root);
    return 1;
  }
  const auto scene_bytes = fs::file_size(paths.scene);
  std::vector<double> first;
  for (int round = 0; round < rounds; ++round) {
    auto started = start_service(binary, seeded);
    // A missing port is fatal here because the request below needs it.
    if (!started || started->port == 0) {
      std::fprintf(stderr, "the service did not listen within 30 s\n");
      fs::remove_all(root);
      return 1;
    }
    // The timing covers connect, send and reading the whole reply, so it includes loading the 1.6
    // MB scene on first use.
    const Clock::time_point begin = Clock::now();
    const int status = http_get(started->port, std::string("/admin/scene?projectId=") + kWorkspace);
    first.push_back(millis(Clock::now() - begin));
    // The service is stopped before the status is checked, so it is reaped even when the round
    // fails.
    stop_service(*started);
    if (status != 200) {
      std::fprintf(stderr, "the first request naming the workspace answered %d\n", status);
      fs::remove_all(root);
      return 1;
    }
  }
  fs::remove_all(root);

  // Medians are taken after all rounds. When every `true` spawn failed, the ratio prints as 0.
  const double listen_ms = median(listen), true_ms = median(truth), rss_mb = median(rss);
  std::printf("rounds %d\n", rounds);
  std::printf("start of true                    median %7.2f ms\n", true_ms);
  std::printf("listening, empty data folder     median %7.2f ms  (%.1fx true; goal 8x)\n", listen_ms,
              true_ms > 0 ? listen_ms / true_ms : 0.0);
  std::printf("resident when listening          median %7.2f MB  (goal under 12 MB)\n", rss_mb);
  std::printf("position-independent executable  %s  (goal yes)\n",
              is_position_independent(binary) ? "yes" : "no");
  std::printf("first request naming a workspace median %7.2f ms  (scene %.2f MB, %zu objects)\n",
              median(first), double(scene_bytes) / 1e6, kObjects);
  return 0;
}
