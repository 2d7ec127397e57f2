#include "input/button_mode_state.hpp"

#include <gtest/gtest.h>

namespace qm::input {
namespace {

TEST(ParseButtonMode, TrimsAndLowerCasesThenAcceptsOnlyTheTwoModes) {
  struct Row {
    const char* requested;
    std::optional<std::string> mode;
  };
  const Row rows[] = {
      {"toggle", "toggle"},       {"  TOGGLE \t", "toggle"},
      {"Momentary", "momentary"}, {"\u00a0momentary\u2003", "momentary"},  // Unicode white space
      {"", std::nullopt},         {"   ", std::nullopt},
      {"on", std::nullopt},       {"momentary!", std::nullopt},
      {"tog gle", std::nullopt},  {"TOGGLE\u0130", std::nullopt},  // only ASCII letters are lower-cased
  };
  for (const Row& row : rows) EXPECT_EQ(parse_button_mode(row.requested), row.mode) << row.requested;
}

}  // namespace
}  // namespace qm::input
