#include "net/client/client_url.hpp"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

struct AcceptedUrl {
  const char* url;
  bool tls;
  const char* host;
  int port;
  const char* target;
  const char* host_header;
};

void PrintTo(const AcceptedUrl& c, std::ostream* out) { *out << c.url; }

class ParseClientUrlAccepts : public ::testing::TestWithParam<AcceptedUrl> {};

TEST_P(ParseClientUrlAccepts, SplitsIntoWhatTheWireNeeds) {
  const auto& expected = GetParam();
  const auto url = parse_client_url(expected.url);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->tls, expected.tls);
  EXPECT_EQ(url->host, expected.host);
  EXPECT_EQ(url->port, expected.port);
  EXPECT_EQ(url->target, expected.target);
  EXPECT_EQ(url->host_header, expected.host_header);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseClientUrlAccepts,
    ::testing::Values(AcceptedUrl{"http://127.0.0.1:8080/api/status", false, "127.0.0.1", 8080, "/api/status",
                                  "127.0.0.1:8080"},
                      AcceptedUrl{"HTTPS://API.Example.COM", true, "api.example.com", 443, "/",
                                  "api.example.com"},
                      AcceptedUrl{"https://example.com:443/x", true, "example.com", 443, "/x", "example.com"},
                      AcceptedUrl{"http://localhost?q=1#frag", false, "localhost", 80, "/?q=1", "localhost"},
                      AcceptedUrl{"http://[::1]:9000/a?b#c", false, "::1", 9000, "/a?b", "[::1]:9000"},
                      AcceptedUrl{"http://[FE80::1]/", false, "fe80::1", 80, "/", "[fe80::1]"},
                      // Bytes that would split or corrupt the request line are encoded, not sent raw.
                      AcceptedUrl{"http://h/a b\r\nX: y", false, "h", 80, "/a%20b%0D%0AX:%20y", "h"},
                      AcceptedUrl{"http://h/caf\xc3\xa9", false, "h", 80, "/caf%C3%A9", "h"}));

struct RefusedUrl {
  std::string_view url;
  const char* reason;
};

void PrintTo(const RefusedUrl& c, std::ostream* out) { *out << c.url; }

class ParseClientUrlRefuses : public ::testing::TestWithParam<RefusedUrl> {};

TEST_P(ParseClientUrlRefuses, WithInvalidUrlAndReason) {
  const auto url = parse_client_url(GetParam().url);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, ClientErrorKind::InvalidUrl);
  EXPECT_NE(url.error().message.find(GetParam().reason), std::string::npos) << url.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseClientUrlRefuses,
    ::testing::Values(RefusedUrl{"", "not an absolute URL"}, RefusedUrl{"/api/status", "not an absolute URL"},
                      RefusedUrl{"ftp://127.0.0.1/", "scheme must be http or https"},
                      RefusedUrl{"http:///path", "missing host"},
                      RefusedUrl{"http://user:pw@host/", "credentials are not allowed"},
                      RefusedUrl{"http://host:0/", "invalid port"},
                      RefusedUrl{"http://host:65536/", "invalid port"},
                      RefusedUrl{"http://host:8x/", "invalid port"},
                      RefusedUrl{"http://[::1/", "unterminated IPv6 address"},
                      RefusedUrl{"http://[::g]/", "invalid IPv6 address"},
                      // What follows the NUL would reach the Host header.
                      RefusedUrl{std::string_view("http://[::1\0\r\nX: y]/", 20), "invalid IPv6 address"},
                      RefusedUrl{"http://ho st/", "invalid host"},
                      RefusedUrl{"http://host%0d/", "invalid host"}));

}  // namespace
}  // namespace qm::net
