#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// PEM files of a certificate authority and a server certificate it signed, made fresh for a test.
struct TestCertificates {
  std::filesystem::path ca_certificate;      // trust this to accept the server
  std::filesystem::path server_certificate;  // server's chain: its certificate
  std::filesystem::path server_private_key;
};

// Makes a new authority and a server certificate for `subject_alt_names` ("DNS:localhost",
// "IP:127.0.0.1"), writing them into `folder` with `prefix` in their names. Throws on failure.
TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& prefix,
                                        const std::vector<std::string>& subject_alt_names);

}  // namespace qm::test
