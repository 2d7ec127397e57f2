#include "sketchfab/model_check.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_fixtures.hpp"

namespace qm::sketchfab {
namespace {

using namespace test_support;

// "" for success, else the failure's message.
std::string outcome(const ModelCheck& checked) { return checked ? std::string() : checked.error().message; }

std::string bzip2(const std::string& data) {
  auto size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                           static_cast<unsigned>(data.size()), 9, 0, 0);
  out.resize(size);
  return out;
}

std::string deflated_short_of_its_end(const std::string& data) {
  const std::string deflated = raw_deflate(data);
  return deflated.substr(0, deflated.size() - 2);
}

struct PathCase {
  std::string input;
  std::string expected;  // the normalised path, or the message
  bool ok;
};

class NormalizeArchivePath : public ::testing::TestWithParam<PathCase> {};

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Four components of 200 bytes and a last one of `last` bytes: 804 + `last` bytes in all.
std::string deep_path(std::size_t last) {
  return repeated(std::string(200, 'd') + "/", 4) + std::string(last, 'f');
}

TEST_P(NormalizeArchivePath, GivesThePathOrTheReason) {
  const PathCase& c = GetParam();
  const auto normalized = normalize_archive_path(c.input);
  if (c.ok) {
    ASSERT_TRUE(normalized) << normalized.error().message;
    EXPECT_EQ(*normalized, c.expected);
  } else {
    ASSERT_FALSE(normalized) << *normalized;
    EXPECT_EQ(normalized.error().message, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeArchivePath,
    ::testing::Values(PathCase{"Scene/Model.GLB", "scene/model.glb", true},
                      PathCase{"textures%2Fwood.png", "textures/wood.png", true},
                      PathCase{"textures/", "textures", true},
                      PathCase{"caf\xC3\xA9.png", "caf\xC3\xA9.png", true},
                      // A combining accent meets its precomposed form.
                      PathCase{"cafe\xCC\x81.png", "caf\xC3\xA9.png", true},
                      PathCase{"\xC3\x89T\xC3\x89.bin", "\xC3\xA9t\xC3\xA9.bin", true},
                      PathCase{"%252e%252e/x", "archive contains unsafe or aliased path", false},
                      PathCase{"%2525252541", "archive path remains unsafe after percent decoding", false},
                      PathCase{"100%.txt", "archive path has malformed percent encoding", false},
                      PathCase{"a%2", "archive path has malformed percent encoding", false},
                      PathCase{"a%zz", "archive path has malformed percent encoding", false},
                      PathCase{"%ff.bin", "invalid utf-8 sequence of 1 bytes from index 0", false},
                      PathCase{"%5c.bin", "archive path remains unsafe after percent decoding", false},
                      PathCase{"%00.bin", "archive path remains unsafe after percent decoding", false},
                      PathCase{"", "archive contains unsafe path", false},
                      PathCase{"a\\b.glb", "archive contains unsafe path", false},
                      PathCase{std::string("a\0b", 3), "archive contains unsafe path", false},
                      PathCase{"/model.glb", "archive contains unsafe path", false},
                      PathCase{"/", "archive contains unsafe path", false},
                      PathCase{"model.glb.", "archive contains unsafe or aliased path", false},
                      PathCase{"model.glb ", "archive contains unsafe or aliased path", false},
                      PathCase{"aux.bin", "archive contains unsafe or aliased path", false},
                      PathCase{"x/Lpt9.glb", "archive contains unsafe or aliased path", false},
                      PathCase{"con", "archive contains unsafe or aliased path", false},
                      PathCase{"COM0.bin", "com0.bin", true}, PathCase{"console.bin", "console.bin", true},
                      PathCase{".con", ".con", true},
                      PathCase{"c:model.glb", "archive contains unsafe or aliased path", false},
                      PathCase{"a//b.glb", "archive contains unsafe or aliased path", false},
                      PathCase{"a/./b.glb", "archive contains unsafe or aliased path", false},
                      PathCase{"../b.glb", "archive contains unsafe or aliased path", false},
                      PathCase{"a/b.glb//", "archive contains unsafe or aliased path", false},
                      PathCase{"tab\there.bin", "archive contains unsafe or aliased path", false},
                      PathCase{"c1\xC2\x85.bin", "archive contains unsafe or aliased path", false},
                      // What common file systems can create: 255 bytes a component, 1,024 in all,
                      // counted in the normalised path (capital I with dot grows from two bytes to
                      // three when lowered).
                      PathCase{std::string(255, 'x'), std::string(255, 'x'), true},
                      PathCase{"a/" + std::string(256, 'x'), "archive contains unsafe or aliased path",
                               false},
                      PathCase{repeated("\xC4\xB0", 85), repeated("i\xCC\x87", 85), true},
                      PathCase{repeated("\xC4\xB0", 86), "archive contains unsafe or aliased path", false},
                      PathCase{deep_path(220), deep_path(220), true},
                      PathCase{deep_path(221), "archive contains unsafe or aliased path", false}));

struct GltfCase {
  std::string name;
  std::string json;
  std::string model_path;
  std::vector<std::string> files;
  std::string expected;  // "" accepted
};

class GltfJson : public ::testing::TestWithParam<GltfCase> {};

TEST_P(GltfJson, AcceptsOrNamesTheFirstFault) {
  const GltfCase& c = GetParam();
  const ArchiveFileSet files(c.files.begin(), c.files.end());
  EXPECT_EQ(outcome(validate_gltf_json(c.json, c.model_path, files)), c.expected);
}

std::string nested(std::size_t depth) {
  std::string json = R"({"asset":{"version":"2.0"},"extras":)";
  json += std::string(depth, '[') + std::string(depth, ']') + "}";
  return json;
}

std::string data_uri_of_size(std::size_t size) {
  std::string uri = "data:application/octet-stream;base64,";
  uri.resize(size, 'A');
  return uri;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GltfJson,
    ::testing::Values(
        GltfCase{"Minimal", kMinimalGltf, "model.gltf", {}, ""},
        GltfCase{"VersionNumber",
                 R"({"asset":{"version":2.0}})",
                 "model.gltf",
                 {},
                 "glTF JSON lacks asset version"},
        GltfCase{"VersionOther",
                 R"({"asset":{"version":"2.1"}})",
                 "model.gltf",
                 {},
                 "glTF asset version must be 2.0"},
        GltfCase{"NoAsset", R"({"buffers":[]})", "model.gltf", {}, "glTF JSON lacks asset version"},
        GltfCase{"AssetNotObject", R"({"asset":"2.0"})", "model.gltf", {}, "glTF JSON lacks asset version"},
        GltfCase{"RootArray",
                 R"([{"asset":{"version":"2.0"}}])",
                 "model.gltf",
                 {},
                 "glTF JSON lacks asset version"},
        GltfCase{"VersionNested",
                 R"({"x":{"asset":{"version":"2.0"}}})",
                 "model.gltf",
                 {},
                 "glTF JSON lacks asset version"},
        GltfCase{"Malformed",
                 R"({"asset":{"version":"2.0"})",
                 "model.gltf",
                 {},
                 "EOF while parsing an object at line 1 column 26"},
        GltfCase{"MalformedAfterBadUri",
                 R"({"buffers":[{"uri":"http://x"}],"asset":{"version":"2.0"}} x)",
                 "model.gltf",
                 {},
                 "trailing characters at line 1 column 60"},
        GltfCase{"DuplicateRootMember",
                 R"({"asset":{"version":"2.0"},"asset":{"version":"2.0"}})",
                 "model.gltf",
                 {},
                 "duplicate field `asset` at line 1 column 34"},
        GltfCase{"DuplicateUri",
                 R"({"asset":{"version":"2.0"},"images":[{"uri":"a.png","uri":"b.png"}]})",
                 "model.gltf",
                 {"a.png", "b.png"},
                 "duplicate field `uri` at line 1 column 57"},
        GltfCase{"DuplicateDeepInExtras",
                 R"({"asset":{"version":"2.0"},"extras":{"a":[{"k":1,"k":2}]}})",
                 "model.gltf",
                 {},
                 "duplicate field `k` at line 1 column 52"},
        GltfCase{"NestingAtLimit", nested(125), "model.gltf", {}, ""},
        GltfCase{
            "NestingTooDeep", nested(200), "model.gltf", {}, "recursion limit exceeded at line 1 column 163"},
        GltfCase{"BufferBesideModel",
                 R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}]})",
                 "scene/model.gltf",
                 {"scene/model.bin"},
                 ""},
        GltfCase{"BufferCaseFolded",
                 R"({"asset":{"version":"2.0"},"buffers":[{"uri":"Model.BIN"}]})",
                 "model.gltf",
                 {"model.bin"},
                 ""},
        GltfCase{"EncodedSpace",
                 R"({"asset":{"version":"2.0"},"images":[{"uri":"my%20tex.png"}]})",
                 "model.gltf",
                 {"my tex.png"},
                 ""},
        GltfCase{"ParentStep",
                 R"({"asset":{"version":"2.0"},"buffers":[{"uri":"../model.bin"}]})",
                 "scene/model.gltf",
                 {"model.bin"},
                 "archive contains unsafe or aliased path"},
        GltfCase{"MissingFile",
                 R"({"asset":{"version":"2.0"},"images":[{"uri":"tex.png"}]})",
                 "model.gltf",
                 {},
                 "glTF resource is missing or is not a regular archive file"},
        GltfCase{
            "BuffersBeforeImages",
            R"({"asset":{"version":"2.0"},"images":[{"uri":"http://x/a.png"}],"buffers":[{"uri":"//cdn/b"}]})",
            "model.gltf",
            {},
            "glTF external network resource is not allowed"},
        GltfCase{"UnexaminedUris",
                 R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4},{"uri":5},7],)"
                 R"("meshes":[{"uri":"http://x"}]})",
                 "model.gltf",
                 {},
                 ""},
        GltfCase{"VersionCheckedBeforeUris",
                 R"({"asset":{"version":"1.0"},"buffers":[{"uri":"http://x"}]})",
                 "model.gltf",
                 {},
                 "glTF asset version must be 2.0"}),
    [](const auto& info) { return info.param.name; });

