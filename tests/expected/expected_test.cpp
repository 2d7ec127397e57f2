#include "expected/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

qm::Expected<int, std::string> half(int n) {
  if (n % 2 != 0) return qm::Unexpected(std::string("odd"));
  return n / 2;
}

TEST(Expected, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto failed = half(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "odd");
  EXPECT_EQ(failed.value_or(-1), -1);
}

TEST(Expected, MovesOnlyValuesAndErrors) {
  qm::Expected<std::unique_ptr<int>, std::unique_ptr<std::string>> value(std::make_unique<int>(5));
  auto taken = std::move(value).value();
  EXPECT_EQ(*taken, 5);
  qm::Expected<std::unique_ptr<int>, std::unique_ptr<std::string>> failed(
      qm::Unexpected(std::make_unique<std::string>("gone")));
  EXPECT_EQ(*std::move(failed).error(), "gone");
}

TEST(Expected, VoidSuccessAndFailure) {
  qm::Expected<void, int> done;
  EXPECT_TRUE(done);
  qm::Expected<void, int> failed = qm::Unexpected(7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 7);
}

}  // namespace
