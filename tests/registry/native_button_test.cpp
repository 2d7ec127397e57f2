/*
 * Tests parse_ifx_native_buttons, which reads IFX XML and reports buttons from two sources:
 * external assets named as bridge buttons, and Asset elements with Visual="Button" whose block
 * invokes a service marker. Helpers build both kinds of markup and flatten each NativeButton into
 * one pipe-joined line, so one comparison checks reference, names, mode, key and ordinal. Further
 * tests cover the chosen project UUID, the source digest, error messages and causes, key
 * normalization, parameter setting, the incremental wired-asset iterator, and hostile input that
 * must end in an error or a result.
 */
#include "registry/parser/native_button.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::registry {
namespace {

// A bridge button external asset with the given attributes and inner markup.
std::string bridge_button(std::string_view attributes, std::string_view inner) {
  return "<ExternalAsset ExternalAssetName=\"QuillmereButton\" " + std::string(attributes) + ">" +
         std::string(inner) + "</ExternalAsset>";
}

// A button asset whose block calls `service`.
std::string wired_asset(std::string_view attributes, std::string_view service) {
  return "<Asset " + std::string(attributes) +
         ">\n  <Attachments>\n    <EventTrigger EventType=\"Visual\" EventName=\"Pressed\">\n"
         "      <InvokeService Target=\"player://externals/b/\" Type=\"Domain\" Name=\"" +
         std::string(service) +
         "\" Delay=\"value:0\">\n      </InvokeService>\n    </EventTrigger>\n"
         "  </Attachments>\n</Asset>";
}

// Wraps the markup in an XML declaration and an Experience root.
std::string experience(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Experience>\n" + std::string(inner) +
         "\n</Experience>";
}

// nativeRef|name|displayName|mode|structuralKey|ordinal
std::string describe(const NativeButton& b) {
  return b.native_ref + "|" + b.name + "|" + b.display_name + "|" + b.mode + "|" + b.structural_key + "|" +
         std::to_string(b.ordinal);
}

// An empty error means the parse must succeed with exactly these buttons, in order.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<std::string> buttons;
  std::string error;  // the full message when the parse must fail
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class NativeButtonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(NativeButtonParse, FindsTheseButtons) {
  const ParseCase& c = GetParam();
  auto parsed = parse_ifx_native_buttons(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> found;
  for (const NativeButton& button : parsed->buttons) found.push_back(describe(button));
  EXPECT_EQ(found, c.buttons);
}

// Rules from these cases: with no mode parameter the mode is 'toggle', and only a direct Name
// child overrides the Name attribute. Values lose a lower-case 'value:' prefix and surrounding
// space. Text content keeps only the last fragment after an entity reference, so 'Salt &amp;
// Pepper' gives 'Pepper'. A parameter takes nested text until its element ends. A nested bridge
// button replaces the outer draft. The reference is an untrimmed Id, else Guid or Uuid, and a
// blank Id falls back to Name even beside a Guid. One blank Name fails the whole parse.
INSTANTIATE_TEST_SUITE_P(
    ExternalAssets, NativeButtonParse,
    testing::Values(
        ParseCase{"SelfClosingExternalAssetYieldsNothing",
                  experience("<ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"Go\"/>"),
                  {},
                  ""},
        ParseCase{"EmptyExternalAssetYieldsAToggle",
                  experience(bridge_button("Name=\"Go  Now\"", "")),
                  {"Go  Now|Go  Now|Go  Now|toggle|go now|toggle|0"},
                  ""},
        ParseCase{"NameChildOverridesTheAttribute",
                  experience(bridge_button("Name=\"A\"", "<Name>B</Name>")),
                  {"B|B|B|toggle|b|toggle|0"},
                  ""},
        ParseCase{"NameChildOneLevelDeeperDoesNot",
                  experience(bridge_button("Name=\"A\"", "<Wrap><Name>B</Name></Wrap>")),
                  {"A|A|A|toggle|a|toggle|0"},
                  ""},
        ParseCase{
            "ExternalAssetNameChild",
            experience("<ExternalAsset Name=\"A\"><ExternalAssetName>QuillmereButton</ExternalAssetName>"
                       "</ExternalAsset>"),
            {"A|A|A|toggle|a|toggle|0"},
            ""},
        ParseCase{
            "ModeFromANestedParameterValue",
            experience(bridge_button("Name=\"A\"",
                                     "<Parameters><P><Parameter key=\"mode\" value=\"value:momentary  \"/>"
                                     "</P></Parameters>")),
            {"A|A|A|momentary|a|momentary|0"},
            ""},
        ParseCase{
            "ModeFromAStartTagValue",
            experience(bridge_button("Name=\"A\"",
                                     "<Parameter name=\"mode\" value=\"value: momentary\"></Parameter>")),
            {"A|A|A|momentary|a|momentary|0"},
            ""},
        ParseCase{"ParameterKeysAreCaseSensitive",
                  experience(bridge_button("Name=\"A\"", "<Parameter key=\"Mode\" value=\"momentary\"/>")),
                  {"A|A|A|toggle|a|toggle|0"},
                  ""},
        ParseCase{
            "ParameterAttributeNamesAreNot",
            experience(bridge_button(
                "Name=\"A\"", "<P KEY=\"mode\" VALUE=\"hold\"/><P Key=\"displayName\" Value=\"Big\"/>")),
            {"A|A|Big|hold|big|hold|0"},
            ""},
        ParseCase{"DisplayNameFromTextContent",
                  experience(bridge_button("Name=\"A\"",
                                           "<Parameter key=\"displayName\">\n  Big  Red\n</Parameter>")),
                  {"A|A|Big  Red|toggle|big red|toggle|0"},
                  ""},
        ParseCase{"DisplayNameTakesTheLastFragmentBetweenReferences",
                  experience(bridge_button("Name=\"A\"",
                                           "<Parameter key=\"displayName\">Salt &amp; Pepper</Parameter>"
                                           "<Parameter key=\"mode\">one &amp; </Parameter>")),
                  {"A|A|Pepper|one|pepper|one|0"},
                  ""},
        ParseCase{"PendingParameterTakesNestedTextUntilItsElementEnds",
                  experience(bridge_button("Name=\"A\"", "<P key=\"displayName\"><I>X</I></P><Q>Y</Q>")),
                  {"A|A|X|toggle|x|toggle|0"},
                  ""},
        ParseCase{"CDataIsTakenWhole",
                  experience(bridge_button("Name=\"A\"", "<Name><![CDATA[ <B> ]]></Name>")),
                  {" <B> | <B> | <B> |toggle|<b>|toggle|0"},
                  ""},
        ParseCase{
            "ExternalAssetNameDifferingInCaseYieldsNothing",
            experience("<ExternalAsset ExternalAssetName=\"quillmereButton\" Name=\"A\"></ExternalAsset>"),
            {},
            ""},
        ParseCase{"IdIsTheReferenceUntrimmed",
                  experience(bridge_button("Name=\"A\" ID=\" b1 \"", "")),
                  {" b1 |A|A|toggle|a|toggle|0"},
                  ""},
        ParseCase{"BlankIdFallsBackToTheName",
                  experience(bridge_button("Name=\"A\" id=\"  \" guid=\"g\"", "")),
                  {"A|A|A|toggle|a|toggle|0"},
                  ""},
        ParseCase{"GuidOrUuidServeAsId",
                  experience(bridge_button("Name=\"A\" Uuid=\"u\"", "") +
                             bridge_button("Name=\"B\" guid=\"g\"", "")),
                  {"u|A|A|toggle|a|toggle|0", "g|B|B|toggle|b|toggle|1"},
                  ""},
        ParseCase{"ReferenceInExternalAssetNameIsResolved",
                  experience(bridge_button("Name=\"A &amp; B\"", "")),
                  {"A & B|A & B|A & B|toggle|a & b|toggle|0"},
                  ""},
        ParseCase{"NestedDraftReplacesTheOuterOne",
                  experience(bridge_button("Name=\"Outer\"", bridge_button("Name=\"Inner\"", ""))),
                  {"Inner|Inner|Inner|toggle|inner|toggle|0"},
                  ""},
        ParseCase{"BlankNameFailsTheWholeParse",
                  experience(bridge_button("Name=\"Ok\"", "") + bridge_button("Name=\"   \"", "")),
                  {},
                  "QuillmereButton is missing Name"},
        ParseCase{"UnclosedExternalAsset",
                  "<Experience>\n<ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"A\"><x>",
                  {},
                  "IFX XML has an unclosed ExternalAsset element"},
        ParseCase{
            "MismatchedEndTag",
            "<Experience>\n<ExternalAsset></Experience>",
            {},
            "IFX XML is malformed: end tag </Experience> does not match the open element <ExternalAsset> "
            "at line 2 column 16"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// In these cases wired assets come out 'momentary' with a trimmed Name. Visual must be exactly
// 'Button', and the block must hold a marker. A blank Name skips the asset without failing the
// parse. Id, untrimmed, comes before Guid, and a blank Id falls to Name. Entity references stay
// raw here. Ordinals number every external-asset button before any wired one, so W gets 2 although
// it comes first.
INSTANTIATE_TEST_SUITE_P(
    WiredAssets, NativeButtonParse,
    testing::Values(
        ParseCase{"WiredButtonIsMomentaryWithTrimmedName",
                  experience(wired_asset("Visual=\"Button\" Name=\"  Fire  \"", "reportQuillmereOff")),
                  {"Fire|Fire|Fire|momentary|fire|momentary|0"},
                  ""},
        ParseCase{"VisualIsCaseSensitive",
                  experience(wired_asset("Visual=\"button\" Name=\"Fire\"", "reportQuillmereOn")),
                  {},
                  ""},
        ParseCase{"UnwiredButtonYieldsNothing",
                  experience(wired_asset("Visual=\"Button\" Name=\"Fire\"", "somethingElse")),
                  {},
                  ""},
        ParseCase{"BlankNameYieldsNothing",
                  experience(wired_asset("Visual=\"Button\" Name=\" \"", "reportQuillmereOn")),
                  {},
                  ""},
        ParseCase{"IdThenGuidAsReference",
                  experience(wired_asset("Visual=\"Button\" Name=\"A\" Guid=\"g\" Id=\" i \"",
                                         "reportQuillmereOn") +
                             wired_asset("Visual=\"Button\" Name=\"B\" Guid=\"g\"", "reportQuillmereOn")),
                  {" i |A|A|momentary|a|momentary|0", "g|B|B|momentary|b|momentary|1"},
                  ""},
        ParseCase{
            "BlankIdDoesNotFallBackToGuid",
            experience(wired_asset("Visual=\"Button\" Name=\"A\" Id=\"  \" Guid=\"g\"", "reportQuillmereOn")),
            {"A|A|A|momentary|a|momentary|0"},
            ""},
        ParseCase{"ReferenceInAssetNameStaysRaw",
                  experience(wired_asset("Visual=\"Button\" Name=\"A &amp; B\"", "reportQuillmereOn")),
                  {"A &amp; B|A &amp; B|A &amp; B|momentary|a &amp; b|momentary|0"},
                  ""},
        ParseCase{"SelfClosingAssetDoesNotTakeTheNextAssetsTrigger",
                  experience("<Asset Visual=\"Button\" Name=\"Lamp\" Id=\"lamp\" />\n" +
                             wired_asset("Visual=\"Button\" Name=\"Door\" Id=\"door\"", "reportQuillmereOn")),
                  {"door|Door|Door|momentary|door|momentary|0"},
                  ""},
        // A word boundary after "Asset" is Unicode-aware: "<Asset\u00E9" names another element, so
        // its block must not run on to the next asset's "</Asset>" and file that trigger under it.
        ParseCase{"NonAsciiLetterAfterAssetIsNoAssetTag",
                  experience("<Asset\xC3\xA9 Visual=\"Button\" Name=\"Wrong\" Id=\"wrong\">"
                             "</Asset\xC3\xA9>\n" +
                             wired_asset("Visual=\"Button\" Name=\"Door\" Id=\"door\"", "reportQuillmereOn")),
                  {"door|Door|Door|momentary|door|momentary|0"},
                  ""},
        ParseCase{"UnicodeSpacesAroundEqualsInTheAssetTag",
                  experience(wired_asset("Visual\xC2\xA0=\xE3\x80\x80\"Button\" Name\xE2\x80\x83=\"Door\"",
                                         "reportQuillmereOn")),
                  {"Door|Door|Door|momentary|door|momentary|0"},
                  ""},
        ParseCase{
            "OrdinalsCountExternalAssetsFirst",
            experience(wired_asset("Visual=\"Button\" Name=\"W\"", "reportQuillmereOn") +
                       bridge_button("Name=\"E1\"", "") + bridge_button("Name=\"E2\"", "")),
            {"E1|E1|E1|toggle|e1|toggle|0", "E2|E2|E2|toggle|e2|toggle|1", "W|W|W|momentary|w|momentary|2"},
            ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct ProjectCase {
  std::string name;
  std::string text;
  std::string project_uuid;  // empty: none
  friend void PrintTo(const ProjectCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectUuid : public testing::TestWithParam<ProjectCase> {};

// The UUID comes from the first non-self-closing element, ExternalAsset excepted, that gives one.
// That is a projectUuid attribute in any letter case, else an Id on Experience or Presentation. An
// unparsable projectUuid is passed over. An Id that parses as a UUID is used as is, and any other
// Id, even an empty one, yields a derived UUID. Output is lower-case.
TEST_P(ProjectUuid, IsTakenFromTheFirstElementThatGivesOne) {
  auto parsed = parse_ifx_native_buttons(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->project_uuid ? parsed->project_uuid->to_string() : "", GetParam().project_uuid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectUuid,
    testing::Values(
        ProjectCase{"NoneGiven", "<Root><Other Id=\"x\"/></Root>", ""},
        ProjectCase{"UnparsableProjectUuidThenExperienceWithNonUuidId",
                    "<Root projectUuid=\"nope\"><Experience Id=\"abc\"></Experience></Root>",
                    "248924a8-658b-543f-a710-d5e20b90ab31"},
        ProjectCase{"UnparsableProjectUuidOnTheExperienceItself",
                    "<Experience ProjectUUID=\"nope\" id=\"abc\"></Experience>",
                    "248924a8-658b-543f-a710-d5e20b90ab31"},
        ProjectCase{"ExperienceIdThatIsAUuid",
                    "<Experience Id=\"{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}\"></Experience>",
                    "6ba7b811-9dad-11d1-80b4-00c04fd430c8"},
        ProjectCase{"EmptyPresentationIdIsDerived", "<Presentation ID=\"\"></Presentation>",
                    "e7cee5b0-9548-52a6-9960-e75bb43ae21b"},
        ProjectCase{"FirstElementDecides",
                    "<Root projectuuid=\"urn:uuid:00000000-0000-4000-8000-000000000001\">"
                    "<Experience Id=\"abc\"></Experience></Root>",
                    "00000000-0000-4000-8000-000000000001"},
        ProjectCase{"PlainHexForm", "<Root PROJECTUUID=\"0000000000004000800000000000000A\"></Root>",
                    "00000000-0000-4000-8000-00000000000a"},
        ProjectCase{"SelfClosingElementsAreNotLookedAt",
                    "<Root><Experience Id=\"x\"/><Experience Id=\"abc\"></Experience></Root>",
                    "248924a8-658b-543f-a710-d5e20b90ab31"},
        ProjectCase{"ExternalAssetIsNotLookedAt",
                    "<ExternalAsset projectuuid=\"00000000-0000-4000-8000-000000000001\"></ExternalAsset>"
                    "<Experience Id=\"abc\"></Experience>",
                    "248924a8-658b-543f-a710-d5e20b90ab31"}),
    [](const testing::TestParamInfo<ProjectCase>& info) { return info.param.name; });

// The digest covers the exact bytes passed in, the non-ASCII ones included.
TEST(NativeButtonParse, DigestIsOfTheTextAsHandedIn) {
  auto parsed = parse_ifx_native_buttons("<Experience Id=\"abc\">caf\xC3\xA9</Experience>");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source_sha256, "d5b370d0274cb2ba6cc34975b811b1af4c88a2cdbe8bf7134c13c1eb3fdff720");
}

// cause() exposes the XML reader's own error. Its column 4 is where '</b>' begins in '<a></b>',
// counting from 1.
TEST(NativeButtonParse, XmlErrorKeepsTheReadersErrorAsCause) {
  auto parsed = parse_ifx_native_buttons("<a></b>");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), IfxParseError::Kind::Xml);
  ASSERT_NE(parsed.error().cause(), nullptr);
  EXPECT_EQ(parsed.error().cause()->column, 4u);
}

struct KeyCase {
  std::string text;
  std::string key;
};

// Trims, collapses each white-space run (Unicode spaces included) to one space, and lower-cases
// fully. Full lower-casing can depend on context or turn one character into two, as the annotated
// cases show. Empty or all-space text gives an empty key.
TEST(NormalizeKeyText, CollapsesWhiteSpaceAndLowerCasesFully) {
  const std::vector<KeyCase> cases = {
      {"  Big \t\n Red  ", "big red"},
      {"Big\xC2\xA0\xE2\x80\x83RED", "big red"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                                 // one character becomes two
      {"", ""},
      {" \xE3\x80\x80 ", ""},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(normalize_key_text(c.text), c.key) << c.text;
}

// 'VALUE:hold' is kept whole because only the lower-case prefix is stripped, and the rest is then
// trimmed. Unknown keys are ignored, and key matching is case-sensitive, so 'DisplayName' sets
// nothing.
TEST(SetNativeButtonParameter, StripsTheValuePrefixOnlyInLowerCase) {
  ExternalAssetDraft draft;
  set_native_button_parameter(draft, "mode", "VALUE:hold");
  EXPECT_EQ(draft.mode, "VALUE:hold");
  set_native_button_parameter(draft, "mode", "value:\xC2\xA0 hold\n");
  EXPECT_EQ(draft.mode, "hold");
  set_native_button_parameter(draft, "other", "x");
  set_native_button_parameter(draft, "DisplayName", "x");
  EXPECT_EQ(draft.display_name, "");
}

// Ordinals count up from the constructor's value (5, then 6), and an exhausted iterator keeps
// returning empty.
TEST(WiredAssetButtons, YieldsEachButtonThenNothing) {
  std::string text = wired_asset("Visual=\"Button\" Name=\"A\"", "reportQuillmereOn") +
                     wired_asset("Visual=\"Button\" Name=\"B\"", "reportQuillmereOff");
  WiredAssetButtons wired(text, 5);
  auto first = wired.next_wired_asset_button();
  auto second = wired.next_wired_asset_button();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ordinal, 5u);
  EXPECT_EQ(second->name, "B");
  EXPECT_EQ(second->ordinal, 6u);
  EXPECT_FALSE(wired.next_wired_asset_button());
  EXPECT_FALSE(wired.next_wired_asset_button());
}

// Malformed and hostile files end in a result or an error, never a crash or a hang.
TEST(NativeButtonParse, MalformedInputEndsInAnErrorOrAResult) {
  // Every proper prefix of a valid document is parsed; a success is allowed, but a failure must
  // carry a message.
  std::string good = experience(bridge_button("Name=\"A\" id=\"x\"", "<P key=\"mode\">momentary</P>") +
                                wired_asset("Visual=\"Button\" Name=\"W\"", "reportQuillmereOn"));
  for (std::size_t length = 0; length < good.size(); ++length) {
    auto parsed = parse_ifx_native_buttons(std::string_view(good).substr(0, length));
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }

  // An entity chain nine levels deep, each level holding ten references to the one below. The
  // parse still ends in the missing-Name error, so the references in Name yield no name text.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]>" + experience(bridge_button("Name=\"&lol9;\"", "<Name>&lol9;</Name>"));
  auto laughed = parse_ifx_native_buttons(laughs);
  ASSERT_FALSE(laughed);
  EXPECT_EQ(laughed.error().message(), "QuillmereButton is missing Name");

  // The 200,000 unclosed nested elements must hit the parser's nesting limit. Only the message
  // prefix is pinned, not the limit itself.
  std::string deep = "<ExternalAsset>";
  for (int i = 0; i < 200'000; ++i) deep += "<a>";
  auto deep_result = parse_ifx_native_buttons(deep);
  ASSERT_FALSE(deep_result);
  EXPECT_TRUE(deep_result.error().message().starts_with("IFX XML is malformed: elements nested deeper than"));

  // The explicit length 26 keeps the embedded NUL, which sits at column 13, right after the 12
  // characters of '<Experience>'.
  auto nul = parse_ifx_native_buttons(std::string("<Experience>\0</Experience>", 26));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "IFX XML is malformed: NUL character is not allowed at line 1 column 13");
}

}  // namespace
}  // namespace qm::registry
