#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

struct FakeHeader {
  std::string name;
  std::string value;
};

// How the fake ends the body of an answer.
enum class BodyFraming {
  ContentLength,  // Content-Length: body size (or announced_length)
  Chunked,        // Transfer-Encoding: chunked
  UntilClose,     // neither header; the body ends when the connection closes
};

// One scripted answer.
struct ScriptedAnswer {
  unsigned status = 200;
  std::vector<FakeHeader> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never_answer = false;           // read the request, then hold the connection silently
  BodyFraming framing = BodyFraming::ContentLength;
  // A Content-Length that differs from the body; a longer one closes the connection after the body.
  std::optional<std::uint64_t> announced_length;
  bool hold_open = false;  // after the body bytes, keep the connection open without ending the body

  static ScriptedAnswer json(unsigned status, std::string body);
  static ScriptedAnswer text(unsigned status, std::string body);
  static ScriptedAnswer silence();
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as received, with the query
  std::string path;    // target without the query
  std::vector<FakeHeader> headers;
  std::string body;
  std::string server_name;  // SNI the client sent (TLS only)

  std::optional<std::string> header(std::string_view name) const;
};

struct FakeRuntimeTls {
  std::filesystem::path certificate_chain_file;  // PEM
  std::filesystem::path private_key_file;        // PEM
};

// A headset runtime stand-in: a real HTTP/1.1 server on 127.0.0.1, port chosen by the system,
// with its own I/O thread. Tests script answers per (method, path) and read back what arrived.
// Unscripted requests get 404 with an empty body. Stops (dropping open connections) on destruction.
class FakeRuntime {
 public:
  explicit FakeRuntime(std::optional<FakeRuntimeTls> tls = std::nullopt);
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const;

  // The standing answer for every request to (method, path).
  void answer(std::string method, std::string path, ScriptedAnswer answer);
  // A one-time answer, used before the standing one; several queue up in order.
  void answer_once(std::string method, std::string path, ScriptedAnswer answer);

  // Everything received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived; nullopt when the timeout passes first.
  std::optional<std::vector<RecordedRequest>> wait_for_requests(std::size_t count,
                                                                std::chrono::milliseconds timeout) const;
  // Connections accepted so far (a client that connected but sent nothing counts here only).
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::test
