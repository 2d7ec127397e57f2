/*
 * Tests decode_ifx_text, which works out an IFX file's encoding from its byte order marker or from
 * where zero bytes fall, and returns the text as UTF-8 or a typed decode error. It also tests
 * encode_ifx_text, which writes UTF-8 text back in a given encoding. Together they must round-trip
 * every encoding, and the error types must give fixed messages and debug forms.
 */
#include "registry/ifx_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::registry {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string name;
  std::string bytes;
  IfxEncoding encoding;  // when decoding succeeds
  std::string text;      // when decoding succeeds
  std::string error;     // the message when decoding fails
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class IfxDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(IfxDecoding, RecognisesEncodingAndDecodes) {
  const DecodeCase& c = GetParam();
  auto decoded = decode_ifx_text(c.bytes);
  // A non-empty error marks a failure case; the encoding and text given for that case are then not
  // checked.
  if (!c.error.empty()) {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(message(decoded.error()), c.error);
    return;
  }
  ASSERT_TRUE(decoded) << message(decoded.error());
  EXPECT_EQ(debug(decoded->encoding), debug(c.encoding));
  EXPECT_EQ(decoded->text, c.text);
}

const std::string kNotText = "IFX XML is not valid UTF-8 or UTF-16";
const std::string kOddLength = "IFX UTF-16 byte length is invalid";
const std::string kBadUnits = "IFX UTF-16 contains invalid code units";