struct UriCase {
  std::string uri;
  std::string expected;
};

class ResourceUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(ResourceUri, AcceptsOrNamesTheFault) {
  const ArchiveFileSet files{"scene/model.bin"};
  EXPECT_EQ(outcome(check_gltf_resource_uri(GetParam().uri, "scene/model.gltf", files)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResourceUri,
    ::testing::Values(
        UriCase{"model.bin", ""}, UriCase{"", "glTF resource URI is empty or padded"},
        UriCase{" model.bin", "glTF resource URI is empty or padded"},
        UriCase{"model.bin\n", "glTF resource URI is empty or padded"},
        UriCase{"//host/model.bin", "glTF external network resource is not allowed"},
        UriCase{"https://host/model.bin", "glTF external resource scheme is not allowed"},
        UriCase{"file:///etc/passwd", "glTF external resource scheme is not allowed"},
        UriCase{"c:model.bin", "glTF external resource scheme is not allowed"}, UriCase{"DATA:,x", ""},
        UriCase{"data:application/gltf-buffer;base64,AAAA", ""},
        UriCase{"data:nocomma", "glTF data URI is malformed or too large"},
        UriCase{data_uri_of_size(16 * 1024 * 1024), ""},
        UriCase{data_uri_of_size(16 * 1024 * 1024 + 1), "glTF data URI is malformed or too large"},
        UriCase{"model.bin?v=1", "glTF archive resource URI must not contain query or fragment"},
        UriCase{"model.bin#x", "glTF archive resource URI must not contain query or fragment"},
        UriCase{":model.bin", "archive contains unsafe or aliased path"},
        UriCase{"%2e%2e/%2e%2e/etc", "archive contains unsafe or aliased path"},
        UriCase{"textures", "glTF resource is missing or is not a regular archive file"},
        UriCase{"other.bin", "glTF resource is missing or is not a regular archive file"}));

struct GlbCase {
  std::string name;
  std::string bytes;
  std::string expected;
};

class Glb : public ::testing::TestWithParam<GlbCase> {};

TEST_P(Glb, AcceptsOrNamesTheFault) {
  EXPECT_EQ(outcome(validate_glb(GetParam().bytes, "model.glb", {})), GetParam().expected);
}

std::string with_image(std::string uri) {
  return padded(R"({"asset":{"version":"2.0"},"images":[{"uri":")" + uri + R"("}]})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Glb,
    ::testing::Values(
        GlbCase{"JsonOnly", minimal_glb(), ""},
        GlbCase{"JsonThenBin", build_glb({{kJson, padded(kMinimalGltf), {}}, {kBin, "abcd", {}}}), ""},
        GlbCase{"PaddedWithNul", build_glb({{kJson, std::string(kMinimalGltf) + std::string(5, '\0'), {}}}),
                ""},
        GlbCase{"EmptyJsonChunk", build_glb({{kJson, "", {}}}),
                "EOF while parsing a value at line 1 column 0"},
        GlbCase{"DeclaredOneTooMany", build_glb({{kJson, "", {}}}, 2, 21), "invalid GLB declared length"},
        GlbCase{"VersionOne", build_glb({{kJson, "", {}}}, 1), "invalid GLB declared length"},
        GlbCase{"Short", std::string("glTF\2\0\0\0\x10\0\0\0\0\0\0\0", 16), "invalid GLB header"},
        GlbCase{"WrongMagic", "gltf" + minimal_glb().substr(4), "invalid GLB header"},
        GlbCase{"ChunkLengthFive", build_glb({{kJson, padded(kMinimalGltf), 5}}), "invalid GLB chunk body"},
        GlbCase{"ChunkRunsPastEnd", build_glb({{kJson, padded(kMinimalGltf), 4096}}),
                "invalid GLB chunk body"},
        // A length that wraps a 32-bit offset back inside the file must still run past the end.
        GlbCase{"ChunkLengthWrapsU32",
                build_glb({{kJson, padded(kMinimalGltf), {}}, {kBin, "abcd", 0xFFFFFFFC}}),
                "invalid GLB chunk body"},
        GlbCase{"TruncatedChunkHeader", build_glb({{kJson, padded(kMinimalGltf), {}}}) + "abcd",
                "invalid GLB declared length"},
        GlbCase{"BinFirst", build_glb({{kBin, "abcd", {}}, {kJson, padded(kMinimalGltf), {}}}),
                "GLB first chunk must be JSON"},
        GlbCase{"BinTwice",
                build_glb({{kJson, padded(kMinimalGltf), {}}, {kBin, "abcd", {}}, {kBin, "abcd", {}}}),
                "GLB BIN chunk must appear at most once after JSON"},
        GlbCase{"JsonTwice",
                build_glb({{kJson, padded(kMinimalGltf), {}}, {kJson, padded(kMinimalGltf), {}}}),
                "GLB JSON chunk must appear exactly once before BIN"},
        GlbCase{"JsonAfterBin",
                build_glb({{kJson, padded(kMinimalGltf), {}},
                           {kBin, "abcd", {}},
                           {kJson, padded(kMinimalGltf), {}}}),
                "GLB JSON chunk must appear exactly once before BIN"},
        GlbCase{"OtherChunkType", build_glb({{kJson, padded(kMinimalGltf), {}}, {0x12345678, "abcd", {}}}),
                "unsupported GLB chunk type"},
        GlbCase{"JsonNotUtf8", build_glb({{kJson, padded("{\"a\":\"\xFF\"}"), {}}}),
                "invalid utf-8 sequence of 1 bytes from index 6"},
        GlbCase{"JsonJudgedBeforeLaterChunks",
                build_glb({{kJson, padded(R"({"asset":{"version":"1.0"}})"), {}}, {0x1, "abcd", {}}}),
                "glTF asset version must be 2.0"},
        GlbCase{"ImageFileWithoutArchive", build_glb({{kJson, with_image("tex.png"), {}}}),
                "glTF resource is missing or is not a regular archive file"},
        GlbCase{"ImageDataUri", build_glb({{kJson, with_image("data:image/png;base64,AAAA"), {}}}), ""}),
    [](const auto& info) { return info.param.name; });

TEST(GlbChunkHeader, TruncatedWhenFewerThanEightBytesRemain) {
  // Declared length counts the four stray bytes, so only the chunk walk can refuse them.
  std::string glb = minimal_glb() + "abcd";
  glb[8] = static_cast<char>(glb.size());
  EXPECT_EQ(outcome(validate_glb(glb, "model.glb", {})), "truncated GLB chunk header");
}

struct ZipCase {
  std::string name;
  std::vector<ZipEntry> entries;
  std::string expected;
};

class ZipWalk : public ::testing::TestWithParam<ZipCase> {};

TEST_P(ZipWalk, AcceptsOrNamesTheFault) {
  EXPECT_EQ(outcome(extract_model_from_zip(build_zip(GetParam().entries))), GetParam().expected);
}

ZipEntry sized(std::string name, std::uint32_t compressed, std::uint32_t expanded) {
  ZipEntry e = file_entry(std::move(name), std::string(compressed, 'x'));
  e.declared_compressed = compressed;
  e.declared_expanded = expanded;
  return e;
}

ZipEntry with_attributes(ZipEntry e, std::uint8_t host, std::uint32_t attributes) {
  e.host = host;
  e.external_attributes = attributes;
  return e;
}

ZipEntry flagged(ZipEntry e) {
  e.utf8_flag = true;
  return e;
}

ZipEntry with_extra(ZipEntry e, std::string extra) {
  e.extra = std::move(extra);
  return e;
}

// Central-directory records as some entry's data may happen to hold them: a NUL in a name, a
// Unicode path field naming the model, a name that climbs out, and an end record.
std::string fake_directory() {
  const ZipParts parts =
      build_zip_parts({file_entry(std::string("model.glb\0x", 11), "x"),
                       with_extra(file_entry("other.bin", "x"), unicode_path_field("other.bin", "model.glb")),
                       file_entry("../model.glb", "x")});
  return "padding" + parts.central + end_record(parts.count, parts.central.size(), 0);
}

const std::string kGltfWithBuffer = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}]})";

