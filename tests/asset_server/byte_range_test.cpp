#include "asset_server/byte_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::asset_server {
namespace {

struct RangeCase {
  std::string header;
  std::uint64_t length;
  std::optional<ByteRange> expected;
};

class ParseByteRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseByteRange, TakesOneSatisfiableRangeOrNone) {
  const auto& c = GetParam();
  const auto got = parse_byte_range(c.header, c.length);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.header;
  if (got) {
    EXPECT_EQ(got->first, c.expected->first) << c.header;
    EXPECT_EQ(got->last, c.expected->last) << c.header;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseByteRange,
    testing::Values(
        RangeCase{"bytes=0-99", 1000, ByteRange{0, 99}}, RangeCase{"bytes=-100", 1000, ByteRange{900, 999}},
        RangeCase{"bytes=990-", 1000, ByteRange{990, 999}},
        RangeCase{"bytes=999-999", 1000, ByteRange{999, 999}},
        RangeCase{"bytes=0-999", 1000, ByteRange{0, 999}}, RangeCase{"bytes=-1000", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=-1", 1000, ByteRange{999, 999}},
        // Several ranges: the end part is no number, so the first start runs to the end.
        RangeCase{"bytes=0-9,20-29", 1000, ByteRange{0, 999}},
        RangeCase{"bytes=+5-+9", 1000, ByteRange{5, 9}}, RangeCase{"bytes=5-9\t", 1000, ByteRange{5, 999}},
        // Unsatisfiable or malformed: the whole file.
        RangeCase{"bytes=0-1000", 1000, std::nullopt}, RangeCase{"bytes=1000-", 1000, std::nullopt},
        RangeCase{"bytes=-0", 1000, std::nullopt}, RangeCase{"bytes=-1001", 1000, std::nullopt},
        RangeCase{"bytes=5-4", 1000, std::nullopt}, RangeCase{"items=0-1", 1000, std::nullopt},
        RangeCase{"bytes=", 1000, std::nullopt}, RangeCase{"bytes=-", 1000, std::nullopt},
        RangeCase{"bytes=5", 1000, std::nullopt}, RangeCase{"", 1000, std::nullopt},
        RangeCase{"Bytes=0-1", 1000, std::nullopt},
        // A start that is no number leaves a suffix range.
        RangeCase{"bytes= 0-1", 1000, ByteRange{999, 999}},
        RangeCase{"bytes=++1-2", 1000, ByteRange{998, 999}}, RangeCase{"bytes=0-1\x80", 1000, std::nullopt},
        RangeCase{"bytes=0-1\n", 1000, std::nullopt},
        // Numbers past 64 bits are no numbers; the largest one is.
        RangeCase{"bytes=18446744073709551616-", 1000, std::nullopt},
        RangeCase{"bytes=0-18446744073709551615", 1000, std::nullopt},
        RangeCase{"bytes=-18446744073709551615", 1000, std::nullopt},
        RangeCase{"bytes=18446744073709551615-", UINT64_MAX, std::nullopt},
        RangeCase{"bytes=0-0", 0, std::nullopt}, RangeCase{"bytes=-1", 0, std::nullopt}));

}  // namespace
}  // namespace qm::asset_server
