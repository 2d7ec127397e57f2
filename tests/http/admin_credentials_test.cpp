#include "http/admin_credentials.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "http/authoring_server.hpp"

namespace qm::http {
namespace {

std::optional<net::PeerAddress> peer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return net::PeerAddress::v4(v4, 1);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return net::PeerAddress::v6(v6, 1);
  ADD_FAILURE() << "not an address: " << text;
  return std::nullopt;
}

net::Headers headers(std::initializer_list<net::Header> list) {
  net::Headers out;
  for (const auto& h : list) out.add(h.name, h.value);
  return out;
}

TEST(LoopbackRuleTest, OnlyIpv4LoopbackNetAndExactIpv6LoopbackAreLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.45.6.7", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      {"::ffff:127.0.0.1", false},
      {"::127.0.0.1", false},
      {"fd00::20", false},
      {"", false},
  };
  for (const auto& [address, local] : cases) {
    EXPECT_EQ(is_loopback_peer(peer(address)), local) << "peer '" << address << "'";
  }
}

TEST(AdminPathTest, OnlyTheTwoPrefixesAreAdminPaths) {
  for (std::string_view path : {"/admin/", "/admin/registry", "/api/admin/", "/api/admin/session"}) {
    EXPECT_TRUE(is_admin_path(path)) << path;
  }
  for (std::string_view path : {"/admin", "/api/admin", "/Admin/registry", "/api/Admin/x", "//admin/x",
                                "/health", "/authoring/admin/x", "/adminx/y"}) {
    EXPECT_FALSE(is_admin_path(path)) << path;
  }
}

struct OriginCase {
  std::optional<std::string> origin;
  bool allowed;        // is_allowed_origin
  bool not_forbidden;  // origin_allowed
};

TEST(OriginTest, OriginMustEqualAnAllowedOriginByteForByte) {
  const AllowedOrigins origins(9123);
  const std::vector<OriginCase> cases = {
      {std::nullopt, false, true},
      {"http://127.0.0.1:8765", true, true},
      {"http://localhost:8765", true, true},
      {"http://127.0.0.1:8790", true, true},
      {"http://localhost:8790", true, true},
      {"http://127.0.0.1:9123", true, true},
      {"http://localhost:9123", true, true},
      {"", false, false},
      {"http://127.0.0.1:8790/", false, false},
      {"HTTP://127.0.0.1:8790", false, false},
      {"http://LOCALHOST:8790", false, false},
      {" http://127.0.0.1:8790", false, false},
      {"http://127.0.0.1:8790 ", false, false},
      {"https://127.0.0.1:8790", false, false},
      {"http://[::1]:8790", false, false},
      {"http://127.0.0.1:8788", false, false},
      {"http://127.0.0.1", false, false},
      {"null", false, false},
      {"http://l\xc3\xb3"
       "calhost:8790",
       false, false},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (c.origin) h.add("Origin", *c.origin);
    EXPECT_EQ(is_allowed_origin(h, origins), c.allowed) << c.origin.value_or("<none>");
    EXPECT_EQ(origin_allowed(h, origins), c.not_forbidden) << c.origin.value_or("<none>");
  }
}

TEST(OriginTest, OnlyTheFirstOriginHeaderCounts) {
  const AllowedOrigins origins(8790);
  EXPECT_FALSE(is_allowed_origin(
      headers({{"origin", "http://evil.test"}, {"origin", "http://127.0.0.1:8790"}}), origins));
  EXPECT_TRUE(is_allowed_origin(
      headers({{"origin", "http://127.0.0.1:8790"}, {"origin", "http://evil.test"}}), origins));
}

TEST(NativeTokenTest, MatchesOnlyTheWholeConfiguredToken) {
  const std::optional<std::string> token = std::string(test::kNativeToken);
  std::string last_byte_differs = *token;
  last_byte_differs.back() = 'X';
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {*token, true},        {last_byte_differs, false}, {token->substr(0, token->size() - 1), false},
      {*token + "0", false}, {*token + " ", false},      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [presented, matches] : cases) {
    net::Headers h;
    if (presented) h.add("X-Quillmere-Native-Token", *presented);
    EXPECT_EQ(native_token_matches(h, token), matches) << presented.value_or("<none>");
  }
  EXPECT_FALSE(native_token_matches(headers({{"x-quillmere-native-token", *token}}), std::nullopt));
  EXPECT_FALSE(native_token_matches(headers({{"x-quillmere-native-token", ""}}), std::string()));
}

TEST(SessionCookieTest, TakesTheFirstSessionPieceOfTheFirstCookieHeader) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"quillmere_admin_session=abc", "abc"},
      {"theme=dark;  quillmere_admin_session=abc \t;  lang=en", "abc"},
      {"quillmere_admin_session=", ""},
      {"quillmere_admin_session=first; quillmere_admin_session=second", "first"},
      {"quillmere_admin_session=\"abc\"", "\"abc\""},
      {"quillmere_admin_session=%41b", "%41b"},
      {"quillmere_admin_sessionx=abc", std::nullopt},
      {"xquillmere_admin_session=abc", std::nullopt},
      {"quillmere_admin_session", std::nullopt},
      {"QUILLMERE_ADMIN_SESSION=abc", std::nullopt},
      {"a=1; quillmere_admin_session=abc\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cookie, expected] : cases) {
    net::Headers h;
    if (cookie) h.add("Cookie", *cookie);
    EXPECT_EQ(admin_session_cookie(h), expected) << cookie.value_or("<none>");
  }
  EXPECT_EQ(admin_session_cookie(headers({{"cookie", "a=1"}, {"cookie", "quillmere_admin_session=abc"}})),
            std::nullopt);
}

TEST(ConstantTimeEqualsTest, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("xbc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

}  // namespace
}  // namespace qm::http
