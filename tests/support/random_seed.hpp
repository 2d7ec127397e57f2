#pragma once
// The seed for a test that draws random numbers: QM_TEST_SEED when set (to replay a failure),
// otherwise a fresh one. Either way it is printed, so a failing run can be repeated.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace qm::test {

inline std::uint32_t random_seed() {
  std::uint32_t seed = 0;
  if (const char* given = std::getenv("QM_TEST_SEED"); given != nullptr && *given != '\0') {
    seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::cout << "random seed " << seed << " (QM_TEST_SEED=" << seed << " replays it)" << std::endl;
  ::testing::Test::RecordProperty("random_seed", std::to_string(seed));
  return seed;
}

}  // namespace qm::test
