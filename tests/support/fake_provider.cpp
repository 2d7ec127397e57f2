#include "support/fake_provider.hpp"

#include "support/test_certificates.hpp"

namespace qm::test {

FakeProvider::FakeProvider(const std::vector<std::string>& host_names) {
  const TestCertificates certificates = make_test_certificates(folder_.path(), "provider", host_names);
  ca_file_ = certificates.ca_certificate;
  server_ = std::make_unique<FakeRuntime>(
      FakeRuntimeTls{certificates.server_certificate, certificates.server_private_key});
}

net::HttpClientOptions FakeProvider::client_options() const {
  return {ca_file_, net::ConnectTo{"127.0.0.1", server_->port()}};
}

}  // namespace qm::test
