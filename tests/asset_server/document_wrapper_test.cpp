#include "asset_server/document_wrapper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/writer.hpp"
#include "support/temp_folder.hpp"
#include "text/sha256.hpp"

namespace qm::asset_server {
namespace {

struct WrapperCase {
  std::string name;
  std::string bytes;
  std::optional<std::string> content;  // compact JSON of the parsed content
};

class ParseDocumentWrapper : public testing::TestWithParam<WrapperCase> {};

TEST_P(ParseDocumentWrapper, KeepsRawJsonAndBlocksAnythingElse) {
  const auto parsed = parse_document_wrapper(GetParam().bytes);
  ASSERT_EQ(parsed.has_value(), GetParam().content.has_value());
  if (parsed) {
    EXPECT_EQ(json::write_compact(*parsed), *GetParam().content);
  }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDocumentWrapper,
    testing::Values(WrapperCase{"BomAndTrailingNul", "\xEF\xBB\xBF{\"a\":1}\0"s, R"({"a":1})"},
                    WrapperCase{"ZeroWidthSpacesAndNewlines", "\xE2\x80\x8B\r\n [1,2]\t\n\xE2\x80\x8B",
                                "[1,2]"},
                    WrapperCase{"SortedKeysLastDuplicateWins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
                    WrapperCase{"ExactIntegersAndDoubles", R"([18446744073709551615,-5,1.5,1e2])",
                                "[18446744073709551615,-5,1.5,100.0]"},
                    WrapperCase{"Scalar", "\"text\"", "\"text\""},
                    WrapperCase{"WordDocument", "PK\x03\x04\x14\x00\x06\x00"s, std::nullopt},
                    WrapperCase{"OnlyTrimmable", "\0\0 \xEF\xBB\xBF"s, std::nullopt},
                    WrapperCase{"Empty", "", std::nullopt},
                    WrapperCase{"InvalidUtf8", "{\"a\":\"\xFF\"}", std::nullopt},
                    WrapperCase{"TwoValues", "{} {}", std::nullopt},
                    // A no-break space is not in the trimmed set.
                    WrapperCase{"NoBreakSpaceStays", "\xC2\xA0{}", std::nullopt}),
    [](const testing::TestParamInfo<WrapperCase>& info) { return info.param.name; });

TEST(DocumentWrapperReport, WritesBlockedAndPreservedReportsExactly) {
  test::TempFolder folder;
  const auto good = folder.write_file("Documents/halvexmr-scene.hxscene.doc", "{\"z\":[true],\"a\":null}");
  const auto bad = folder.write_file("Documents/m.hxmeta.doc", "PK");
  auto good_report = read_document_wrapper(good);
  auto bad_report = read_document_wrapper(bad);
  ASSERT_TRUE(good_report && bad_report);

  std::string text;
  json::Writer out(text);
  out.begin_array();
  write_document_wrapper_report(out, *good_report);
  write_document_wrapper_report(out, *bad_report);
  out.end_array();
  EXPECT_EQ(
      text,
      R"([{"name":"halvexmr-scene.hxscene.doc","sourcePath":")" + good.string() +
          R"(","sourceKind":"Direridav Files/Documents raw-json-doc-wrapper","bytes":21,"sha256":")" +
          text::sha256_hex("{\"z\":[true],\"a\":null}") +
          R"(","status":"raw-json-preserved","parsed":true,"blockingWarnings":[],"content":{"a":null,"z":[true]}},)"
          R"({"name":"m.hxmeta.doc","sourcePath":")" +
          bad.string() +
          R"(","sourceKind":"Direridav Files/Documents raw-json-doc-wrapper","bytes":2,"sha256":")" +
          text::sha256_hex("PK") +
          R"(","status":"blocked","parsed":false,"blockingWarnings":["DOC wrapper content is not parseable raw JSON."],"content":null}])");
}

TEST(IsDocumentWrapperName, ComparesNamesWithCase) {
  EXPECT_TRUE(is_document_wrapper_name("halvexmr-scene.hxscene.doc"));
  EXPECT_TRUE(is_document_wrapper_name("halvexmr-asset-manifest.hxcfg.doc"));
  EXPECT_TRUE(is_document_wrapper_name("Duck.hxmeta.doc"));
  EXPECT_FALSE(is_document_wrapper_name("HALVEXMR-SCENE.HXSCENE.DOC"));
  EXPECT_FALSE(is_document_wrapper_name("Duck.HXMETA.doc"));
  EXPECT_FALSE(is_document_wrapper_name("notes.doc"));
}

}  // namespace
}  // namespace qm::asset_server
