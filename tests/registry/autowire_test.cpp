/*
 * Tests autowire_ifx_buttons, which edits IFX text so that each button asset with a body gets a
 * Pressed and a Released trigger calling the bridge. Each parameterised case checks the resulting
 * text, the eligible and wired counts, and the buttons skipped with their reasons. When something
 * was wired, the case also checks that verify_autowired_text accepts the result and that a second
 * pass changes nothing. Separate tests cover the rendering of one trigger, the search for the
 * bridge's NameId, and verify_autowired_text refusing text that fails to parse or reports the
 * wrong buttons.
 */
#include "registry/autowire/autowire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/parser/native_button.hpp"

namespace qm::registry {
namespace {

// The two triggers as the experience editor shows them, written out here independently of the
// renderer: `on`/`off` choose which of the two.
std::string triggers(const std::string& i, const std::string& target, const std::string& reference,
                     const std::string& name, bool on = true, bool off = true) {
  // Writes one trigger, putting the indent i before every line. It ends at "</EventTrigger>" with
  // no line feed, so callers join triggers themselves.
  auto one = [&](const std::string& event, const std::string& service) {
    return i + "<EventTrigger EventType=\"Visual\" EventName=\"" + event + "\">\n" + i +
           "  <InvokeService Target=\"player://externals/" + target + "/\" Type=\"Domain\" Name=\"" +
           service + "\" Delay=\"value:0\">\n" + i +
           "    <ServiceValueParameter ParamName=\"buttonReference\" Value=\"value:" + reference + "\" />\n" +
           i + "    <ServiceValueParameter ParamName=\"displayName\" Value=\"value:" + name + "\" />\n" + i +
           "  </InvokeService>\n" + i + "</EventTrigger>";
  };
  std::string out;
  if (on) out += one("Pressed", "reportQuillmereOn");
  // The separator goes in only when both triggers are written, so a lone trigger has no trailing
  // line feed, which matches how the expected texts wrap it.
  if (on && off) out += "\n";
  if (off) out += one("Released", "reportQuillmereOff");
  return out;
}

// A bridge declaration whose NameId equals the "bridge1" every test passes to
// autowire_ifx_buttons, which is also the id that appears in each expected Target.
const std::string kBridge =
    "  <ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"bridge1\" />\n";

struct WireCase {
  std::string name;
  std::string text;
  std::string expected;  // empty: the text stays as it is
  // Button assets counted by the pass, including those it then skips.
  std::uint64_t eligible;
  // Buttons that received at least one missing trigger in this pass; a button already holding both
  // triggers is not counted.
  std::uint64_t wired;
  std::vector<SkippedButton> skipped = {};  // eligible buttons left alone, and why
  // Makes gtest print just the case name instead of dumping the long texts.
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class Autowire : public testing::TestWithParam<WireCase> {};

TEST_P(Autowire, InsertsTheMissingTriggersAndASecondPassChangesNothing) {
  const WireCase& c = GetParam();
  AutowireOutcome outcome = autowire_ifx_buttons(c.text, "bridge1");
  // An empty expected text means the input must come back byte for byte.
  EXPECT_EQ(outcome.text, c.expected.empty() ? c.text : c.expected);
  EXPECT_EQ(outcome.eligible_buttons, c.eligible);
  EXPECT_EQ(outcome.wired_buttons, c.wired);
  EXPECT_EQ(outcome.skipped_buttons, c.skipped);
  // verify_autowired_text is asked only when the pass changed something.
  if (outcome.wired_buttons > 0) {
    auto verified = verify_autowired_text(c.text, outcome);
    EXPECT_TRUE(verified) << verified.error();
  }
  // The pass must be idempotent: rewiring its own output finds both triggers on every button and
  // writes nothing.
  AutowireOutcome again = autowire_ifx_buttons(outcome.text, "bridge1");
  EXPECT_EQ(again.text, outcome.text);
  EXPECT_EQ(again.wired_buttons, 0u);
}

// New elements are indented from the leading whitespace of the line they sit on, two spaces per
// level. In NoAttachmentsElement the asset line has 2 spaces, so the new Attachments gets 4 and
// the triggers get 6. When Attachments already exists, the triggers go two spaces deeper than its
// closing tag's line: a closing tag at 6 puts them at 8. In EscapesReferenceAndName the raw
// attribute text is escaped again, so "&amp;" becomes "&amp;amp;", while the apostrophe is left
// alone. The reference comes from a non-blank Id; a blank Id falls back to the Name even when a
// Guid exists, and with no Id at all the Guid is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, Autowire,
    testing::Values(
        WireCase{"NoAssets", "<Experience>\n" + kBridge + "</Experience>", "", 0, 0},
        WireCase{"NoAttachmentsElement",
                 "<Experience>\n" + kBridge +
                     "  <Asset Visual=\"Button\" Name=\"Go\" Id=\"b1\">\n  </Asset>\n</Experience>",
                 "<Experience>\n" + kBridge +
                     "  <Asset Visual=\"Button\" Name=\"Go\" Id=\"b1\">\n    <Attachments>\n" +
                     triggers("      ", "bridge1", "b1", "Go") +
                     "\n    </Attachments>\n  </Asset>\n</Experience>",
                 1, 1},
        WireCase{"ClosingAttachmentsOnItsOwnLine",
                 "<Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n      </Attachments>\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n" +
                     triggers("        ", "bridge1", "Go", "Go") + "\n      </Attachments>\n</Asset>",
                 1, 1},
        // The opening and closing tags on one line: the triggers must land inside the element.
        WireCase{"AttachmentsOpenedAndClosedOnOneLine",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments></Attachments>\n  </Asset>",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments>\n" +
                     triggers("      ", "bridge1", "Go", "Go") + "\n</Attachments>\n  </Asset>",
                 1, 1},
        WireCase{"EmptyAttachmentsWithASpace",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments />\n  </Asset>",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments>\n" +
                     triggers("      ", "bridge1", "Go", "Go") + "\n    </Attachments>\n  </Asset>",
                 1, 1},
        WireCase{"EmptyAttachmentsWithoutASpace",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments/>\n  </Asset>",
                 "  <Asset Visual=\"Button\" Name=\"Go\">\n    <Attachments>\n" +
                     triggers("      ", "bridge1", "Go", "Go") + "\n    </Attachments>\n  </Asset>",
                 1, 1},
        WireCase{"EmptyAttachmentsWithALineBreakBeforeTheSlash",
                 "<Asset Visual=\"Button\" Name=\"Go\"><Attachments\n\t/></Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\"><Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go") + "\n  </Attachments></Asset>",
                 1, 1},
        WireCase{"OnlyTheReleasedTriggerIsMissing",
                 "<Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go", true, false) + "\n  </Attachments>\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go", true, false) + "\n" +
                     triggers("    ", "bridge1", "Go", "Go", false, true) + "\n  </Attachments>\n</Asset>",
                 1, 1},
        WireCase{"BothTriggersPresent",
                 "<Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go") + "\n  </Attachments>\n</Asset>",
                 "", 1, 0},
        // Line ends of the file stay; the inserted lines end with a line feed alone.
        WireCase{"CarriageReturnLineEnds",
                 "<Asset Visual=\"Button\" Name=\"Go\">\r\n  <Attachments>\r\n  </Attachments>\r\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\">\r\n  <Attachments>\r\n" +
                     triggers("    ", "bridge1", "Go", "Go") + "\n  </Attachments>\r\n</Asset>",
                 1, 1},
        WireCase{"EscapesReferenceAndName",
                 "<Asset Visual=\"Button\" Name=\"Tom &amp; Jerry's\" Id=\"a&lt;b\">\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Tom &amp; Jerry's\" Id=\"a&lt;b\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "a&amp;lt;b", "Tom &amp;amp; Jerry's") +
                     "\n  </Attachments>\n</Asset>",
                 1, 1},
        WireCase{"BlankIdFallsBackToTheNameEvenWithAGuid",
                 "<Asset Visual=\"Button\" Name=\"Go\" Id=\"  \" Guid=\"g1\">\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\" Id=\"  \" Guid=\"g1\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go") + "\n  </Attachments>\n</Asset>",
                 1, 1},
        WireCase{"GuidWithoutId", "<Asset Visual=\"Button\" Name=\"Go\" Guid=\"g1\">\n</Asset>",
                 "<Asset Visual=\"Button\" Name=\"Go\" Guid=\"g1\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "g1", "Go") + "\n  </Attachments>\n</Asset>",
                 1, 1},
        WireCase{"TextBeforeTheAssetOnItsLine",
                 "<Scene><Asset Visual=\"Button\" Name=\"Go\">\n</Asset></Scene>",
                 "<Scene><Asset Visual=\"Button\" Name=\"Go\">\n  <Attachments>\n" +
                     triggers("    ", "bridge1", "Go", "Go") + "\n  </Attachments>\n</Asset></Scene>",
                 1, 1},
        WireCase{"NotAButton", "<Asset Visual=\"Image\" Name=\"Go\">\n</Asset>", "", 0, 0},
        WireCase{"ButtonWithoutName", "<Asset Visual=\"Button\" Id=\"b\">\n</Asset>", "", 0, 0},
        // A ">" inside a quoted value cuts the start tag short: wiring it would write into the value.
        WireCase{"GreaterThanInsideAnAttribute",
                 "<Asset Visual=\"Button\" Name=\"Go\" Note=\"x>y\">\n</Asset>",
                 "",
                 1,
                 0,
                 {{"Go", std::string(kSkippedQuotedBracket)}}},
        // A nested asset ends the outer block at the inner close: neither is touched.
        WireCase{"NestedAsset",
                 "<Asset Visual=\"Button\" Name=\"Outer\">\n  <Asset Visual=\"Image\" Name=\"In\">\n  "
                 "</Asset>\n</Asset>",
                 "",
                 1,
                 0,
                 {{"Outer", std::string(kSkippedNestedAsset)}}},
        WireCase{"SelfClosingButtonIsCountedButNotWired",
                 "<Asset Visual=\"Button\" Name=\"Go\" />",
                 "",
                 1,
                 0,
                 {{"Go", std::string(kSkippedSelfClosing)}}}),
    [](const auto& info) { return info.param.name; });