INSTANTIATE_TEST_SUITE_P(
    Table, ZipWalk,
    ::testing::Values(
        ZipCase{"OneGlb", {file_entry("model.glb", minimal_glb())}, ""},
        ZipCase{"DeflatedGlb", {file_entry("scene/Model.GLB", minimal_glb(), true)}, ""},
        ZipCase{"GltfWithBufferAndFolder",
                {file_entry("model.gltf", kGltfWithBuffer), file_entry("model.bin", "abcd"), folder_entry("textures/")},
                ""},
        ZipCase{"GltfBufferIsFolder",
                {file_entry("model.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"textures"}]})"),
                 folder_entry("textures/")},
                "glTF resource is missing or is not a regular archive file"},
        ZipCase{"NoModel", {file_entry("readme.txt", "hi")}, "archive must contain exactly one model candidate"},
        ZipCase{"GlbAndGltf", {file_entry("a.glb", minimal_glb()), file_entry("b.gltf", kMinimalGltf)},
                "archive must contain exactly one model candidate"},
        ZipCase{"FolderNamedGlb", {folder_entry("x.glb/"), file_entry("model.gltf", kMinimalGltf)}, ""},
        ZipCase{"BareDotGlbName", {file_entry(".glb", minimal_glb())}, ""},
        ZipCase{"CaseAliases", {file_entry("scene/model.glb", minimal_glb()), file_entry("scene/Model.glb", "x")},
                "archive contains duplicate or aliased path"},
        ZipCase{"FolderAndFileAlias", {folder_entry("a/"), file_entry("a", "x"), file_entry("m.glb", minimal_glb())},
                "archive contains duplicate or aliased path"},
        // A file where another entry's path implies a folder could not be unpacked beside it, in
        // either order and however deep.
        ZipCase{"FileBesideItsImpliedFolder",
                {file_entry("a", "x"), file_entry("a/b.txt", "x"), file_entry("m.glb", minimal_glb())},
                "archive contains duplicate or aliased path"},
        ZipCase{"ImpliedFolderBeforeTheFile",
                {file_entry("A/b/c.txt", "x"), file_entry("m.glb", minimal_glb()), file_entry("a/B", "x")},
                "archive contains duplicate or aliased path"},
        ZipCase{"FolderEntryInsideAFile", {file_entry("a", "x"), folder_entry("a/t/"), file_entry("m.glb", minimal_glb())},
                "archive contains duplicate or aliased path"},
        // "!" sorts before "/" byte by byte: the clash must still be found across a name between.
        ZipCase{"ImpliedFolderAcrossANameBetween",
                {file_entry("a", "x"), file_entry("a!b", "x"), file_entry("a/c", "x"), file_entry("m.glb", minimal_glb())},
                "archive contains duplicate or aliased path"},
        ZipCase{"FileAfterANameBetween",
                {file_entry("a/c", "x"), file_entry("a!b", "x"), file_entry("a", "x"), file_entry("m.glb", minimal_glb())},
                "archive contains duplicate or aliased path"},
        ZipCase{"FolderEntryBesideItsFiles",
                {folder_entry("a/"), file_entry("a/b.txt", "x"), file_entry("a!b", "x"), file_entry("a.txt", "x"),
                 file_entry("m.glb", minimal_glb())},
                ""},
        ZipCase{"NfcAliases",
                {flagged(file_entry("caf\xC3\xA9.bin", "x")), flagged(file_entry("cafe\xCC\x81.bin", "x"))},
                "archive contains duplicate or aliased path"},
        // Without the flag the same bytes are code page 437: two different names, no alias.
        ZipCase{"Cp437WithoutFlag",
                {file_entry("caf\xC3\xA9.bin", "x"), flagged(file_entry("caf\xC3\xA9.bin", "x")),
                 file_entry("m.glb", minimal_glb())},
                ""},
        ZipCase{"Cp437Alias", {file_entry("caf\x82.bin", "x"), flagged(file_entry("caf\xC3\xA9.bin", "x"))},
                "archive contains duplicate or aliased path"},
        // A name flagged as UTF-8 must be UTF-8, or the directory does not hold together.
        ZipCase{"FlaggedNameNotUtf8", {flagged(file_entry("caf\xE9.glb", minimal_glb()))}, "invalid zip archive"},
        // Other tools show a stored NUL as something else; the stored bytes decide.
        ZipCase{"NulInName", {file_entry(std::string("a\0b.glb", 7), minimal_glb())}, "archive contains unsafe path"},
        ZipCase{"NulInOtherName",
                {file_entry("model.glb", minimal_glb()), file_entry(std::string("x.bin\0", 6), "x")},
                "archive contains unsafe path"},
        // Checked in entry order: an earlier entry's fault is the one reported.
        ZipCase{"NulAfterEarlierFault",
                {file_entry("../x", "x"), file_entry(std::string("x\0.bin", 6), "x")},
                "archive contains unsafe or aliased path"},
        ZipCase{"SpaceInName", {file_entry("a b.glb", minimal_glb())}, ""},
        // Names come from the stored bytes and the flag alone, never from a Unicode path field.
        ZipCase{"UnicodePathFieldIgnored",
                {[] {
                  ZipEntry e = file_entry("x.bin", minimal_glb());
                  e.extra = unicode_path_field("x.bin", "model.glb");
                  return e;
                }()},
                "archive must contain exactly one model candidate"},
        ZipCase{"UnicodePathFieldAgreeing",
                {[] {
                  ZipEntry e = file_entry("caf\x82.glb", minimal_glb());
                  e.extra = unicode_path_field("caf\x82.glb", "caf\xC3\xA9.glb");
                  return e;
                }()},
                ""},
        ZipCase{"UnicodePathFieldCannotHideUnsafeName",
                {[] {
                  ZipEntry e = file_entry("../model.glb", minimal_glb());
                  e.extra = unicode_path_field("../model.glb", "model.glb");
                  return e;
                }()},
                "archive contains unsafe or aliased path"},
        ZipCase{"Cp437ControlByte", {file_entry("a\x01.glb", minimal_glb())}, "archive contains unsafe or aliased path"},
        ZipCase{"EncodedSlashAlias", {file_entry("t/w.png", "x"), file_entry("t%2Fw.png", "x")},
                "archive contains duplicate or aliased path"},
        ZipCase{"Symlink", {with_attributes(file_entry("link", "model.glb"), 3, 0120777u << 16),
                            file_entry("model.glb", minimal_glb())},
                "archive contains unsupported file type"},
        ZipCase{"Fifo", {with_attributes(file_entry("pipe", ""), 3, 010644u << 16)},
                "archive contains unsupported file type"},
        ZipCase{"FileMarkedFolder", {with_attributes(file_entry("model.glb", minimal_glb()), 3, 040755u << 16)},
                "archive contains unsupported file type"},
        ZipCase{"FolderMarkedFile", {with_attributes(folder_entry("t/"), 3, 0100644u << 16)},
                "archive contains unsupported file type"},
        ZipCase{"DosFolderAttribute", {with_attributes(file_entry("model.glb", minimal_glb()), 0, 0x10)},
                "archive contains unsupported file type"},
        ZipCase{"DosFile", {with_attributes(file_entry("model.glb", minimal_glb()), 0, 0x20)}, ""},
        ZipCase{"OtherHostUntyped", {with_attributes(file_entry("model.glb", minimal_glb()), 10, 0xFFFFFFFF)}, ""},
        ZipCase{"ZeroAttributes", {with_attributes(file_entry("model.glb", minimal_glb()), 3, 0)}, ""},
        ZipCase{"Encrypted",
                {[] {
                  ZipEntry e = file_entry("model.glb", minimal_glb());
                  e.encrypted = true;
                  return e;
                }()},
                "archive contains encrypted entry"},
        ZipCase{"Ratio250", {sized("a.bin", 4, 1000), file_entry("m.glb", minimal_glb())}, ""},
        ZipCase{"Ratio251", {sized("a.bin", 4, 1004), file_entry("m.glb", minimal_glb())},
                "archive entry compression ratio is unsafe"},
        ZipCase{"NothingIntoSomething", {sized("a.bin", 0, 1)}, "archive entry compression ratio is unsafe"},
        ZipCase{"EmptyEntry", {sized("a.bin", 0, 0), file_entry("m.glb", minimal_glb())}, ""},
        ZipCase{"DeclaredTooLarge", {sized("a.bin", 4, 512u * 1024 * 1024 + 1)},
                "archive entry exceeds expanded size limit"},
        // Each entry keeps to its limits; together they pass 2 GiB.
        ZipCase{"ExpandedSum",
                {sized("a.bin", 3 << 20, 512u << 20), sized("b.bin", 3 << 20, 512u << 20),
                 sized("c.bin", 3 << 20, 512u << 20), sized("d.bin", 3 << 20, 512u << 20), sized("e.bin", 4, 1)},
                "archive exceeds size limits"},
        // Declared compressed sizes add up past 512 MiB (the data itself is short: only the
        // records are judged).
        ZipCase{"CompressedSum",
                {[] {
                   ZipEntry e = file_entry("a.bin", "x");
                   e.declared_compressed = 300u << 20;
                   e.declared_expanded = 300u << 20;
                   return e;
                 }(),
                 [] {
                   ZipEntry e = file_entry("b.bin", "x");
                   e.declared_compressed = 300u << 20;
                   e.declared_expanded = 300u << 20;
                   return e;
                 }()},
                "archive exceeds size limits"},
        // An entry's data that would run past the end of the body cannot be unpacked later.
        ZipCase{"DataRunsPastTheBody",
                {[] {
                   ZipEntry e = file_entry("a.bin", "x");
                   e.declared_compressed = 1'000'000;
                   e.declared_expanded = 1'000'000;
                   return e;
                 }(),
                 file_entry("m.glb", minimal_glb())},
                "invalid zip entry"},
        // Every size rule is judged from the declared sizes, so data that yields more is corrupt,
        // however sound its CRC.
        ZipCase{"DeclaredSizeShortOfTheDataCrcHolds",
                {[] {
                  ZipEntry e = file_entry("model.glb", minimal_glb(), true);
                  e.declared_expanded = 20;
                  return e;
                }()},
                "invalid zip entry"},
        // Equal sizes pass the ratio rule whatever the data holds.
        ZipCase{"DeflatedModelDeclaringItsCompressedSize",
                {[] {
                  ZipEntry e = file_entry("model.glb", minimal_glb() + std::string(100000, '\0'), true);
                  e.declared_expanded = static_cast<std::uint32_t>(raw_deflate(e.data).size());
                  return e;
                }()},
                "invalid zip entry"},
        ZipCase{"Bzip2Glb", {stored_entry("model.glb", 12, bzip2(minimal_glb()), minimal_glb())}, ""},
        // Methods we cannot inflate, even beside the model: deflate64, LZMA, zstd, AES without its flag.
        ZipCase{"Deflate64Entry",
                {stored_entry("a.bin", 9, "abcd", "abcd"), file_entry("model.glb", minimal_glb())},
                "invalid zip entry"},
        ZipCase{"LzmaEntry", {stored_entry("a.bin", 14, "abcd", "abcd"), file_entry("model.glb", minimal_glb())},
                "invalid zip entry"},
        ZipCase{"ZstdEntry", {stored_entry("a.bin", 93, "abcd", "abcd"), file_entry("model.glb", minimal_glb())},
                "invalid zip entry"},
        ZipCase{"AesMethodUnflagged",
                {file_entry("model.glb", minimal_glb()), stored_entry("a.bin", 99, "abcd", "abcd")},
                "invalid zip entry"},
        ZipCase{"CorruptDeflateModel", {stored_entry("model.glb", 8, std::string(40, '\xFF'), minimal_glb())},
                "Compressed data invalid"},
        ZipCase{"DeflateModelShortOfItsEnd",
                {stored_entry("model.glb", 8, deflated_short_of_its_end(minimal_glb()), minimal_glb())},
                "Compressed data invalid"},
        ZipCase{"CorruptBzip2Model", {stored_entry("model.glb", 12, "BZh9 not bzip2 at all", minimal_glb())},
                "Compressed data invalid"},
        ZipCase{"Bzip2ModelShortOfItsEnd",
                {[] {
                  const std::string packed = bzip2(minimal_glb());
                  return stored_entry("model.glb", 12, packed.substr(0, packed.size() - 4), minimal_glb());
                }()},
                "Compressed data invalid"},
        // Entries beside the model are judged by their records: data that could not be inflated
        // is the unpacking's to find, if the model uses it.
        ZipCase{"GarbageBesideModel",
                {stored_entry("a.bin", 12, "not bzip2 data", std::string(1000, 'a')),
                 stored_entry("b.bin", 8, std::string(20, '\xFF'), std::string(1000, 'b')),
                 file_entry("model.glb", minimal_glb())},
                ""},
        ZipCase{"BadCrc",
                {[] {
                  ZipEntry e = file_entry("model.glb", minimal_glb(), true);
                  e.crc = 0x12345678;
                  return e;
                }()},
                "CRC error"},
        // Entries' data is never taken for records, however it looks.
        ZipCase{"RecordsInsideStoredData",
                {file_entry("tex.png", fake_directory()), file_entry("model.glb", minimal_glb())},
                ""},
        ZipCase{"InnerZipWithNulNameBesideModel",
                {file_entry("model.glb", minimal_glb()),
                 file_entry("inner.zip", build_zip({file_entry(std::string("model.glb\0x", 11), "x")}))},
                ""},
        ZipCase{"InnerZipWithUnicodePathFieldBesideModel",
                {file_entry("inner.zip", build_zip({with_extra(file_entry("other.bin", "x"),
                                                               unicode_path_field("other.bin", "model.glb"))})),
                 file_entry("model.glb", minimal_glb())},
                ""},
        ZipCase{"UnsafeEntry", {file_entry("../model.glb", minimal_glb())}, "archive contains unsafe or aliased path"},
        ZipCase{"AbsoluteEntry", {file_entry("/model.glb", minimal_glb())}, "archive contains unsafe path"}),
    [](const auto& info) { return info.param.name; });

