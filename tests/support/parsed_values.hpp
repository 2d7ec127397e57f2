#pragma once
// Fixed UUIDs and times for test records, written as their text: a typo in a fixture fails the
// test that uses it instead of silently giving a zero value.
//
//   m.button_uuid = test::uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");

#include <gtest/gtest.h>

#include <string_view>

#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::test {

inline text::UtcTime time(std::string_view rfc3339) {
  auto parsed = text::parse_rfc3339(rfc3339);
  if (!parsed) ADD_FAILURE() << parsed.error();
  return parsed ? *parsed : text::UtcTime{};
}

inline text::Uuid uuid(std::string_view text) {
  auto parsed = text::Uuid::parse(text);
  if (!parsed) ADD_FAILURE() << parsed.error();
  return parsed ? *parsed : text::Uuid{};
}

}  // namespace qm::test