// The arguments are indent, event, service, bridge NameId, button reference and display name. The
// NameId is percent-encoded inside the Target URL, so a space becomes %20 and a slash becomes %2F.
// The reference and name are XML-escaped instead: '"' becomes &quot; and '<' with '>' become &lt;
// and &gt;.
TEST(AutowireRender, WritesOneTriggerWithTheNameIdPercentEncoded) {
  EXPECT_EQ(render_event_trigger("  ", "Pressed", "reportQuillmereOn", "a b/c", "r\"1", "N<1>"),
            "  <EventTrigger EventType=\"Visual\" EventName=\"Pressed\">\n"
            "    <InvokeService Target=\"player://externals/a%20b%2Fc/\" Type=\"Domain\" "
            "Name=\"reportQuillmereOn\" "
            "Delay=\"value:0\">\n"
            "      <ServiceValueParameter ParamName=\"buttonReference\" Value=\"value:r&quot;1\" />\n"
            "      <ServiceValueParameter ParamName=\"displayName\" Value=\"value:N&lt;1&gt;\" />\n"
            "    </InvokeService>\n"
            "  </EventTrigger>");
}

struct BridgeCase {
  std::string name;
  std::string text;
  // The NameId expected from the text, or nullopt when no bridge qualifies.
  std::optional<std::string> name_id;
  friend void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }
};

