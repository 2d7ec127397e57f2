#pragma once
// A stand-in for the model provider's HTTPS hosts: one TLS server on 127.0.0.1 whose certificate
// (from a test authority made for it) names every host given. A client built with
// client_options() trusts that authority and dials the server for every host name, so requests
// keep their production URLs, Host headers and TLS names. Answers are scripted per (method, path)
// as on the fake runtime; every request, with its Host and Authorization, is recorded.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/client/http_client.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_folder.hpp"

namespace qm::test {

class FakeProvider {
 public:
  // `host_names` as certificate names, e.g. "DNS:api.example.com" or "DNS:*.example.com".
  explicit FakeProvider(const std::vector<std::string>& host_names);

  FakeRuntime& server() { return *server_; }
  const FakeRuntime& server() const { return *server_; }
  net::HttpClientOptions client_options() const;

 private:
  TempFolder folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<FakeRuntime> server_;
};

}  // namespace qm::test
