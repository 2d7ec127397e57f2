/*
 * Tests the scanner that cuts asset blocks out of markup text, the reader for a start tag's
 * attributes, and the service-marker search. Table cases drain AssetBlockScanner and compare the
 * block texts. Attribute maps are flattened to one string, so a single comparison checks names,
 * values and order. Two timing tests feed large repetitive inputs that only a scan that never goes
 * back over text finishes quickly.
 */
#include "registry/markup_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::registry {
namespace {

// Calls next() until it returns empty; each block's text() is taken from the same string the
// scanner was built on.
std::vector<std::string> blocks_of(std::string_view text) {
  std::vector<std::string> blocks;
  AssetBlockScanner scanner(text);
  while (auto block = scanner.next()) blocks.emplace_back(block->text(text));
  return blocks;
}

struct BlockCase {
  std::string name;
  std::string text;
  std::vector<std::string> blocks;
  friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

class AssetBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(AssetBlocks, FindsTheseBlocks) { EXPECT_EQ(blocks_of(GetParam().text), GetParam().blocks); }

// The rules these cases pin down: a body ends at the first closing tag, with no nesting. A word
// character after the name, including the non-ASCII sequences in one case, makes another element,
// while a hyphen or Unicode space ends the name. A start tag ends at the first '>', even inside
// quotes. An unclosed block is dropped and scanning goes on, so a later self-closing block still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetBlocks,
    testing::Values(
        BlockCase{"SelfClosingAssetDoesNotSwallowTheNextAsset",
                  "<Asset Name=\"a\" Visual=\"Button\"/>\n<Asset Name=\"b\"><x/></Asset>",
                  {"<Asset Name=\"a\" Visual=\"Button\"/>", "<Asset Name=\"b\"><x/></Asset>"}},
        BlockCase{"BodyEndsAtTheFirstClosingTag",
                  "<Asset a><Asset b>x</Asset>y</Asset><Asset c></Asset>",
                  {"<Asset a><Asset b>x</Asset>", "<Asset c></Asset>"}},
        BlockCase{"WordCharactersAfterTheNameAreNoBoundary",
                  "<Assets></Asset><Asset_x></Asset><Asset1></Asset><Asset-y>b</Asset>",
                  {"<Asset-y>b</Asset>"}},
        BlockCase{
            "NonAsciiLetterRightAfterTheName",
            "<Asset\xC3\xA9 x>a</Asset><Asset\xD9\xA3>b</Asset><Asset\xCC\x81>c</Asset><Asset>d</Asset>",
            {"<Asset>d</Asset>"}},
        BlockCase{"UnicodeSpaceRightAfterTheNameIsABoundary",
                  "<Asset\xC2\xA0Name=\"x\">b</Asset>",
                  {"<Asset\xC2\xA0Name=\"x\">b</Asset>"}},
        BlockCase{"StartTagEndsAtTheFirstGreaterThanEvenInQuotes",
                  "<Asset a=\"x>y\">b</Asset>",
                  {"<Asset a=\"x>y\">b</Asset>"}},
        BlockCase{"UnclosedAssetIsNoBlockButALaterSelfClosingOneIs", "<Asset a>x<Asset b/>", {"<Asset b/>"}},
        BlockCase{"BareSelfClosingTag", "<Asset/>", {"<Asset/>"}},
        BlockCase{"TagWithoutGreaterThan", "<Asset a=\"b\"", {}},
        BlockCase{"ClosingTagOnly", "</Asset>", {}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// begin is the offset of the block's '<' in the text (1, after the leading x). start_tag returns
// only the opening tag, and the scanner resumes after the block, so nothing more is found.
TEST(AssetBlocks, GivesTheStartTagAndResumesAfterEachBlock) {
  std::string text = "x<Asset Name=\"a\">body</Asset>";
  AssetBlockScanner scanner(text);
  auto block = scanner.next();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->start_tag(text), "<Asset Name=\"a\">");
  EXPECT_EQ(block->begin, 1u);
  EXPECT_FALSE(block->self_closing);
  EXPECT_FALSE(scanner.next());
}

// Quadratic scanning would not finish on these; each must end promptly.
TEST(AssetBlocks, ScansHostileInputInOnePass) {
  // Each of the 100,000 unclosed tags must be given up without rescanning what follows, and every
  // self-closing tag still yields a block.
  std::string unclosed;
  for (int i = 0; i < 100'000; ++i) unclosed += "<Asset x><Asset/>";
  EXPECT_EQ(blocks_of(unclosed).size(), 100'000u);

  // A '<Asset' is written over the text every seven characters, so each candidate is followed by
  // the letter a, a word character, and no block may form.
  std::string no_boundary(1'000'000, 'a');
  for (std::size_t i = 0; i < no_boundary.size(); i += 7) no_boundary.replace(i, 6, "<Asset");
  EXPECT_TRUE(blocks_of(no_boundary).empty());
}

// The expected strings are in name order while the tags list attributes in another order, so this
// relies on the result iterating sorted by name.
std::string attributes_of(std::string_view tag) {
  std::string out;
  for (const auto& [name, value] : parse_tag_attributes(tag)) out += name + "=" + value + ";";
  return out;
}

struct AttributeCase {
  std::string name;
  std::string tag;
  std::string attributes;  // sorted by name
  friend void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.name; }
};

class TagAttributeMaps : public testing::TestWithParam<AttributeCase> {};

TEST_P(TagAttributeMaps, ReadsNameValuePairs) {
  EXPECT_EQ(attributes_of(GetParam().tag), GetParam().attributes);
}

// A name is taken from a letter onward, so a leading '9' or '-' is skipped, and it may go on with
// digits, '.', ':', '-' and '_'. Only double-quoted values count, and they are kept raw. A later
// duplicate wins, and an unclosed quote drops only that attribute.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagAttributeMaps,
    testing::Values(
        AttributeCase{"UnicodeSpacesAroundEquals",
                      "<Asset Name\xC2\xA0=\xE3\x80\x80\"x\" Visual\xE2\x80\x83= \"Button\" Id\n=\t\"7\">",
                      "Id=7;Name=x;Visual=Button;"},
        AttributeCase{"LaterRepeatReplaces", "<Asset a=\"1\" a=\"2\">", "a=2;"},
        AttributeCase{"ValuesAreRaw", "<Asset Name=\" &amp; b \">", "Name= &amp; b ;"},
        AttributeCase{"NamesAreCaseSensitive", "<Asset name=\"x\" Name=\"y\">", "Name=y;name=x;"},
        AttributeCase{"NameMayStartInsideAWord", "<Asset 9a=\"x\" -b=\"y\">", "a=x;b=y;"},
        AttributeCase{"NameCharacters", "<Asset x.y:z-w_1=\"1\">", "x.y:z-w_1=1;"},
        AttributeCase{"SingleQuotesAreNotValues", "<Asset a='x' b=\"y\">", "b=y;"},
        AttributeCase{"NameWithoutValue", "<Asset a b=\"2\">", "b=2;"},
        AttributeCase{"UnclosedQuote", "<Asset a=\"1\" b=\"2>", "a=1;"},
        AttributeCase{"ValueMaySpanLines", "<Asset a=\"1\n2\">", "a=1\n2;"}),
    [](const testing::TestParamInfo<AttributeCase>& info) { return info.param.name; });

// Neither a million letters with no '=' nor a long run of spaces between two letters yields an
// attribute, and each must be walked once.
TEST(TagAttributeMaps, ScansHostileInputInOnePass) {
  EXPECT_EQ(attributes_of(std::string(1'000'000, 'a')), "");
  std::string spaces = "a";
  for (int i = 0; i < 200'000; ++i) spaces += "\xC2\xA0";
  EXPECT_EQ(attributes_of(spaces + "b"), "");
}

// The match includes the quoted Name attribute around the marker: spaces around '=', a lower-case
// attribute name, or a longer name that only begins with the marker all fail.
TEST(ServiceMarker, IsAnExactCaseSensitiveSubstring) {
  EXPECT_TRUE(contains_service_marker("<x Name=\"reportQuillmereOn\" />", "reportQuillmereOn"));
  EXPECT_FALSE(contains_service_marker("<x Name = \"reportQuillmereOn\" />", "reportQuillmereOn"));
  EXPECT_FALSE(contains_service_marker("<x name=\"reportQuillmereOn\" />", "reportQuillmereOn"));
  EXPECT_FALSE(contains_service_marker("<x Name=\"reportQuillmereOnce\" />", "reportQuillmereOn"));
}

}  // namespace
}  // namespace qm::registry