class Bridge : public testing::TestWithParam<BridgeCase> {};

// Bridges are taken in document order. One without a NameId, or with an empty or all-space NameId,
// is passed over. The value is returned raw, so "n 1" keeps its space here, unlike in a rendered
// Target.
TEST_P(Bridge, FindsTheFirstBridgeWithAUsableNameId) {
  EXPECT_EQ(find_bridge_name_id(GetParam().text), GetParam().name_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bridge,
    testing::Values(
        BridgeCase{"None", "<Experience />", std::nullopt},
        BridgeCase{"SelfClosing",
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"n 1\"/>", "n 1"},
        BridgeCase{"WithoutNameIdPassedOver",
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\"></ExternalAsset>"
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"second\">",
                   "second"},
        BridgeCase{"BlankNameIdPassedOver",
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\" \">"
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"second\">",
                   "second"},
        BridgeCase{"OnlyABlankNameId",
                   "<ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"\">", std::nullopt},
        BridgeCase{"OtherExternalAsset", "<ExternalAsset ExternalAssetName=\"Other\" NameId=\"x\">",
                   std::nullopt},
        BridgeCase{"ElementNameMustEndAtAWordBoundary",
                   "<ExternalAssets ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"x\">",
                   std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Appending a stray end tag after wiring makes the text unparsable. Verification must then refuse
// it with the parser's malformed-XML message.
TEST(AutowireVerify, RefusesATextThatNoLongerParses) {
  const std::string original = "<Experience>\n<Asset Visual=\"Button\" Name=\"Go\">\n</Asset>\n</Experience>";
  AutowireOutcome broken = autowire_ifx_buttons(original, "bridge1");
  broken.text += "</Unbalanced>";
  auto verified = verify_autowired_text(original, broken);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("IFX XML is malformed"), std::string::npos) << verified.error();
}

TEST(AutowireVerify, AnOriginalThatDoesNotParseIsQuotedWhereItsFaultIs) {
  // The stray end tag is on line 4 of the original; the wiring adds lines above it.
  const std::string original =
      "<Experience>\n" + kBridge + "<Asset Visual=\"Button\" Name=\"Go\">\n</Stray>\n</Asset>\n</Experience>";
  // Wiring works on the text alone, so it still wires the button even though the original does not
  // parse.
  const AutowireOutcome outcome = autowire_ifx_buttons(original, "bridge1");
  ASSERT_EQ(outcome.wired_buttons, 1u);
  const auto original_error = parse_ifx_native_buttons(original);
  ASSERT_FALSE(original_error);
  auto verified = verify_autowired_text(original, outcome);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), original_error.error().message());
  EXPECT_NE(verified.error().find(" at line 4 "), std::string::npos) << verified.error();
}

TEST(AutowireVerify, RefusesATextThatListsOtherButtons) {
  const std::string original = "<Experience>\n<Asset Visual=\"Button\" Name=\"Go\">\n</Asset>\n</Experience>";
  AutowireOutcome outcome = autowire_ifx_buttons(original, "bridge1");
  // Only one button was wired. An outcome that claims two newly listed buttons no longer agrees
  // with its text, so verification must refuse it.
  outcome.newly_listed_buttons = 2;
  EXPECT_FALSE(verify_autowired_text(original, outcome));
}

}  // namespace
}  // namespace qm::registry
