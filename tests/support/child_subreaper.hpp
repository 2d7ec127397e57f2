#pragma once
// The service makes itself its descendants' reaper at start-up; a test that starts children through
// platform/child_processes stands in for it. Registered once per test program:
//
//   const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new test::ChildSubreaper);

#include <gtest/gtest.h>

#include "platform/child_processes.hpp"

namespace qm::test {

class ChildSubreaper final : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(platform::become_child_subreaper()); }
};

}  // namespace qm::test
