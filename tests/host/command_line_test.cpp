#include "host/command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

// A scratch tree: two folders, a file and a link to a folder.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "authoring");
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "content-a");
    fs::create_directories(root_ / "content-b");
    std::ofstream(root_ / "experience.ifx") << "<ifx/>";
    fs::create_directory_symlink(root_ / "authoring", root_ / "authoring-link");
    root_ = fs::canonical(root_);
  }

  std::string at(const std::string& name) const { return (root_ / name).string(); }

  std::vector<std::string> base(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"quillmere-service", "--authoring-dir", at("authoring"),
                                  "--player-asset-root", at("assets")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  test::TempFolder folder_;
  fs::path root_;
};

TEST_F(CommandLineTest, DefaultsAndCanonicalFolders) {
  auto parsed = parse_command_line(base());
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& args = parsed.value();
  EXPECT_FALSE(args.windows_service);
  EXPECT_EQ(args.bind, "0.0.0.0");
  EXPECT_EQ(args.port, 8790);
  EXPECT_EQ(args.asset_bind, "0.0.0.0");
  EXPECT_EQ(args.asset_port, 8788);
  EXPECT_EQ(args.authoring_dir, root_ / "authoring");
  EXPECT_EQ(args.player_asset_root, root_ / "assets");
  EXPECT_FALSE(args.data_dir);
  EXPECT_FALSE(args.ifx_path);
  EXPECT_FALSE(args.runtime_url);
  EXPECT_TRUE(args.content_files_root.empty());
  EXPECT_EQ(args.rate_limit_per_minute, 600u);
}

TEST_F(CommandLineTest, HiddenAliasesLinksAndDotSegmentsResolve) {
  auto parsed = parse_command_line({"quillmere-service",
                                    "--authoring-root",
                                    at("authoring-link"),
                                    "--asset-root",
                                    at("content-a/../assets"),
                                    "--host",
                                    "::1",
                                    "--asset-host",
                                    "127.0.0.1",
                                    "--port",
                                    "0",
                                    "--rate-limit",
                                    "+7",
                                    "--direridav-files-root",
                                    at("content-b"),
                                    "--content-files-root",
                                    at("content-a"),
                                    "--content-files-root",
                                    at("content-b"),
                                    "--ifx-path",
                                    at("./experience.ifx"),
                                    "--data-dir",
                                    "/nowhere/yet",
                                    "--runtime-url",
                                    " http://10.0.0.2:8080/ ",
                                    "--windows-service"});
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& args = parsed.value();
  EXPECT_TRUE(args.windows_service);
  EXPECT_EQ(args.authoring_dir, root_ / "authoring");
  EXPECT_EQ(args.player_asset_root, root_ / "assets");
  EXPECT_EQ(args.bind, "::1");
  EXPECT_EQ(args.asset_bind, "127.0.0.1");
  EXPECT_EQ(args.port, 0);
  EXPECT_EQ(args.rate_limit_per_minute, 7u);
  EXPECT_EQ(args.content_files_root,
            (std::vector<fs::path>{root_ / "content-b", root_ / "content-a", root_ / "content-b"}));
  EXPECT_EQ(args.ifx_path, root_ / "experience.ifx");
  EXPECT_EQ(args.data_dir, fs::path("/nowhere/yet"));
  EXPECT_EQ(args.runtime_url, " http://10.0.0.2:8080/ ");  // never trimmed
}

TEST_F(CommandLineTest, NumbersAreDecimalOnly) {
  // "010" is ten, never octal eight.
  auto parsed = parse_command_line(
      base({"--port", "010", "--asset-port", "65535", "--rate-limit-per-minute", "18446744073709551615"}));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value().port, 10);
  EXPECT_EQ(parsed.value().asset_port, 65535);
  EXPECT_EQ(parsed.value().rate_limit_per_minute, 18446744073709551615ull);
}

// An empty value after "=" is the empty text, as when given as an argument of its own; it never
// takes the argument after it as its value.
struct EmptyText {
  const char* name;
  std::vector<std::string> extra;
  std::optional<std::string> runtime_url;
  std::optional<std::string> master_headset;
  bool windows_service;
};

class EmptyTextTest : public CommandLineTest, public ::testing::WithParamInterface<EmptyText> {};

