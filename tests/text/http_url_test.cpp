#include "text/http_url.hpp"

#include <gtest/gtest.h>

#include "printable.hpp"

namespace qm::text {
namespace {

struct AcceptedCase {
  std::string input;
  const char* href;
};

const AcceptedCase kAcceptedUrlCases[] = {
    AcceptedCase{" \t HTTPS://Example.COM:443/a/./b/../c?q=1#top \n", "https://example.com/a/c?q=1#top"},
    AcceptedCase{"http:\\\\host\\x\\y", "http://host/x/y"},
    AcceptedCase{"http:example.com", "http://example.com/"},
    AcceptedCase{"http://u:p@a@b:8080", "http://u:p%40a@b:8080/"},
    AcceptedCase{"http://a#@b", "http://a/#@b"},
    AcceptedCase{"http://0x7f.1", "http://127.0.0.1/"},
    AcceptedCase{"http://2130706433:00080/", "http://127.0.0.1/"},
    AcceptedCase{"http://[0:0:0:0:0:ffff:7f00:1]:8790", "http://[::ffff:7f00:1]:8790/"},
    AcceptedCase{"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
    AcceptedCase{"http://b\xc3\xbc"
                 "cher.de/\xc3\xa9?\xc3\xa9#\xc3\xa9",
                 "http://xn--bcher-kva.de/%C3%A9?%C3%A9#%C3%A9"},
    AcceptedCase{"http://fa\xc3\x9f.de", "http://xn--fa-hia.de/"},
    AcceptedCase{"http://%41.com/%zz", "http://a.com/%zz"},
    AcceptedCase{"http://a..b./", "http://a..b./"},
    AcceptedCase{"http://a/b c/\"'<>`{}", "http://a/b%20c/%22'%3C%3E%60%7B%7D"}};

TEST(HttpUrlTest, SerialisesAsTheStandardDoes) {
  for (const auto& c : kAcceptedUrlCases) {
    SCOPED_TRACE(test::printable(c.input));
    const auto url = parse_http_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(HttpUrlTest, ExposesTheParts) {
  const auto url = parse_http_url("https://user:pa%20ss@[FE80::1]:8443/v3/?#");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%20ss");
  EXPECT_EQ(url->host_kind, UrlHostKind::Ipv6);
  EXPECT_EQ(url->host, "[fe80::1]");
  EXPECT_EQ(url->ipv6[0], 0xfe80);
  EXPECT_EQ(url->ipv6[7], 1);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/v3/");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");

  const auto plain = parse_http_url("http://192.168.1.20");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host_kind, UrlHostKind::Ipv4);
  EXPECT_EQ(plain->ipv4, 0xC0A80114U);
  EXPECT_FALSE(plain->port.has_value());
  EXPECT_EQ(plain->path, "/");
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_FALSE(plain->fragment.has_value());
}

struct RefusedCase {
  std::string input;
  const char* reason;
};

const RefusedCase kRefusedUrlCases[] = {
    RefusedCase{"", "not a URL: empty text"},
    RefusedCase{" \x01 ", "not a URL: empty text"},
    RefusedCase{"example.com/path", "not a URL: no scheme"},
    RefusedCase{"/relative", "not a URL: no scheme"},
    RefusedCase{"ht tp://a", "not a URL: no scheme"},
    RefusedCase{"ftp://files.example.com", "scheme \"ftp\" is not http or https"},
    RefusedCase{"MAILTO:a@b", "scheme \"mailto\" is not http or https"},
    RefusedCase{"http://", "not a URL: no host"},
    RefusedCase{"https:", "not a URL: no host"},
    RefusedCase{"http://:80", "not a URL: no host"},
    RefusedCase{"http://user:pass@/x", "not a URL: credentials without a host"},
    RefusedCase{"http://a:65536", "not a URL: port is out of range"},
    RefusedCase{"http://a:99999999999999999999", "not a URL: port is out of range"},
    RefusedCase{"http://a:8o", "not a URL: port is not a number"},
    RefusedCase{"http://[::1", "not a URL: unclosed IPv6 address"},
    RefusedCase{"http://[1::2::3]", "not a URL: invalid IPv6 address"},
    RefusedCase{"http://[::1.2.3.256]", "not a URL: invalid IPv6 address"},
    RefusedCase{"http://256.0.0.1", "not a URL: invalid IPv4 address"},
    RefusedCase{"http://4294967296", "not a URL: invalid IPv4 address"},
    RefusedCase{"http://example.09", "not a URL: invalid IPv4 address"},
    RefusedCase{"http://a b", "not a URL: host contains a forbidden character"},
    RefusedCase{"http://a%2fb", "not a URL: host contains a forbidden character"},
    RefusedCase{"http://a\xe3\x80\x80"
                "b",
                "not a URL: host contains a forbidden character"},
    RefusedCase{"http://a\xe2\x80\x8d"
                "b.com",
                "not a URL: host is not a valid domain name"},
    RefusedCase{"http://\xc2\xad", "not a URL: host is not a valid domain name"},
    RefusedCase{"http://\xff.com", "not a URL: host is not a valid domain name"},
    RefusedCase{"http://xn--a.com", "not a URL: host is not a valid domain name"}};

TEST(HttpUrlTest, RefusesWithTheReason) {
  for (const auto& c : kRefusedUrlCases) {
    SCOPED_TRACE(test::printable(c.input));
    const auto url = parse_http_url(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error(), c.reason);
  }
}

struct ResolvedCase {
  const char* reference;
  const char* href;
};

// Against https://api.example.com:8443/v3/models/abc?x=1#frag, the way a browser follows a Location.
const ResolvedCase kResolvedCases[] = {{"https://cdn.example.net/a.zip", "https://cdn.example.net/a.zip"},
                                       {"HTTP://Other.example/", "http://other.example/"},
                                       {"//media.example.net/x?y", "https://media.example.net/x?y"},
                                       {"\\\\media.example.net\\x", "https://media.example.net/x"},
                                       {"/download/1", "https://api.example.com:8443/download/1"},
                                       {"download", "https://api.example.com:8443/v3/models/download"},
                                       {"../b/./c", "https://api.example.com:8443/v3/b/c"},
                                       {"../../../../top", "https://api.example.com:8443/top"},
                                       {"?page=2", "https://api.example.com:8443/v3/models/abc?page=2"},
                                       {"#other", "https://api.example.com:8443/v3/models/abc?x=1#other"},
                                       {"", "https://api.example.com:8443/v3/models/abc?x=1"},
                                       {"https:sibling", "https://api.example.com:8443/v3/models/sibling"},
                                       {"https:/rooted", "https://api.example.com:8443/rooted"},
                                       {" /tab\tbed ", "https://api.example.com:8443/tabbed"},
                                       {"/a b", "https://api.example.com:8443/a%20b"}};

TEST(HttpUrlTest, ResolvesReferencesAgainstABase) {
  const auto base = parse_http_url("https://api.example.com:8443/v3/models/abc?x=1#frag");
  ASSERT_TRUE(base.has_value());
  for (const auto& c : kResolvedCases) {
    SCOPED_TRACE(test::printable(c.reference));
    const auto url = resolve_http_url(*base, c.reference);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(HttpUrlTest, ResolvingRefusesWhatParsingRefuses) {
  const auto base = parse_http_url("https://api.example.com/v3/");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(resolve_http_url(*base, "ftp://example.com/").error(), "scheme \"ftp\" is not http or https");
  EXPECT_EQ(resolve_http_url(*base, "//[::1").error(), "not a URL: unclosed IPv6 address");
  EXPECT_EQ(resolve_http_url(*base, "https://:8080/").error(), "not a URL: no host");
}

}  // namespace
}  // namespace qm::text