TEST(ZipWalkBody, RefusesUnreadableArchives) {
  std::string empty;
  put32(empty, 0x06054b50);
  empty += std::string(18, '\0');
  EXPECT_EQ(outcome(extract_model_from_zip(empty)), "archive has no readable entries");
  EXPECT_EQ(outcome(extract_model_from_zip(std::string("PK\x05\x06", 4))), "invalid zip archive");
  EXPECT_EQ(outcome(extract_model_from_zip("PK\x03\x04 not an archive at all")), "invalid zip archive");
}

// Each record of a directory on its own, in order.
std::vector<std::string> central_records(const std::string& central) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at < central.size();) {
    const auto field = [&](std::size_t offset) {
      return static_cast<std::size_t>(static_cast<unsigned char>(central[at + offset])) |
             static_cast<std::size_t>(static_cast<unsigned char>(central[at + offset + 1])) << 8;
    };
    const std::size_t size = 46 + field(28) + field(30) + field(32);
    records.push_back(central.substr(at, size));
    at += size;
  }
  return records;
}

// One set of local entries under two directories: the first end record's comment holds the
// second directory and its end record, so either end record can be taken for the archive's own.
std::string with_two_directories(const std::string& local, const std::vector<std::string>& first,
                                 const std::vector<std::string>& second) {
  std::string first_central;
  for (const auto& record : first) first_central += record;
  std::string second_central;
  for (const auto& record : second) second_central += record;
  const std::string tail = second_central + end_record(second.size(), second_central.size(),
                                                       local.size() + first_central.size() + 22);
  return local + first_central + end_record(first.size(), first_central.size(), local.size(), tail.size()) +
         tail;
}