TEST_P(EmptyTextTest, IsTheEmptyTextInBothForms) {
  auto parsed = parse_command_line(base(GetParam().extra));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value().runtime_url, GetParam().runtime_url);
  EXPECT_EQ(parsed.value().runtime_master_headset, GetParam().master_headset);
  EXPECT_EQ(parsed.value().windows_service, GetParam().windows_service);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EmptyTextTest,
    ::testing::Values(
        EmptyText{"AfterEquals", {"--runtime-url="}, "", std::nullopt, false},
        EmptyText{"OwnArgument", {"--runtime-url", ""}, "", std::nullopt, false},
        EmptyText{"AfterEqualsBeforeAFlag", {"--runtime-url=", "--windows-service"}, "", std::nullopt, true},
        EmptyText{"AfterEqualsBeforeAnOption",
                  {"--runtime-url=", "--runtime-master-headset", "Q1"},
                  "",
                  "Q1",
                  false},
        EmptyText{"BothAfterEquals", {"--runtime-master-headset=", "--runtime-url="}, "", "", false},
        EmptyText{
            "EqualsInsideTheValue", {"--runtime-url=a=", "--runtime-master-headset==b"}, "a=", "=b", false},
        // A value that looks like an empty option is still the value of the option before it.
        EmptyText{"ValueThatEndsInEquals",
                  {"--runtime-url", "--runtime-master-headset="},
                  "--runtime-master-headset=",
                  std::nullopt,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathRefusal {
  const char* name;
  std::vector<std::string> args;  // {root} is replaced by the scratch folder
  std::string message;
};

class PathRefusalTest : public CommandLineTest, public ::testing::WithParamInterface<PathRefusal> {};

std::string expand(std::string text, const fs::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
    text.replace(at, 6, root.string());
  }
  return text;
}

TEST_P(PathRefusalTest, GivesTheExactMessage) {
  std::vector<std::string> args{"quillmere-service"};
  for (const auto& arg : GetParam().args) args.push_back(expand(arg, root_));
  auto parsed = parse_command_line(args);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), expand(GetParam().message, root_));
}

const std::string kFolders = "--player-asset-root";

