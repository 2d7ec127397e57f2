/*
 * Table tests for read_attributes and find_attribute. list_of flattens a parsed list into
 * "name=value;" pairs, so each case compares one string. The cases show that attributes keep
 * document order, that references resolve, and that for duplicate names the first one wins. A
 * malformed attribute is dropped while later ones survive, except an unclosed quote, which ends
 * the list.
 */
#include "xml/attributes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::xml {
namespace {

// Gives an empty string for a list with no attributes; values appear already resolved, with no
// quotes.
std::string list_of(std::string_view attribute_text) {
  std::string out;
  for (const Attribute& attribute : read_attributes(attribute_text)) {
    out += std::string(attribute.name) + "=" + attribute.value + ";";
  }
  return out;
}

struct AttributeCase {
  std::string name;
  std::string text;
  std::string list;
  friend void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }
};

class AttributeLists : public testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeLists, KeepsWellFormedAttributesInOrder) {
  EXPECT_EQ(list_of(GetParam().text), GetParam().list);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeLists,
    testing::Values(
        AttributeCase{"DocumentOrderBothQuotes", " b=\"2\" a='1'\n c = \"3\"", "b=2;a=1;c=3;"},
        AttributeCase{"ReferencesResolved", " v=\"&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#xe9;&#x1F600;\"",
                      "v=&<>\"'AB\xC3\xA9\xF0\x9F\x98\x80;"},
        AttributeCase{"RepeatKeepsTheFirst", " a=\"1\" a=\"2\" b=\"3\"", "a=1;b=3;"},
        AttributeCase{"RepeatDiffersOnlyInCaseIsKept", " a=\"1\" A=\"2\"", "a=1;A=2;"},
        AttributeCase{"UndefinedReferenceLeavesTheAttributeOut", " a=\"&lol9;\" b=\"ok\"", "b=ok;"},
        AttributeCase{
            "MalformedReferencesLeaveTheAttributeOut",
            " a=\"x & y\" b=\"&#0;\" c=\"&#xD800;\" d=\"&#x110000;\" e=\"&#99999999999;\" f=\"&#;\" g=\"1\"",
            "g=1;"},
        AttributeCase{"NameWithoutValueIsLeftOut", " checked a=\"1\"", "a=1;"},
        AttributeCase{"UnquotedValueIsLeftOut", " a=1 b=\"2\"", "b=2;"},
        AttributeCase{"MissingValueAtTheEnd", " a=\"1\" b=", "a=1;"},
        AttributeCase{"UnclosedQuoteEndsTheList", " a=\"1\" b=\"2 c=3", "a=1;"},
        AttributeCase{"EmptyNameIsLeftOut", " =\"1\" a=\"2\"", "a=2;"},
        AttributeCase{"StrayTextIsLeftOut", " / a=\"2\" \"x\"", "a=2;"},
        AttributeCase{"EmptyValue", " a=\"\"", "a=;"}),
    [](const testing::TestParamInfo<AttributeCase>& info) { return info.param.name; });

// Lookup ignores ASCII case, so "key" finds KEY and the earlier of the two matches, value "1";
// key2 does not match because names are compared whole.
TEST(FindAttribute, MatchesNamesIgnoringAsciiCaseAndTakesTheFirst) {
  std::vector<Attribute> list = read_attributes(" Other=\"0\" KEY=\"1\" key2=\"x\" Key=\"2\"");
  const Attribute* key = find_attribute(list, "key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->value, "1");
  EXPECT_EQ(find_attribute(list, "missing"), nullptr);
  // With several names, the result is Other, which comes first in the list and also precedes key
  // among the names given.
  const Attribute* any = find_attribute(list, {"value", "other", "key"});
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->name, "Other");
}

}  // namespace
}  // namespace qm::xml