// Without a marker, a '<' followed by a zero byte reads as little-endian UTF-16, and a zero
// followed by '<' reads as big-endian. A leading space with zero bytes stays UTF-8, and the zero
// bytes are kept in the text. Two of the three UTF-8 marker bytes are no marker and fail as
// invalid UTF-8. Overlong forms, encoded surrogates, code points above the Unicode range and
// truncated sequences are rejected. An odd UTF-16 byte count gets its own message, separate from
// unpaired or misordered surrogates. A valid surrogate pair decodes to one four-byte UTF-8
// character.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfxDecoding,
    testing::Values(
        DecodeCase{"Empty", "", IfxEncoding::Utf8, "", ""},
        DecodeCase{"OneByte", "<", IfxEncoding::Utf8, "<", ""},
        DecodeCase{"OneInvalidByte", "\xFF", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf8", "<a>\xC3\xA9</a>", IfxEncoding::Utf8, "<a>\xC3\xA9</a>", ""},
        DecodeCase{"Utf8Marker", "\xEF\xBB\xBF<a/>", IfxEncoding::Utf8Bom, "<a/>", ""},
        DecodeCase{"Utf8MarkerAlone", "\xEF\xBB\xBF", IfxEncoding::Utf8Bom, "", ""},
        DecodeCase{"TwoMarkerBytesAreNotAMarker", "\xEF\xBB", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf8MarkerThenInvalid", "\xEF\xBB\xBF\xC3", IfxEncoding::Utf8Bom, "", kNotText},
        DecodeCase{"Utf8Overlong", "<a>\xC0\xAF</a>", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf8EncodedSurrogate", "\xED\xA0\x80", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf8AboveUnicode", "\xF4\x90\x80\x80", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf8Truncated", "a\xE2\x82", IfxEncoding::Utf8, "", kNotText},
        DecodeCase{"Utf16LeMarkerAlone", "\xFF\xFE", IfxEncoding::Utf16LeBom, "", ""},
        DecodeCase{"Utf16LeMarker", "\xFF\xFE<\0a\0\xE9\0"s, IfxEncoding::Utf16LeBom, "<a\xC3\xA9", ""},
        DecodeCase{"Utf16LeMarkerOddLength", "\xFF\xFE<\0a"s, IfxEncoding::Utf16LeBom, "", kOddLength},
        DecodeCase{"Utf16BeMarker", "\xFE\xFF\0<\xD8\x3D\xDE\x00"s, IfxEncoding::Utf16BeBom,
                   "<\xF0\x9F\x98\x80", ""},
        DecodeCase{"Utf16LeWithoutMarker", "<\0/\0>\0"s, IfxEncoding::Utf16Le, "</>", ""},
        DecodeCase{"Utf16BeWithoutMarker", "\0<\0/\0>"s, IfxEncoding::Utf16Be, "</>", ""},
        DecodeCase{"Utf16WithoutMarkerOddLength", "<\0/"s, IfxEncoding::Utf16Le, "", kOddLength},
        DecodeCase{"Utf16WithoutMarkerStartingWithSpaceIsUtf8", " \0<\0"s, IfxEncoding::Utf8, " \0<\0"s, ""},
        DecodeCase{"LoneLowSurrogate", "\xFF\xFE\x00\xDC"s, IfxEncoding::Utf16LeBom, "", kBadUnits},
        DecodeCase{"HighSurrogateAtTheEnd", "\xFF\xFE<\0\x3D\xD8"s, IfxEncoding::Utf16LeBom, "", kBadUnits},
        DecodeCase{"HighSurrogateThenNonSurrogate", "\xFE\xFF\xD8\x3D\x00<"s, IfxEncoding::Utf16BeBom, "",
                   kBadUnits},
        DecodeCase{"TwoHighSurrogates", "\xFE\xFF\xD8\x3D\xD8\x3D\xDE\x00"s, IfxEncoding::Utf16BeBom, "",
                   kBadUnits}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

class IfxRoundTrip : public testing::TestWithParam<IfxEncoding> {};

// The text mixes CRLF and LF line ends with two-, three- and four-byte characters. Decoding must
// recognise the encoding that encode wrote, unmarked forms included. Encoding the decoded text
// again must give the same bytes.
TEST_P(IfxRoundTrip, EncodingDecodedTextGivesBackTheSameBytes) {
  const std::string text =
      "<Experience Id=\"x\">\r\n  <a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a>\n</Experience>";
  std::string bytes = encode_ifx_text(text, GetParam());
  auto decoded = decode_ifx_text(bytes);
  ASSERT_TRUE(decoded) << message(decoded.error());
  EXPECT_EQ(debug(decoded->encoding), debug(GetParam()));
  EXPECT_EQ(decoded->text, text);
  EXPECT_EQ(encode_ifx_text(decoded->text, decoded->encoding), bytes);
}

INSTANTIATE_TEST_SUITE_P(AllEncodings, IfxRoundTrip,
                         testing::Values(IfxEncoding::Utf8, IfxEncoding::Utf8Bom, IfxEncoding::Utf16Le,
                                         IfxEncoding::Utf16LeBom, IfxEncoding::Utf16Be,
                                         IfxEncoding::Utf16BeBom),
                         [](const testing::TestParamInfo<IfxEncoding>& info) {
                           return std::string(debug(info.param));
                         });

TEST(IfxEncode, WritesMarkersAndByteOrder) {
  // A little-endian marker is FF FE and a big-endian one FE FF. The four-byte character becomes a
  // surrogate pair, with each unit's bytes in the chosen order.
  EXPECT_EQ(encode_ifx_text("<\xF0\x9F\x98\x80", IfxEncoding::Utf16LeBom), "\xFF\xFE<\0\x3D\xD8\x00\xDE"s);
  EXPECT_EQ(encode_ifx_text("<\xF0\x9F\x98\x80", IfxEncoding::Utf16Be), "\0<\xD8\x3D\xDE\x00"s);
  EXPECT_EQ(encode_ifx_text("<a/>", IfxEncoding::Utf8Bom), "\xEF\xBB\xBF<a/>");
  // As these calls show, the first flag picks little-endian and the second writes the marker.
  // Empty text with the marker flag still yields the two marker bytes.
  EXPECT_EQ(encode_utf16_bytes("", false, true), "\xFE\xFF");
}

TEST(IfxEncode, WritesInvalidUtf8AsReplacementCharacter) {
  // The invalid byte is written as U+FFFD, which is FD FF in little-endian order, rather than
  // failing the whole encode.
  EXPECT_EQ(encode_utf16_bytes("a\xFF", true, false), "a\0\xFD\xFF"s);
}

// The XML variant's message quotes the cause's line and column, and cause() is non-null only for
// that variant. The other variants have fixed messages and debug names.
TEST(IfxErrors, ParseErrorMessagesAndDebugForms) {
  xml::XmlError cause{"end tag </b> does not match the open element <a>", 3, 1, 4};
  IfxParseError xml_error = IfxParseError::xml(cause);
  EXPECT_EQ(xml_error.message(),
            "IFX XML is malformed: end tag </b> does not match the open element <a> at line 1 column 4");
  EXPECT_TRUE(xml_error.debug().starts_with("Xml(XmlError { message: "));
  ASSERT_NE(xml_error.cause(), nullptr);
  EXPECT_EQ(IfxParseError::missing_name().message(), "QuillmereButton is missing Name");
  EXPECT_EQ(IfxParseError::missing_name().debug(), "MissingName");
  EXPECT_EQ(IfxParseError::missing_name().cause(), nullptr);
  EXPECT_EQ(IfxParseError::unclosed_external_asset().message(),
            "IFX XML has an unclosed ExternalAsset element");
  EXPECT_EQ(IfxParseError::unclosed_external_asset().debug(), "UnclosedExternalAsset");
  EXPECT_EQ(debug(IfxDecodeError::OddUtf16Length), "OddUtf16Length");
}

}  // namespace
}  // namespace qm::registry
