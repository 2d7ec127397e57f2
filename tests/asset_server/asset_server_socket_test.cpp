// The asset router on a real loopback listener: what headsets see on the wire.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asset_server/asset_router.hpp"
#include "asset_tree.hpp"
#include "json/reader.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "net/test_server.hpp"

namespace qm::asset_server {
namespace {

using net::test::RawClient;
using net::test::SourceAddress;
using test::AssetTree;
namespace fs = std::filesystem;

// Serves the router the way the host does: peer addresses off, a few threads.
class AssetListener {
 public:
  explicit AssetListener(std::shared_ptr<const net::Router> router, net::ServerOptions options = {})
      : io_(2) {
    net::BindResult bound = net::Listener::bind(io_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind failed");
    options.provide_peer_address = false;
    server_ = std::make_shared<net::Server>(io_, std::move(bound.listener), std::move(router), options);
    server_->start();
    port_ = server_->local_port();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AssetListener() {
    server_->stop_accepting();
    server_->shutdown();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<net::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

std::string get_request(std::string_view path, std::string_view extra = {}, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: 192.168.1.20:8788\r\n" +
         std::string(extra) + "\r\n";
}

class AssetServerSocket : public testing::Test {
 protected:
  AssetTree tree;
  std::unique_ptr<AssetListener> listener;

  void SetUp() override {
    tree.write(tree.content / "Object3D/Odd/My Model #1 100%41?.glb", "odd-model-bytes");
    tree.write(tree.content / "Object3D/Odd/tab\there.glb", "tab-model-bytes");
    auto router = build_asset_router(tree.config());
    ASSERT_TRUE(router.has_value()) << router.error().display();
    listener = std::make_unique<AssetListener>(*router);
  }
};

TEST(BuildAssetRouter, ReturnsTheScanErrorUnchanged) {
  AssetTree tree;
  AssetServerConfig config = tree.config();
  config.player_asset_root = tree.base / "missing";
  auto router = build_asset_router(config);
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().kind(), AssetServerError::Kind::RootNotFound);
  EXPECT_EQ(router.error().display(), "player asset root not found: " + (tree.base / "missing").string() +
                                          " (No such file or directory (os error 2))");
}

TEST_F(AssetServerSocket, HeadSendsTheLengthAndNoBody) {
  RawClient client(listener->port());
  client.send(get_request("/data/thousand.bin", {}, "HEAD"));
  auto head = client.read_response(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(*head->headers.find("content-length"), "1000");
  EXPECT_EQ(head->body, "");
  // The next answer on the same connection starts right away: no body bytes were sent.
  client.send(get_request("/data/thousand.bin", "range: bytes=-100\r\n"));
  auto range = client.read_response();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206u);
  EXPECT_EQ(*range->headers.find("content-range"), "bytes 900-999/1000");
  EXPECT_EQ(range->body, AssetTree::thousand().substr(900));

  client.send(get_request("/manifest.json", {}, "HEAD"));
  auto manifest = client.read_response(true);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_NE(*manifest->headers.find("content-length"), "0");
  EXPECT_EQ(manifest->body, "");
}

// Above the size answered from memory the body goes out from the file itself: a range must start
// at its offset there too, and the next answer on the connection must follow it cleanly.
TEST_F(AssetServerSocket, StreamedRangeStartsAtItsOffset) {
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  tree.write(tree.player / "large.bin", large);
  RawClient client(listener->port());
  client.send(get_request("/large.bin", "range: bytes=1000-\r\n"));
  auto range = client.read_response();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206u);
  EXPECT_EQ(*range->headers.find("content-range"), "bytes 1000-307199/307200");
  EXPECT_EQ(range->body, large.substr(1000));
  client.send(get_request("/large.bin", "range: bytes=-100000\r\n"));
  auto suffix = client.read_response();
  ASSERT_TRUE(suffix.has_value());
  EXPECT_EQ(suffix->status, 206u);
  EXPECT_EQ(suffix->body, large.substr(large.size() - 100000));
  client.send(get_request("/large.bin"));
  auto whole = client.read_response();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(whole->body, large);
}

TEST_F(AssetServerSocket, ManifestUrlsFetchTheVeryFiles) {
  RawClient client(listener->port());
  client.send(get_request("/manifest.json"));
  auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer->headers.find("cache-control"), "no-store");
  auto manifest = json::parse(answer->body);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->find("playerAssetBaseUrl")->as_string(), "http://192.168.1.20:8788");
  const auto& models = manifest->find("models")->as_array();
  ASSERT_EQ(models.size(), 3u);
  for (const auto& model : models) {
    const std::string url = model.find("url")->as_string();
    ASSERT_TRUE(url.starts_with("http://192.168.1.20:8788/")) << url;
    const std::string path = url.substr(std::string("http://192.168.1.20:8788").size());
    std::ifstream in(model.find("sourcePath")->as_string(), std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    // A fragment a client leaves on the URL names the same file.
    for (const std::string& target : {path, path + "#part"}) {
      client.send(get_request(target));
      auto file = client.read_response();
      ASSERT_TRUE(file.has_value()) << target;
      EXPECT_EQ(file->status, 200u) << target;
      EXPECT_EQ(file->body, expected.str()) << target;
      EXPECT_EQ(*file->headers.find("content-type"), "model/gltf-binary");
    }
  }
}

TEST_F(AssetServerSocket, Http10RequestWithoutHostGetsThePlaceholder) {
  RawClient client(listener->port());
  client.send("GET / HTTP/1.0\r\n\r\n");
  auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  auto manifest = json::parse(answer->body);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->find("playerAssetBaseUrl")->as_string(), "http://<PLAYER_PC_LAN_IP>:8788");
}

TEST_F(AssetServerSocket, ForbiddenPathsAndMethodsOnTheWire) {
  RawClient client(listener->port());
  client.send(get_request("/%2e%2e/outside/secret.txt"));
  auto traversal = client.read_response();
  ASSERT_TRUE(traversal.has_value());
  EXPECT_EQ(traversal->status, 403u);
  EXPECT_EQ(traversal->body, "Forbidden.");
  client.send("POST /manifest.json HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}");
  auto post = client.read_response();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->body, "Only GET, HEAD, and OPTIONS are supported.");
  client.send("OPTIONS /x HTTP/1.1\r\nhost: x\r\n\r\n");
  auto options = client.read_response();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 204u);
  EXPECT_EQ(*options->headers.find("access-control-allow-origin"), "*");
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A server that reads the file into memory would grow by the whole 2 GiB; streaming keeps the
// growth to allocator noise. The file is sparse, so it costs no disk, and the client only counts
// the bytes it receives.
TEST_F(AssetServerSocket, StreamsATwoGibFileWithFlatMemory) {
  constexpr std::uint64_t kSize = 2ull << 30;
  const fs::path big = tree.player / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, kSize);

