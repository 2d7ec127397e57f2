#include "domain/room_frame_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::domain {
namespace {

struct ReadCase {
  std::string name;
  std::string body;
  std::optional<RoomFrameTransform> expected;
  std::string error;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTransformTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTransformTest, ReadsOrRefusesWithMessage) {
  auto read = parse_room_frame_transform(GetParam().body);
  if (GetParam().expected) {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, *GetParam().expected);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTransformTest,
    ::testing::Values(
        ReadCase{"IntegersAsFloatingPoint", R"({"x":1,"y":-2,"z":3})", RoomFrameTransform{1, -2, 3, {}, {}, {}, {}}, ""},
        ReadCase{"NullIsAbsentAndExtraKeysSkipped", R"({"x":1,"y":2,"z":3,"yaw":null,"scale":2,"other":"x"})",
                 RoomFrameTransform{1, 2, 3, {}, {}, {}, 2.0}, ""},
        ReadCase{"ArrayForm", R"([1,2,3,4,5,6,7])", RoomFrameTransform{1, 2, 3, 4.0, 5.0, 6.0, 7.0}, ""},
        ReadCase{"ShortArray", R"([1,2])", std::nullopt,
                 "invalid length 2, expected struct RoomFrameTransform with 7 elements at line 1 column 5"},
        ReadCase{"MissingZ", R"({"x":1,"y":2})", std::nullopt, "missing field `z` at line 1 column 13"},
        ReadCase{"RepeatedKey", R"({"x":1,"x":2,"y":2,"z":3})", std::nullopt, "duplicate field `x` at line 1 column 10"},
        ReadCase{"NotAnObject", R"("x")", std::nullopt,
                 "invalid type: string \"x\", expected struct RoomFrameTransform at line 1 column 3"}),
    [](const auto& info) { return info.param.name; });

TEST(WriteTransformField, AbsentIsNullAndOptionalsInDeclaredOrder) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  write_transform_field(writer, std::nullopt);
  writer.end_object();
  EXPECT_EQ(out, R"({"transform":null})");

  out.clear();
  json::Writer second(out);
  second.begin_object();
  write_transform_field(second, RoomFrameTransform{1, 0.5, std::numeric_limits<double>::quiet_NaN(), 10.0, {}, 30.0, 1e16});
  second.end_object();
  EXPECT_EQ(out, R"({"transform":{"x":1.0,"y":0.5,"z":null,"yaw":10.0,"roll":30.0,"scale":1e16}})");
}

}  // namespace
}  // namespace qm::domain
