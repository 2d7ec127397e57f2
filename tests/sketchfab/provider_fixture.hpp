#pragma once
// The fake provider with certificates for the production host names, and a client that reaches it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sketchfab/transport.hpp"
#include "support/fake_provider.hpp"

namespace qm::sketchfab::test_support {

inline std::unique_ptr<qm::test::FakeProvider> start_fake_provider() {
  return std::make_unique<qm::test::FakeProvider>(
      std::vector<std::string>{"DNS:api.sketchfab.com", "DNS:sketchfab.com", "DNS:www.sketchfab.com",
                               "DNS:sketchfabusercontent.com", "DNS:media.sketchfabusercontent.com"});
}

inline qm::test::ScriptedAnswer redirect(std::string location, unsigned status = 302) {
  qm::test::ScriptedAnswer answer;
  answer.status = status;
  answer.headers.push_back({"Location", std::move(location)});
  return answer;
}

}  // namespace qm::sketchfab::test_support
