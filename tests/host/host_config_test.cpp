#include "host/host_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qm::host {
namespace {

namespace fs = std::filesystem;

platform::EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

ServiceArgs some_args() {
  ServiceArgs args;
  args.authoring_dir = "/srv/authoring";
  args.player_asset_root = "/srv/assets";
  return args;
}

struct DataFolderCase {
  const char* name;
  std::optional<std::string> data_dir;
  std::map<std::string, std::string> env;
  std::string expected;  // empty: refused
};

class DataFolderTest : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolderTest, SettlesTheDataFolder) {
  auto args = some_args();
  if (GetParam().data_dir) args.data_dir = fs::path(*GetParam().data_dir);
  auto configs = HostConfig::from_service_args(std::move(args), table(GetParam().env));
  if (GetParam().expected.empty()) {
    ASSERT_FALSE(configs);
    EXPECT_EQ(configs.error().kind(), HostConfigError::Kind::NoDataFolder);
    // The process ends with this text, unchanged.
    const ProcessError ended = to_process_error(configs.error());
    EXPECT_EQ(ended.display(),
              "no data folder: none of PROGRAMDATA, LOCALAPPDATA, XDG_DATA_HOME or HOME holds an absolute "
              "path; give one with --data-dir");
    EXPECT_EQ(ended.debug_form(),
              "Custom { kind: Other, error: \"no data folder: none of PROGRAMDATA, LOCALAPPDATA, "
              "XDG_DATA_HOME or HOME holds an absolute path; give one with --data-dir\" }");
    return;
  }
  ASSERT_TRUE(configs) << configs.error().display();
  const auto& host = configs.value().host;
  EXPECT_EQ(host.data_dir, fs::path(GetParam().expected));
  const fs::path folder = fs::path(GetParam().expected);
  EXPECT_EQ(host.registry_path, folder / "registry.doc");
  EXPECT_EQ(host.mappings_path, folder / "mappings.doc");
  EXPECT_EQ(host.trigger_graph_path, folder / "trigger-graph.doc");
  EXPECT_EQ(host.scene_path, folder / "scene.doc");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DataFolderTest,
    ::testing::Values(
        DataFolderCase{"DataDirAsTypedWithNothingAppended", "/data", {{"PROGRAMDATA", "/pd"}}, "/data"},
        DataFolderCase{"DataDirKeepsItsTrailingSlash", "/data/", {}, "/data/"},
        DataFolderCase{"ProgramDataFirst",
                       {},
                       {{"PROGRAMDATA", "/pd"}, {"LOCALAPPDATA", "/la"}},
                       "/pd/HalvexMR/Quillmere"},
        DataFolderCase{"LocalAppDataSecond",
                       {},
                       {{"LOCALAPPDATA", "/la"}, {"HOME", "/home/a"}},
                       "/la/HalvexMR/Quillmere"},
        DataFolderCase{"EmptyProgramDataCountsAsUnset",
                       {},
                       {{"PROGRAMDATA", ""}, {"LOCALAPPDATA", "/la"}},
                       "/la/HalvexMR/Quillmere"},
        DataFolderCase{"RelativeValueIsSkipped",
                       {},
                       {{"PROGRAMDATA", "pd"}, {"XDG_DATA_HOME", "/xdg"}},
                       "/xdg/HalvexMR/Quillmere"},
        DataFolderCase{"XdgDataHomeBeforeHome",
                       {},
                       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/a"}},
                       "/xdg/HalvexMR/Quillmere"},
        DataFolderCase{"HomeLocalShareLast",
                       {},
                       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}},
                       "/home/a/.local/share/HalvexMR/Quillmere"},
        DataFolderCase{"NothingUsableIsRefusedNeverTmp", {}, {{"HOME", "relative"}}, ""},
        DataFolderCase{"EmptyEnvironmentIsRefused", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostConfigTest, CarriesEveryOtherOptionUnchanged) {
  auto args = some_args();
  args.data_dir = "/data";
  args.bind = "::";
  args.port = 0;
  args.asset_bind = "127.0.0.1";
  args.asset_port = 9000;
  args.ifx_path = "/srv/show.ifx";
  args.runtime_url = " http://r/ ";
  args.runtime_master_headset = "quest-1";
  args.content_files_root = {"/c/1", "/c/2", "/c/1"};
  args.compatibility_model_name = "";
  args.compatibility_asset_url_path = "/models/x.glb";
  args.rate_limit_per_minute = 10;
  auto configs = HostConfig::from_service_args(args, table({}));
  ASSERT_TRUE(configs);
  const auto& [host, assets] = configs.value();
  EXPECT_EQ(host.authoring_addr.to_string(), "[::]:0");
  EXPECT_EQ(host.asset_addr.to_string(), "127.0.0.1:9000");
  EXPECT_EQ(host.ifx_path, fs::path("/srv/show.ifx"));
  EXPECT_EQ(host.authoring_dir, fs::path("/srv/authoring"));
  EXPECT_EQ(host.runtime_url, " http://r/ ");
  EXPECT_EQ(host.runtime_master_headset, "quest-1");
  EXPECT_EQ(host.rate_limit_per_minute, 10u);
  EXPECT_EQ(assets.player_asset_root, fs::path("/srv/assets"));
  EXPECT_EQ(assets.content_files_root, (std::vector<fs::path>{"/c/1", "/c/2", "/c/1"}));
  EXPECT_EQ(assets.compatibility_model_name, "");
  EXPECT_EQ(assets.compatibility_asset_url_path, "/models/x.glb");

  // The application state keeps all of it but the asset listener's part.
  const app_state::StateConfig state = host.state_config();
  EXPECT_EQ(state.data_dir, fs::path("/data"));
  EXPECT_EQ(state.registry_path, fs::path("/data/registry.doc"));
  EXPECT_EQ(state.mappings_path, fs::path("/data/mappings.doc"));
  EXPECT_EQ(state.trigger_graph_path, fs::path("/data/trigger-graph.doc"));
  EXPECT_EQ(state.scene_path, fs::path("/data/scene.doc"));
  EXPECT_EQ(state.ifx_path, fs::path("/srv/show.ifx"));
  EXPECT_EQ(state.authoring_dir, fs::path("/srv/authoring"));
  EXPECT_EQ(state.runtime_url, " http://r/ ");
  EXPECT_EQ(state.runtime_master_headset, "quest-1");
  EXPECT_EQ(state.rate_limit_per_minute, 10u);
  EXPECT_EQ(state.authoring_ip, "::");
  EXPECT_EQ(state.authoring_port, 0u);
}

}  // namespace
}  // namespace qm::host