INSTANTIATE_TEST_SUITE_P(
    Refusals, PathRefusalTest,
    ::testing::Values(
        PathRefusal{"RelativeAuthoringDirEvenWhenItExists",
                    {"--authoring-dir", "authoring", kFolders, "{root}/assets"},
                    "--authoring-dir must be absolute: authoring"},
        PathRefusal{"MissingAuthoringDir",
                    {"--authoring-dir", "{root}/missing", kFolders, "{root}/assets"},
                    "--authoring-dir not found: {root}/missing (No such file or directory (os error 2))"},
        PathRefusal{"AuthoringDirIsAFile",
                    {"--authoring-dir", "{root}/experience.ifx", kFolders, "{root}/assets"},
                    "--authoring-dir must be a directory: {root}/experience.ifx"},
        PathRefusal{"AliasStillNamesTheLongOption",
                    {"--authoring-root", "rel", kFolders, "{root}/assets"},
                    "--authoring-dir must be absolute: rel"},
        PathRefusal{"AssetRootAliasNamesTheLongOption",
                    {"--authoring-dir", "{root}/authoring", "--asset-root", "{root}/experience.ifx"},
                    "--player-asset-root must be a directory: {root}/experience.ifx"},
        PathRefusal{"AuthoringDirCheckedFirst",
                    {"--authoring-dir", "a", kFolders, "b"},
                    "--authoring-dir must be absolute: a"},
        PathRefusal{"RelativeDataDir",
                    {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--data-dir", "data"},
                    "--data-dir must be absolute: data"},
        PathRefusal{"IfxPathIsAFolder",
                    {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--ifx-path",
                     "{root}/authoring"},
                    "--ifx-path must be a file: {root}/authoring"},
        PathRefusal{"MissingIfxPath",
                    {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--ifx-path",
                     "{root}/gone.ifx"},
                    "--ifx-path not found: {root}/gone.ifx (No such file or directory (os error 2))"},
        PathRefusal{"RelativeIfxPath",
                    {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--ifx-path", "x.ifx"},
                    "--ifx-path must be absolute: x.ifx"},
        PathRefusal{"IfxPathCheckedBeforeContentRoots",
                    {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--content-files-root",
                     "rel", "--ifx-path", "{root}/authoring"},
                    "--ifx-path must be a file: {root}/authoring"},
        PathRefusal{
            "ContentRootsCheckedInOrder",
            {"--authoring-dir", "{root}/authoring", kFolders, "{root}/assets", "--content-files-root",
             "{root}/content-a", "--content-files-root", "{root}/nope", "--content-files-root", "rel"},
            "--content-files-root not found: {root}/nope (No such file or directory (os error 2))"},
        PathRefusal{
            "NotADirectoryOnTheWay",
            {"--authoring-dir", "{root}/experience.ifx/inner", kFolders, "{root}/assets"},
            "--authoring-dir not found: {root}/experience.ifx/inner (Not a directory (os error 20))"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParserRefusal {
  const char* name;
  std::vector<std::string> extra;
  std::string mentions;  // a part of the parser's own message that shows what was refused
};

class ParserRefusalTest : public CommandLineTest, public ::testing::WithParamInterface<ParserRefusal> {};

TEST_P(ParserRefusalTest, RefusedByTheParser) {
  auto parsed = parse_command_line(base(GetParam().extra));
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find(GetParam().mentions), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("\nUsage: quillmere-service [OPTIONS]"), std::string::npos)
      << "a usage line: " << parsed.error();
  EXPECT_NE(parsed.error().find("--help"), std::string::npos) << "a hint to the help: " << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ParserRefusalTest,
    ::testing::Values(
        ParserRefusal{"UnknownOption", {"--verbose"}, "--verbose"},
        ParserRefusal{"BareWord", {"serve"}, "serve"},
        ParserRefusal{"NoVersionOption", {"--version"}, "--version"},
        ParserRefusal{"HostName", {"--bind", "localhost"}, "localhost"},
        ParserRefusal{"BracketedAddress", {"--bind", "[::1]"}, "[::1]"},
        ParserRefusal{"PortTooLarge", {"--port", "65536"}, "65536"},
        ParserRefusal{"HexPort", {"--port", "0x10"}, "0x10"},
        ParserRefusal{"PortTwice", {"--port", "1", "--port", "2"}, "--port"},
        ParserRefusal{"AliasAndLongNameTogether", {"--bind", "::1", "--host", "::1"}, "--bind"},
        ParserRefusal{"NegativeRateLimit", {"--rate-limit-per-minute", "-5"}, "-5"},
        ParserRefusal{"FractionalRateLimit", {"--rate-limit", "1.5"}, "1.5"},
        ParserRefusal{"RateLimitOverflow", {"--rate-limit", "18446744073709551616"}, "18446744073709551616"},
        ParserRefusal{"ValueForTheServiceFlag", {"--windows-service=true"}, "windows-service"},
        ParserRefusal{"ServiceFlagTwice", {"--windows-service", "--windows-service"}, "windows-service"},
        ParserRefusal{"MissingValue", {"--data-dir"}, "--data-dir"},
        ParserRefusal{"EmptyPath", {"--data-dir", ""}, "--data-dir"},
        ParserRefusal{"EmptyPathAfterEquals", {"--data-dir="}, "--data-dir"},
        // The next argument is not taken as the value the equals sign left empty.
        ParserRefusal{"EmptyPathAfterEqualsBeforeAPath", {"--data-dir=", "/somewhere"}, "--data-dir"},
        ParserRefusal{"EmptyPortAfterEquals", {"--port=", "8000"}, "--port"},
        ParserRefusal{"TextNotUnicode", {"--runtime-url", "http://\xff"}, "--runtime-url"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, NoArgumentsNamesBothRequiredFoldersInTheUsageLine) {
  auto parsed = parse_command_line({"quillmere-service"});
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("--authoring-dir"), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("\nUsage: quillmere-service [OPTIONS] --authoring-dir AUTHORING_DIR "
                                "--player-asset-root PLAYER_ASSET_ROOT\n"),
            std::string::npos)
      << parsed.error();
}

TEST_F(CommandLineTest, MissingPlayerAssetRootIsRefused) {
  auto parsed = parse_command_line({"quillmere-service", "--authoring-dir", at("authoring")});
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("--player-asset-root"), std::string::npos) << parsed.error();
}

TEST_F(CommandLineTest, HelpListsOptionsWithoutHiddenAliases) {
  auto parsed = parse_command_line({"/opt/bin/quillmere-custom", "--help"});
  ASSERT_FALSE(parsed);
  const auto& help = parsed.error();
  EXPECT_NE(help.find("HalvexMR Quillmere Windows service"), std::string::npos) << help;
  EXPECT_NE(help.find("quillmere-custom"), std::string::npos)
      << "usage names the program as started: " << help;
  for (const char* shown :
       {"--windows-service", "--bind", "BIND", "--port", "--asset-bind", "--asset-port", "--authoring-dir",
        "AUTHORING_DIR", "--player-asset-root", "PLAYER_ASSET_ROOT", "--data-dir", "--ifx-path",
        "--runtime-url", "--runtime-master-headset", "--content-files-root", "--compatibility-model-name",
        "--compatibility-asset-url-path", "--rate-limit-per-minute"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"--host", "--asset-host", "--authoring-root", "--asset-root ",
                             "--direridav-files-root", "--rate-limit "}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden << " in " << help;
  }
}

TEST_F(CommandLineTest, HelpEndsParsingEvenWithBadPaths) {
  auto parsed = parse_command_line({"quillmere-service", "--authoring-dir", "rel", "-h"});
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("HalvexMR Quillmere Windows service"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace qm::host