// Another reader could take the first end record (both directories hold together); the walk takes
// the one the body ends with, reads that directory alone, and judges the archive by it, as the
// unpacking then reads it.
TEST(ZipWalkBody, JudgesTheDirectoryTheBodyEndsWith) {
  const ZipParts pair =
      build_zip_parts({file_entry("a.bin", "abcd"), file_entry("model.glb", minimal_glb())});
  const auto records = central_records(pair.central);
  // The same model twice, so the two offsets give the same bytes and only the offset differs.
  const ZipParts twins =
      build_zip_parts({file_entry("model.glb", minimal_glb()), file_entry("model.glb", minimal_glb())});
  const auto twin_records = central_records(twins.central);
  ZipEntry lying = file_entry("model.glb", minimal_glb());
  lying.declared_expanded = 20;
  const auto lying_record = central_records(build_zip_parts({lying}).central);
  const ZipParts one = build_zip_parts({file_entry("model.glb", minimal_glb())});
  const auto crc_record = [&] {
    ZipEntry e = file_entry("model.glb", minimal_glb());
    e.crc = 0x12345678;
    return central_records(build_zip_parts({e}).central);
  }();

  // a.bin's local header carries, in an extra field, a second whole local header for a.bin and then
  // the same four bytes as its data. One directory places a.bin at the outer header, the other at
  // the inner one: both hold together, the bytes are the same, only where the data starts differs.
  const ZipParts plain_a = build_zip_parts({file_entry("a.bin", "abcd")});
  const std::string inner_header = plain_a.local.substr(0, 30 + 5);
  std::string nesting_field;
  put16(nesting_field, 0xCAFE);
  put16(nesting_field, static_cast<std::uint32_t>(inner_header.size() + 4));
  nesting_field += inner_header + "abcd";
  ZipEntry nesting = file_entry("a.bin", "abcd");
  nesting.extra = nesting_field;
  // a.bin comes last, so that the directory the body ends with places it further on.
  const std::string model_entry = build_zip_parts({file_entry("model.glb", minimal_glb())}).local;
  const ZipParts nested = build_zip_parts({file_entry("model.glb", minimal_glb()), nesting});
  const auto outer_records = central_records(nested.central);
  std::string inner_record = central_records(plain_a.central)[0];
  inner_record.replace(42, 4, [&] {
    std::string offset;
    // The inner header, past the outer header, its name and the field's own id and size.
    put32(offset, static_cast<std::uint32_t>(model_entry.size() + 30 + 5 + 4));
    return offset;
  }());

  struct TwoDirectories {
    const char* what;  // where the second directory differs from the first
    const std::string& local;
    std::vector<std::string> first;
    std::vector<std::string> second;
    const char* expected;
  };
  const std::vector<TwoDirectories> cases = {
      {"nowhere", pair.local, records, records, ""},
      // Bytes no record of the second directory lists are never read: a.bin is not an entry.
      {"count", pair.local, records, {records[1]}, ""},
      {"order", pair.local, records, {records[1], records[0]}, ""},
      {"local header offset", twins.local, {twin_records[0]}, {twin_records[1]}, ""},
      {"data offset of an entry that is not the model",
       nested.local,
       {outer_records[0], inner_record},
       outer_records,
       ""},
      // The faults of the second directory are the archive's.
      {"expanded size", one.local, central_records(one.central), lying_record, "invalid zip entry"},
      {"crc", one.local, central_records(one.central), crc_record, "CRC error"},
  };
  for (const auto& c : cases) {
    ZipWalkTrace trace;
    auto checked =
        check_zip_archive(with_two_directories(c.local, c.first, c.second), kMaxEntryExpandedBytes, &trace);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.expected) << c.what;
    EXPECT_EQ(trace.directory_reads, 1U) << c.what;
    EXPECT_EQ(trace.records_read, c.second.size()) << c.what;
  }
}

