/*
 * Tests the two list validations, validate_mappings_for_draft and validate_mappings_for_publish,
 * and the URL and easing rules they rely on. Each case edits a list of two mappings that both
 * pass, runs the same list through both validations, and compares the first message each one
 * reports. The table fixes the order in which rules are checked, and it shows that a blank URL
 * passes the draft check but not the publish check. The last tests run is_http_url and
 * is_supported_easing on their own.
 */
#include "domain/mapping_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::domain {
namespace {

// A mapping that passes both validations.
ButtonMapping valid_mapping() {
  // Sets only the target, the two URLs and the two easings. Every other field keeps its default,
  // which the last table case shows is never checked.
  ButtonMapping m;
  m.target_object_id = "lamp-1";
  m.states.off.api_url = "http://127.0.0.1:9000/off";
  m.states.on.api_url = "https://127.0.0.1:9000/on";
  m.transitions.off.easing = "ease";
  m.transitions.on.easing = "linear";
  return m;
}

using Edit = std::function<void(std::vector<ButtonMapping>&)>;

// An empty draft or publish string means that validation is expected to pass.
struct ValidationCase {
  std::string name;
  Edit edit;
  std::string draft;    // expected draft message; empty: passes
  std::string publish;  // expected publish message; empty: passes
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class MappingValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Turns a result into an empty string on success or its message on failure, so one string
// comparison covers both outcomes.
std::string outcome(const Expected<void, MappingValidationError>& result) {
  return result ? std::string() : result.error().message();
}

// The same edited list goes through both validations, so each case states its draft and publish
// outcome side by side.
TEST_P(MappingValidationTest, ReportsTheFirstBrokenRule) {
  std::vector<ButtonMapping> list{valid_mapping(), valid_mapping()};
  GetParam().edit(list);
  EXPECT_EQ(outcome(validate_mappings_for_draft(list)), GetParam().draft);
  EXPECT_EQ(outcome(validate_mappings_for_publish(list)), GetParam().publish);
}

const std::string kTargetRequired = "targetObjectId is required";
const std::string kOffUrl = "states.off apiUrl must use http or https";
const std::string kOnUrl = "states.on apiUrl must use http or https";
const std::string kOffEasing = "transitions.off easing is unsupported";
const std::string kOnEasing = "transitions.on easing is unsupported";

// Within a mapping the rules are checked in this order: target, off URL, on URL, off easing, on
// easing. Mapping 0 is checked fully before mapping 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, MappingValidationTest,
    ::testing::Values(ValidationCase{"EmptyListPasses", [](auto& l) { l.clear(); }, "", ""},
                      ValidationCase{"ValidListPasses", [](auto&) {}, "", ""},
                      ValidationCase{"BlankTargetBeforeAnyUrl",
                                     [](auto& l) {
                                       // A target made only of whitespace, including the
                                       // ideographic space U+3000, counts as blank and is reported
                                       // before the broken URL.
                                       l[0].target_object_id = " \t\u3000";
                                       l[0].states.off.api_url = "ftp://x";
                                     },
                                     kTargetRequired, kTargetRequired},
                      ValidationCase{"EmptyTarget", [](auto& l) { l[1].target_object_id = ""; },
                                     kTargetRequired, kTargetRequired},
                      ValidationCase{"OffUrlBeforeOnEasing",
                                     [](auto& l) {
                                       l[0].states.off.api_url = "ftp://127.0.0.1/x";
                                       l[0].transitions.on.easing = "bounce";
                                     },
                                     kOffUrl, kOffUrl},
                      ValidationCase{"OffUrlBeforeOnUrl",
                                     [](auto& l) {
                                       l[0].states.off.api_url = "/relative";
                                       l[0].states.on.api_url = "/relative";
                                     },
                                     kOffUrl, kOffUrl},
                      ValidationCase{"OnUrlBeforeOffEasing",
                                     [](auto& l) {
                                       l[0].states.on.api_url = "mailto:a@b";
                                       // An empty easing is unsupported, but the on URL is
                                       // reported first.
                                       l[0].transitions.off.easing = "";
                                     },
                                     kOnUrl, kOnUrl},
                      ValidationCase{"OffEasingBeforeOnEasing",
                                     [](auto& l) {
                                       l[0].transitions.off.easing = "Ease-In";
                                       l[0].transitions.on.easing = "Ease-In";
                                     },
                                     kOffEasing, kOffEasing},
                      ValidationCase{"OnEasing", [](auto& l) { l[1].transitions.on.easing = " ease"; },
                                     kOnEasing, kOnEasing},
                      ValidationCase{"FirstMappingBeforeSecond",
                                     [](auto& l) {
                                       // A later rule broken in mapping 0 is reported before an
                                       // earlier rule broken in mapping 1.
                                       l[0].transitions.off.easing = "bounce";
                                       l[1].target_object_id = " ";
                                     },
                                     kOffEasing, kOffEasing},
                      ValidationCase{"BlankOnUrlPassesOnlyTheDraft",
                                     [](auto& l) { l[1].states.on.api_url = ""; }, "", kOnUrl},
                      ValidationCase{"WhiteSpaceOffUrlPassesOnlyTheDraft",
                                     [](auto& l) { l[0].states.off.api_url = " \n "; }, "", kOffUrl},
                      ValidationCase{"SharedUuidsAndOtherFieldsAreNotLookedAt",
                                     [](auto& l) {
                                       // A negative priority, a zero duration and an empty name
                                       // pass both validations.
                                       l[0].priority = -1;
                                       l[0].transitions.off.duration_ms = 0;
                                       l[1].name = "";
                                     },
                                     "", ""}),
    [](const auto& info) { return info.param.name; });

struct UrlCase {
  std::string url;
  bool expected;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class HttpUrlRuleTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpUrlRuleTest, AcceptsOnlyHttpAndHttps) {
  // Blank URLs are not allowed here, so blank input fails.
  EXPECT_EQ(is_http_url(GetParam().url, false), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpUrlRuleTest,
    ::testing::Values(UrlCase{"http://127.0.0.1:9000/a", true}, UrlCase{"https://example.test", true},
                      UrlCase{"HTTP://EXAMPLE.TEST/", true}, UrlCase{"  http://example.test/x  ", true},
                      UrlCase{"ftp://example.test/", false}, UrlCase{"/api/action", false},
                      UrlCase{"http://", false}, UrlCase{"", false}, UrlCase{"   ", false},
                      UrlCase{"example.test/a", false}));

// When blanks are allowed, empty or whitespace-only text passes, including a no-break space, but
// non-blank text still has to be an http URL.
TEST(HttpUrlBlankTest, PassesOnlyWhenAllowed) {
  EXPECT_TRUE(is_http_url("", true));
  EXPECT_TRUE(is_http_url(" \t\u00A0", true));
  EXPECT_FALSE(is_http_url("ftp://example.test/", true));
}

// Only these five exact names pass; case, surrounding spaces and extra suffixes all fail.
TEST(EasingRuleTest, AcceptsTheFiveNamesExactly) {
  for (const char* name : {"ease", "linear", "ease-in", "ease-out", "ease-in-out"}) {
    EXPECT_TRUE(is_supported_easing(name)) << name;
  }
  for (const char* name : {"", "Ease", "Ease-In", " ease", "ease ", "easeinout", "ease-in-out-back"}) {
    EXPECT_FALSE(is_supported_easing(name)) << name;
  }
}

}  // namespace
}  // namespace qm::domain
