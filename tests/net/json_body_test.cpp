// JSON body reading: the refusals clients see, in the order they are checked.

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "net/json_body.hpp"
#include "net/run_handler.hpp"

namespace qm::net {
namespace {

struct Point {
  double x = 0;
  std::optional<std::string> label;
};

const json::Record<Point>& json_description(std::type_identity<Point>) {
  static const json::Record<Point> r{"Point", {json::field("x", &Point::x), json::field("label", &Point::label)}};
  return r;
}

Request post(std::string content_type, std::string body) {
  Request req = test::make_request(Method::Post, "/p");
  if (!content_type.empty()) req.headers.add("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

struct JsonCase {
  const char* name;
  Request request;
  unsigned status;  // 0: accepted
  std::string text;
};

class JsonBody : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonBody, RefusesWithStatusAndPlainText) {
  const JsonCase& c = GetParam();
  Extracted<Point> p = extract_json<Point>(c.request);
  if (c.status == 0) {
    ASSERT_TRUE(p) << p.rejection().body;
    EXPECT_EQ(p->x, 1.5);
    return;
  }
  ASSERT_FALSE(p);
  EXPECT_EQ(p.rejection().status, c.status);
  EXPECT_EQ(p.rejection().body, c.text);
  EXPECT_EQ(*p.rejection().headers.find("content-type"), "text/plain; charset=utf-8");
}

Request over_limit() {
  Request req = post("application/json", R"({"x":1.5})");
  req.body_limit = 4;
  return req;
}

const std::string k415 = "Expected request with `Content-Type: application/json`";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonBody,
    ::testing::Values(
        JsonCase{"Plain", post("application/json", R"({"x":1.5})"), 0, ""},
        JsonCase{"WithCharset", post("Application/JSON; charset=utf-8", R"({"x":1.5})"), 0, ""},
        JsonCase{"PlusJson", post("application/problem+json", R"({"x":1.5})"), 0, ""},
        JsonCase{"ArrayForm", post("application/json", R"([1.5, "a"])"), 0, ""},
        JsonCase{"NoContentType", post("", R"({"x":1.5})"), 415, k415},
        JsonCase{"TextPlain", post("text/plain", R"({"x":1.5})"), 415, k415},
        JsonCase{"JsonAsType", post("json", R"({"x":1.5})"), 415, k415},
        JsonCase{"OverLimit", over_limit(), 413, "Failed to buffer the request body: length limit exceeded"},
        JsonCase{"Malformed", post("application/json", R"({"x":)"), 400,
                 "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 5"},
        JsonCase{"Trailing", post("application/json", R"({"x":1.5} x)"), 400,
                 "Failed to parse the request body as JSON: trailing characters at line 1 column 11"},
        JsonCase{"MissingField", post("application/json", R"({"label":"a"})"), 422,
                 "Failed to deserialize the JSON body into the target type: missing field `x` at line 1 column 13"},
        JsonCase{"WrongType", post("application/json", R"({"x":1.5,"label":5})"), 422,
                 "Failed to deserialize the JSON body into the target type: label: invalid type: integer `5`, "
                 "expected a string at line 1 column 18"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonBody, FreeFormValueTakesAnyWellFormedJson) {
  Extracted<json::Value> v = extract_json_value(post("application/json", "[1, {\"a\": null}]"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_array());
  EXPECT_EQ(extract_json_value(post("application/json", "nul")).rejection().status, 400u);
}

}  // namespace
}  // namespace qm::net