// Local entries listed by the given records, in that order.
std::string with_directory(const std::string& local, const std::vector<std::string>& records) {
  std::string central;
  for (const auto& record : records) central += record;
  return local + central + end_record(records.size(), central.size(), local.size());
}

// The record of `entry` as the only entry of an archive: its local header at offset 0.
std::string record_at_start(const ZipEntry& entry) {
  return central_records(build_zip_parts({entry}).central)[0];
}

std::string with_local_offset(std::string record, std::uint32_t offset) {
  std::string field;
  put32(field, offset);
  record.replace(42, 4, field);
  return record;
}

// No ordinary tool writes entries that share bytes; each record's sizes here are honest.
TEST(ZipWalkBody, RefusesEntriesThatShareBytes) {
  const std::string glb = minimal_glb();
  const ZipParts model = build_zip_parts({file_entry("model.glb", glb)});
  const std::string model_record = central_records(model.central)[0];

  // Records of other names at the model's own local header.
  const std::vector<std::string> one_header = {model_record, record_at_start(file_entry("a.bin", glb)),
                                               record_at_start(file_entry("b.bin", glb))};

  // A whole local header for b.bin, with its data, inside the extra field of a.bin's.
  const std::string inner = build_zip_parts({file_entry("b.bin", "abcd")}).local;
  std::string field;
  put16(field, 0xCAFE);
  put16(field, static_cast<std::uint32_t>(inner.size()));
  field += inner;
  const ZipParts nesting =
      build_zip_parts({file_entry("model.glb", glb), with_extra(file_entry("a.bin", "abcd"), field)});
  auto nesting_records = central_records(nesting.central);
  const std::size_t outer_at = model.local.size();
  nesting_records.push_back(with_local_offset(record_at_start(file_entry("b.bin", "abcd")),
                                              static_cast<std::uint32_t>(outer_at + 30 + 5 + 4)));

  // The last entry's data, as declared, runs on into the central directory.
  ZipEntry overrunning = file_entry("a.bin", "abcd");
  overrunning.declared_compressed = 24;
  overrunning.declared_expanded = 24;
  const ZipParts into_directory = build_zip_parts({file_entry("model.glb", glb), overrunning});

  EXPECT_EQ(outcome(extract_model_from_zip(with_directory(model.local, {model_record}))), "");
  EXPECT_EQ(outcome(extract_model_from_zip(with_directory(model.local, one_header))), "invalid zip archive");
  EXPECT_EQ(outcome(extract_model_from_zip(with_directory(nesting.local, nesting_records))),
            "invalid zip archive");
  EXPECT_EQ(outcome(extract_model_from_zip(
                with_directory(into_directory.local, central_records(into_directory.central)))),
            "invalid zip archive");
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// One stored model whose record keeps its sizes and offset in a ZIP64 field, listed through the
// 64-bit end record; `listed` is the count that record gives.
std::string zip64_archive(std::uint64_t listed, bool with_field) {
  const std::string glb = minimal_glb();
  const ZipParts parts = build_zip_parts({file_entry("model.glb", glb)});
  std::string field;
  put16(field, 0x0001);
  put16(field, 24);
  put64(field, glb.size());
  put64(field, glb.size());
  put64(field, 0);
  if (!with_field) field.clear();
  std::string central;
  put32(central, 0x02014b50);
  put16(central, (3u << 8) | 45);
  put16(central, 45);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0);
  put32(central, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(glb.data()), static_cast<uInt>(glb.size()))));
  put32(central, 0xFFFFFFFF);
  put32(central, 0xFFFFFFFF);
  put16(central, 9);
  put16(central, static_cast<std::uint32_t>(field.size()));
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0100644u << 16);
  put32(central, 0xFFFFFFFF);
  central += "model.glb" + field;

  std::string out = parts.local + central;
  const std::size_t end64 = out.size();
  put32(out, 0x06064b50);
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, listed);
  put64(out, listed);
  put64(out, central.size());
  put64(out, parts.local.size());
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, end64);
  put32(out, 1);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, 0xFFFFFFFF);
  put32(out, 0xFFFFFFFF);
  put16(out, 0);
  return out;
}