  RawClient head_client(listener->port());
  head_client.send(get_request("/big.bin", {}, "HEAD"));
  auto head_answer = head_client.read_response(true);
  ASSERT_TRUE(head_answer.has_value());
  EXPECT_EQ(*head_answer->headers.find("content-length"), "2147483648");

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A stalled server fails the test instead of hanging it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<char> buffer(1 << 20);
  const std::uint64_t before = resident_kib();

  const std::string request = get_request("/big.bin");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::uint64_t peak = before;
  std::string head;
  std::uint64_t body = 0;
  std::uint64_t next_sample = 0;
  bool zeros_only = true;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(chunk);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string_view first = std::string_view(head).substr(end + 4);
      zeros_only = first.find_first_not_of('\0') == std::string_view::npos;
      body = first.size();
      head.resize(end + 4);
    } else {
      zeros_only = zeros_only && chunk.find_first_not_of('\0') == std::string_view::npos;
      body += chunk.size();
    }
    if (body >= next_sample) {
      peak = std::max(peak, resident_kib());
      next_sample += 64ull << 20;
    }
    if (body >= kSize) break;
  }
  const std::uint64_t after = resident_kib();
  ::close(fd);
  RecordProperty("resident_kib_before", std::to_string(before));
  RecordProperty("resident_kib_peak", std::to_string(peak));
  RecordProperty("resident_kib_after", std::to_string(after));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("content-length: 2147483648\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, kSize);
  EXPECT_TRUE(zeros_only);
  EXPECT_LT(peak - before, 8u * 1024u) << "resident memory grew by " << (peak - before) << " KiB at its peak";
  EXPECT_LT(after > before ? after - before : 0, 8u * 1024u)
      << "resident memory before " << before << " KiB, after " << after << " KiB";
}

// Remote peers that fill their share of the listener with slow readers of a large file (four
// from each of four addresses, at a cap of 20) leave loopback clients answered all along; a fifth
// peer is answered once the readers have been slow for 5 s, one of them giving way.
TEST_F(AssetServerSocket, SlowReadersOfALargeFileLeaveOthersAnswered) {
  const fs::path big = tree.player / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 20'000'000);
  auto router = build_asset_router(tree.config());
  ASSERT_TRUE(router.has_value()) << router.error().display();
  auto ahead = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  net::ServerOptions options;
  options.max_connections = 20;  // 16 for remote peers
  options.read_request_bodies = false;
  options.event_loops = 2;
  options.counts_as_remote = net::test::outside_first_loopback;
  options.clock = [ahead] {
    return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(*ahead);
  };
  AssetListener slow_listener(*router, options);

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int round = 0; round < 4; ++round) {
    for (const char* peer : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      readers.push_back(std::make_unique<RawClient>(slow_listener.port(), SourceAddress{peer}, 4096));
      readers.back()->send(get_request("/big.bin"));
      ASSERT_NE(readers.back()->read_until("\r\n\r\n").find("200"), std::string::npos);
    }
  }
  const auto fifth_peer_answered = [&] {
    RawClient newcomer(slow_listener.port(), SourceAddress{"127.0.0.6"});
    newcomer.send(get_request("/data/thousand.bin"));
    const auto answer = newcomer.read_response();
    return answer && answer->status == 200;
  };
  EXPECT_FALSE(fifth_peer_answered()) << "a reader gave way before it was judged slow";
  for (int i = 0; i < 3; ++i) {
    RawClient local(slow_listener.port());
    local.send(get_request("/data/thousand.bin"));
    const auto answer = local.read_response();
    ASSERT_TRUE(answer) << "loopback try " << i;
    EXPECT_EQ(answer->body, AssetTree::thousand());
  }
  *ahead += std::chrono::steady_clock::duration(std::chrono::hours(1)).count();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fifth_peer_answered()) << "fifth peer try " << i;
}

}  // namespace
}  // namespace qm::asset_server
