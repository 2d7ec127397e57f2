#include "runtime_pairing/runtime_address.hpp"

#include <gtest/gtest.h>

namespace qm::runtime_pairing {
namespace {

struct AddressCase {
  std::string input;
  std::optional<std::string> accepted;  // none: refused with the rule text
};

class RuntimeAddressRuleTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RuntimeAddressRuleTest, AcceptsOnlySafeRuntimeAddresses) {
  const auto result = validate_runtime_url(GetParam().input);
  if (GetParam().accepted) {
    ASSERT_TRUE(result) << GetParam().input;
    EXPECT_EQ(*result, *GetParam().accepted);
  } else {
    ASSERT_FALSE(result) << GetParam().input << " gave " << *result;
    EXPECT_EQ(result.error(), kInvalidRuntimeUrl);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RuntimeAddressRuleTest,
    ::testing::Values(AddressCase{"  https://quest.example.com/ ", "https://quest.example.com"},
                      AddressCase{"HTTPS://QUEST.EXAMPLE.COM:443/", "https://quest.example.com"},
                      AddressCase{"https://quest.example.com/api", std::nullopt},
                      AddressCase{"https://quest.example.com/?", std::nullopt},
                      AddressCase{"https://quest.example.com/#", std::nullopt},
                      AddressCase{"https://user@quest.example.com/", std::nullopt},
                      AddressCase{"https://:secret@quest.example.com/", std::nullopt},
                      AddressCase{"http://quest.local/", std::nullopt},
                      AddressCase{"https://quest.local/", "https://quest.local"},
                      AddressCase{"http://LOCALHOST:9000", "http://localhost:9000"},
                      AddressCase{"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
                      AddressCase{"http://10.1.2.3/", "http://10.1.2.3"},
                      AddressCase{"http://127.0.0.1/", "http://127.0.0.1"},
                      AddressCase{"http://172.15.0.1/", std::nullopt},
                      AddressCase{"http://172.32.0.1/", std::nullopt},
                      AddressCase{"http://172.16.0.1/", "http://172.16.0.1"},
                      AddressCase{"http://172.31.255.255/", "http://172.31.255.255"},
                      AddressCase{"http://169.254.10.1/", "http://169.254.10.1"},
                      AddressCase{"http://169.253.0.1/", std::nullopt},
                      AddressCase{"http://0.0.0.0/", std::nullopt},
                      AddressCase{"http://100.64.0.1/", std::nullopt},
                      AddressCase{"http://[::1]:8080/", "http://[::1]:8080"},
                      AddressCase{"http://[fd12::5]/", "http://[fd12::5]"},
                      AddressCase{"http://[fe80::1]/", "http://[fe80::1]"},
                      AddressCase{"http://[::ffff:127.0.0.1]/", std::nullopt},
                      AddressCase{"http://[2001:db8::1]/", std::nullopt},
                      AddressCase{"ftp://127.0.0.1/", std::nullopt}, AddressCase{"", std::nullopt},
                      AddressCase{"not a url", std::nullopt}, AddressCase{"http://", std::nullopt}));

struct TrimCase {
  std::string input;
  std::string trimmed;
};

class TrimRuntimeUrlTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimRuntimeUrlTest, TrimsWhiteSpaceThenEveryTrailingSlashWithoutParsing) {
  EXPECT_EQ(trim_runtime_url(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimRuntimeUrlTest,
    ::testing::Values(TrimCase{" http://192.168.1.5:8080/// ", "http://192.168.1.5:8080"},
                      TrimCase{"HTTP://Host/Path/", "HTTP://Host/Path"}, TrimCase{"   ", ""},
                      TrimCase{"///", ""}, TrimCase{"\u00a0http://a/\u2003", "http://a"},
                      TrimCase{"http://a/ /", "http://a/ "}));

}  // namespace
}  // namespace qm::runtime_pairing