TEST(ZipWalkBody, ReadsTheZip64EndRecordAndFields) {
  EXPECT_EQ(outcome(extract_model_from_zip(zip64_archive(1, true))), "");
  EXPECT_EQ(outcome(extract_model_from_zip(zip64_archive(2, true))), "invalid zip archive");
  EXPECT_EQ(outcome(extract_model_from_zip(zip64_archive(1, false))), "invalid zip archive");
}

// Archives stored before carried such bytes without harm; common readers take them too.
TEST(ZipWalkBody, AcceptsBytesAppendedAfterTheEndRecord) {
  const std::string archive = build_zip({file_entry("model.glb", minimal_glb())});
  EXPECT_EQ(outcome(extract_model_from_zip(archive + std::string(10, '\0'))), "");
  EXPECT_EQ(outcome(extract_model_from_zip(archive + "appended")), "");
}

// The model is read to the smaller of its declared size and the limit, plus one byte: past the
// limit is the limit's fault, past the declared size the entry's.
TEST(ZipWalkBody, ModelIsHeldToItsDeclaredSizeAndToTheLimit) {
  const std::string model =
      build_glb({{kJson, padded(kMinimalGltf), std::nullopt}, {kBin, std::string(4000, '\0'), std::nullopt}});
  const auto deflated = [&](std::uint32_t declared) {
    ZipEntry e = file_entry("model.glb", model, true);
    e.declared_expanded = declared;
    return build_zip({e});
  };
  const auto size = static_cast<std::uint32_t>(model.size());
  struct Case {
    std::uint32_t declared;
    std::uint64_t limit;
    const char* expected;
  };
  const Case cases[] = {
      {40, 1000, "invalid zip entry"},
      {size - 1, 100000, "invalid zip entry"},
      {2000, 1000, "archive entry exceeds expanded size limit"},
      {size, size - 1, "archive entry exceeds expanded size limit"},
      {size, size, ""},
      {size, 100000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(extract_model_from_zip(deflated(c.declared), c.limit)), c.expected)
        << c.declared << " declared, limit " << c.limit;
  }
}

struct FixtureCase {
  const char* file;  // in tests/sketchfab/archives, made by make_archives.py there
  const char* expected;
};

class ArchiveFixture : public ::testing::TestWithParam<FixtureCase> {};

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_ARCHIVE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_P(ArchiveFixture, IsJudgedByWhatItHolds) {
  EXPECT_EQ(outcome(extract_model_from_zip(read_fixture(GetParam().file))), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ArchiveFixture,
    ::testing::Values(
        // Written by common tools: data descriptors after the data, ZIP64 local fields, folder
        // entries and extra fields that differ between the two headers.
        FixtureCase{"python-data-descriptors.zip", ""}, FixtureCase{"python-zip64.zip", ""},
        FixtureCase{"zip-recursive.zip", ""}, FixtureCase{"appended-after-end-record.zip", ""},
        // 518 bytes whose bzip2 model declares 40,000 bytes and inflates to 512 MiB of zeros.
        FixtureCase{"bzip2-past-declared-size.zip", "invalid zip entry"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name;
      for (const char* c = info.param.file; *c != '.'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
      }
      return name;
    });

TEST(ZipWalkBody, EntryCountLimit) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 3999; ++i) entries.push_back(file_entry("f" + std::to_string(i), ""));
  entries.push_back(file_entry("model.glb", minimal_glb()));
  EXPECT_EQ(outcome(extract_model_from_zip(build_zip(entries))), "");
  entries.push_back(file_entry("one-more", ""));
  EXPECT_EQ(outcome(extract_model_from_zip(build_zip(entries))), "archive contains too many entries");
}

