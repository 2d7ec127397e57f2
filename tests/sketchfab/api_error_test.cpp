#include "sketchfab/api_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::sketchfab {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ClientErrorText, ReplacesLineBreaksAndCutsAtScalarValues) {
  const TextCase cases[] = {
      {"CR LF pair gives two spaces", "bad\r\nthing", "bad  thing"},
      {"lone CR and lone LF give one space each", "a\rb\nc", "a b c"},
      {"nothing trimmed, other controls kept", " \t x\x01 ", " \t x\x01 "},
      {"300 characters keep their first 240", repeat("a", 300), repeat("a", 240)},
      {"240 two-byte characters stay whole", repeat("\xc3\xa9", 240), repeat("\xc3\xa9", 240)},
      {"241 characters lose only the last", repeat("\xc3\xa9", 240) + "z", repeat("\xc3\xa9", 240)},
      {"a four-byte character at the cut is not split", repeat("a", 239) + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
       repeat("a", 239) + "\xf0\x9f\x98\x80"},
      {"line breaks past the cut do not count twice", repeat("\r\n", 130), repeat(" ", 240)},
      {"ill-formed bytes become U+FFFD", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_error_text(c.input), c.expected);
  }
}

TEST(OptimizationApiErrorTest, AnswersWithCompactErrorBody) {
  const net::Response response = OptimizationApiError{502, "a \"quoted\" text"}.into_response();
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.body, R"({"error":"a \"quoted\" text"})");
  ASSERT_NE(response.headers.find("content-type"), nullptr);
  EXPECT_EQ(*response.headers.find("content-type"), "application/json");
  EXPECT_EQ(loopback_refusal().body, R"({"error":"Loopback access is required"})");
  EXPECT_EQ(loopback_refusal().status, 403u);
}

TEST(OptimizationApiErrorTest, RequestErrorIsA422WithTheCleanedText) {
  const OptimizationApiError error = make_optimization_request_error("line\r\nbreak");
  EXPECT_EQ(error.status, 422u);
  EXPECT_EQ(error.message, "line  break");
  EXPECT_EQ(error.debug(), "OptimizationApiError { status: 422, message: \"line  break\" }");
}

}  // namespace
}  // namespace qm::sketchfab
