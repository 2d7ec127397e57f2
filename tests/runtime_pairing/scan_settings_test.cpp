#include "runtime_pairing/scan_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace qm::runtime_pairing {
namespace {

platform::EnvLookup env_of(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

platform::EnvLookup env_with(std::string_view name, std::optional<std::string> value) {
  if (!value) return env_of({});
  return env_of({{std::string(name), *value}});
}

struct TimeoutCase {
  std::optional<std::string> value;
  std::uint64_t expected;
};

class ScanTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ScanTimeoutTest, ReadsTheWholeValueOrFallsBack) {
  EXPECT_EQ(read_runtime_scan_timeout_ms(env_with(kScanTimeoutVariable, GetParam().value)),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScanTimeoutTest,
    ::testing::Values(TimeoutCase{std::nullopt, 250}, TimeoutCase{"300", 300}, TimeoutCase{"+300", 300},
                      TimeoutCase{" 300", 250}, TimeoutCase{"300 ", 250}, TimeoutCase{"0", 0},
                      TimeoutCase{"", 250}, TimeoutCase{"+", 250}, TimeoutCase{"++3", 250},
                      TimeoutCase{"-1", 250}, TimeoutCase{"3a", 250}, TimeoutCase{"\xff", 250},
                      TimeoutCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                      TimeoutCase{"18446744073709551616", 250}, TimeoutCase{"00042", 42}));

TEST(ScanRequestTimeout, KeepsZeroAndSaturatesWhatTheTimersCannotHold) {
  using std::chrono::milliseconds;
  const auto longest = std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds::max());
  EXPECT_EQ(scan_request_timeout(0), milliseconds(0));
  EXPECT_EQ(scan_request_timeout(250), milliseconds(250));
  EXPECT_EQ(scan_request_timeout(static_cast<std::uint64_t>(longest.count())), longest);
  EXPECT_EQ(scan_request_timeout(static_cast<std::uint64_t>(longest.count()) + 1), longest);
  EXPECT_EQ(scan_request_timeout(std::numeric_limits<std::uint64_t>::max()), longest);
  // The deadline must still lie ahead once converted to the timers' unit.
  EXPECT_GT(std::chrono::nanoseconds(scan_request_timeout(std::numeric_limits<std::uint64_t>::max())).count(),
            0);
}

struct PortsCase {
  std::optional<std::string> value;
  std::vector<std::uint16_t> expected;
};

class ScanPortsTest : public ::testing::TestWithParam<PortsCase> {};

TEST_P(ScanPortsTest, ValidItemsInOrderElseTheDefaultPort) {
  const ScanAddresses addresses =
      ScanAddresses::from_environment(env_with(kScanPortsVariable, GetParam().value));
  EXPECT_EQ(addresses.ports(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScanPortsTest,
    ::testing::Values(PortsCase{std::nullopt, {8080}}, PortsCase{"8080, +9000,abc,,70000", {8080, 9000}},
                      PortsCase{"abc", {8080}}, PortsCase{"", {8080}}, PortsCase{"0,65535,65536", {0, 65535}},
                      PortsCase{" 9000 ,\t81", {9000, 81}}, PortsCase{"+,-1,8 0", {8080}},
                      PortsCase{"9000,9000,81", {9000, 81}}, PortsCase{"\xff", {8080}}));

struct PrefixesCase {
  std::optional<std::string> value;
  std::vector<ScanPrefix> expected;
};

class ScanPrefixesTest : public ::testing::TestWithParam<PrefixesCase> {};

TEST_P(ScanPrefixesTest, ValidItemsInOrderAndNoFallback) {
  const ScanAddresses addresses =
      ScanAddresses::from_environment(env_with(kScanPrefixesVariable, GetParam().value));
  EXPECT_EQ(addresses.prefixes(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ScanPrefixesTest,
                         ::testing::Values(PrefixesCase{std::nullopt, {{192, 168, 0}, {192, 168, 1}}},
                                           PrefixesCase{"10.0.0, 172.16.5 ,192.168.1.0,01.2.3,",
                                                        {{10, 0, 0}, {172, 16, 5}}},
                                           PrefixesCase{"x", {}}, PrefixesCase{"", {}},
                                           PrefixesCase{"256.0.0,1.2,1..3,1.2.3.", {}},
                                           PrefixesCase{"0.0.0,255.255.255", {{0, 0, 0}, {255, 255, 255}}},
                                           PrefixesCase{"+1.2.3,1.2.+3, 1.2.3", {{1, 2, 3}}},
                                           PrefixesCase{"127.0.0,127.0.0", {{127, 0, 0}}},
                                           PrefixesCase{"\xff", {{192, 168, 0}, {192, 168, 1}}}));

std::vector<std::string> all_addresses(ScanAddresses addresses) {
  std::vector<std::string> urls;
  while (auto url = addresses.next()) urls.push_back(std::move(*url));
  return urls;
}

TEST(ScanAddressesTest, PrefixThenHostThenPortOrder) {
  const auto urls = all_addresses(
      ScanAddresses::from_environment(env_of({{std::string(kScanPrefixesVariable), "10.0.0,10.0.1"},
                                              {std::string(kScanPortsVariable), "80,+081"}})));
  ASSERT_EQ(urls.size(), 2u * 254u * 2u);
  EXPECT_EQ(urls[0], "http://10.0.0.1:80");
  EXPECT_EQ(urls[1], "http://10.0.0.1:81");
  EXPECT_EQ(urls[2], "http://10.0.0.2:80");
  EXPECT_EQ(urls[507], "http://10.0.0.254:81");
  EXPECT_EQ(urls[508], "http://10.0.1.1:80");
  EXPECT_EQ(urls.back(), "http://10.0.1.254:81");
}

TEST(ScanAddressesTest, DefaultsCoverTwoPrivatePrefixesOnOnePort) {
  const auto urls = all_addresses(ScanAddresses::from_environment(env_of({})));
  ASSERT_EQ(urls.size(), 508u);
  EXPECT_EQ(urls.front(), "http://192.168.0.1:8080");
  EXPECT_EQ(urls.back(), "http://192.168.1.254:8080");
}

TEST(ScanAddressesTest, HugeListsAreNotExpandedUpFront) {
  // Every port, many times over: the lists hold each value once and addresses come one by one.
  std::string ports;
  for (int round = 0; round < 20; ++round) {
    for (int port = 1; port <= 65535; ++port) ports += std::to_string(port) + ",";
  }
  std::string prefixes;
  for (int b = 0; b < 256; ++b) {
    for (int c = 0; c < 256; ++c) prefixes += "10." + std::to_string(b) + "." + std::to_string(c) + ",";
  }
  ScanAddresses addresses = ScanAddresses::from_environment(
      env_of({{std::string(kScanPortsVariable), ports}, {std::string(kScanPrefixesVariable), prefixes}}));
  EXPECT_EQ(addresses.ports().size(), 65535u);
  EXPECT_EQ(addresses.prefixes().size(), 65536u);
  EXPECT_EQ(addresses.next(), "http://10.0.0.1:1");
  EXPECT_EQ(addresses.next(), "http://10.0.0.1:2");
}

TEST(ScanAddressesTest, NoPrefixGivesNoAddress) {
  ScanAddresses addresses =
      ScanAddresses::from_environment(env_of({{std::string(kScanPrefixesVariable), "x"}}));
  EXPECT_EQ(addresses.next(), std::nullopt);
}

}  // namespace
}  // namespace qm::runtime_pairing