// Copies of the end record where an archive may hold any bytes: its comment, a record's comment.
// The end record the body ends with is the archive's; its directory is read once, and only the
// model is inflated.
TEST(ZipWalkBody, LookAlikeEndRecordsCostNothing) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(file_entry("f" + std::to_string(i), "data"));
  entries.push_back(file_entry("model.glb", minimal_glb(), true));
  const std::size_t copies = 300;

  const ZipParts plain = build_zip_parts(entries);
  const std::string look_alike = end_record(entries.size(), plain.central.size(), plain.local.size());
  const std::string in_comment = repeated(look_alike, copies);
  const std::string archive_comment =
      plain.local + plain.central +
      end_record(entries.size(), plain.central.size(), plain.local.size(), in_comment.size()) + in_comment;

  // The copies name the directory that holds them, comment and all.
  const std::size_t central_size = plain.central.size() + copies * 22;
  entries.back().comment = repeated(end_record(entries.size(), central_size, plain.local.size()), copies);
  const std::string record_comment = build_zip(entries);

  for (const auto& [what, body] :
       {std::pair{"archive comment", archive_comment}, std::pair{"central record comment", record_comment}}) {
    ZipWalkTrace trace;
    auto checked = check_zip_archive(body, kMaxEntryExpandedBytes, &trace);
    EXPECT_TRUE(checked) << what << ": " << checked.error().message;
    EXPECT_EQ(trace.directory_reads, 1U) << what;
    EXPECT_EQ(trace.records_read, entries.size()) << what;
    EXPECT_EQ(trace.inflations, 1U) << what;
  }
}

// A count no archive may have is refused from the end record alone, whatever lies behind it.
TEST(ZipWalkBody, CountOverTheLimitIsRefusedBeforeAnyRecordIsRead) {
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"4,001 over an empty directory", end_record(4001, 0, 0)},
      {"65,535 over bytes that are no records", std::string(1000, 'x') + end_record(65535, 1000, 0)},
      {"a million in the 64-bit end record", zip64_archive(1'000'000, true)},
  };
  for (const auto& [what, body] : bodies) {
    ZipWalkTrace trace;
    auto checked = check_zip_archive(body, kMaxEntryExpandedBytes, &trace);
    EXPECT_EQ(checked ? std::string() : checked.error().message, "archive contains too many entries") << what;
    EXPECT_EQ(trace.directory_reads, 0U) << what;
    EXPECT_EQ(trace.records_read, 0U) << what;
  }
}

// The stated count and size must agree: a record past the count is a fault, not an entry, and the
// count is never read past the stated size.
TEST(ZipWalkBody, DirectoryHoldsExactlyTheStatedRecords) {
  const ZipParts parts = build_zip_parts(
      {file_entry("model.glb", minimal_glb()), file_entry("a.bin", "x"), file_entry("b.bin", "y")});
  const auto records = central_records(parts.central);
  const std::string two = records[0] + records[1];
  struct Case {
    const char* what;
    std::string body;
    std::size_t records_read;
  };
  const std::vector<Case> cases = {
      {"one record past the count",
       parts.local + parts.central + end_record(2, parts.central.size(), parts.local.size()), 2},
      {"a thousand records past a count of one",
       parts.local + records[0] + repeated(records[1], 1000) +
           end_record(1, records[0].size() + 1000 * records[1].size(), parts.local.size()),
       1},
      {"a count past the stated size",
       parts.local + parts.central + end_record(3, two.size(), parts.local.size()), 2},
  };
  for (const Case& c : cases) {
    ZipWalkTrace trace;
    auto checked = check_zip_archive(c.body, kMaxEntryExpandedBytes, &trace);
    EXPECT_EQ(checked ? std::string() : checked.error().message, "invalid zip archive") << c.what;
    EXPECT_EQ(trace.records_read, c.records_read) << c.what;
  }
  EXPECT_EQ(outcome(extract_model_from_zip(parts.local + parts.central +
                                           end_record(3, parts.central.size(), parts.local.size()))),
            "");
}

// Entries beside the model, of every method, are judged by their records alone.
TEST(ZipWalkBody, InflatesTheModelAlone) {
  std::vector<ZipEntry> entries;
  std::uint32_t seed = 1;
  for (int i = 0; i < 10; ++i) {
    // Letters in no order, so that the entries keep to the ratio rule.
    std::string data(100000, ' ');
    for (char& c : data) c = static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
    entries.push_back(stored_entry("f" + std::to_string(i) + ".bin", 12, bzip2(data), data));
  }
  entries.push_back(file_entry("d.bin", std::string(5000, 'd'), true));
  entries.push_back(stored_entry("garbage.bin", 12, "not bzip2 data", std::string(1000, 'g')));
  entries.push_back(file_entry("model.glb", minimal_glb(), true));
  ZipWalkTrace trace;
  auto checked = check_zip_archive(build_zip(entries), kMaxEntryExpandedBytes, &trace);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(trace.inflations, 1U);
  EXPECT_EQ(checked->model(), minimal_glb());
}

struct DownloadCase {
  std::string name;
  std::string body;
  std::optional<std::string> content_type;
  std::string expected;
};

class DownloadedModel : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadedModel, RecognisesTheBody) {
  EXPECT_EQ(outcome(extract_downloaded_model(GetParam().body, GetParam().content_type)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadedModel,
    ::testing::Values(
        DownloadCase{"GlbType", minimal_glb(), "model/gltf-binary", ""},
        DownloadCase{"GlbTypeOtherCaseWithParameter", minimal_glb(), " Model/GLTF-Binary ; q=1", ""},
        DownloadCase{"OctetStream", minimal_glb(), "application/octet-stream", ""},
        DownloadCase{"GltfJsonType", minimal_glb(), "model/gltf+json",
                     "provider download is not a supported archive body"},
        DownloadCase{"NoType", minimal_glb(), std::nullopt,
                     "provider download is not a supported archive body"},
        DownloadCase{"ZipWhateverType", build_zip({file_entry("m.glb", minimal_glb())}), "text/html", ""},
        DownloadCase{"ZipSignatureOnly", std::string("PK\x03\x04", 4), std::nullopt, "invalid zip archive"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::sketchfab
