#include "http/allowed_origins.hpp"

#include <gtest/gtest.h>

namespace qm::http {
namespace {

TEST(AllowedOriginsTest, FixedOriginsComeFirstThenTheServingPort) {
  EXPECT_EQ(
      AllowedOrigins(9123).list(),
      (std::vector<std::string>{"http://127.0.0.1:8765", "http://localhost:8765", "http://127.0.0.1:8790",
                                "http://localhost:8790", "http://127.0.0.1:9123", "http://localhost:9123"}));
  EXPECT_EQ(AllowedOrigins(8790).list().size(), 4u);
  EXPECT_EQ(AllowedOrigins(8765).list().size(), 4u);
}

TEST(AllowedOriginsTest, ContainsComparesExactBytes) {
  const AllowedOrigins origins(9123);
  EXPECT_TRUE(origins.contains("http://localhost:9123"));
  EXPECT_FALSE(origins.contains("http://localhost:9123/"));
  EXPECT_FALSE(origins.contains("http://Localhost:9123"));
  EXPECT_FALSE(origins.contains("http://localhost:912"));
  EXPECT_FALSE(origins.contains(""));
}

}  // namespace
}  // namespace qm::http
