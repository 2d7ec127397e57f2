#include "host/host_config.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_variable(const platform::EnvLookup& env, const std::string& name) {
  auto value = env(name);
  // Empty or relative values would put the documents under the working directory of the moment.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

Expected<fs::path, std::string> default_data_dir(const platform::EnvLookup& env) {
  std::optional<fs::path> base = absolute_variable(env, "PROGRAMDATA");
  if (!base) base = absolute_variable(env, "LOCALAPPDATA");
  if (!base) base = absolute_variable(env, "XDG_DATA_HOME");
  if (!base) {
    if (auto home = absolute_variable(env, "HOME")) base = *home / ".local" / "share";
  }
  if (!base) {
    return Unexpected(std::string(
        "no data folder: none of PROGRAMDATA, LOCALAPPDATA, XDG_DATA_HOME or HOME holds an absolute "
        "path; give one with --data-dir"));
  }
  return *base / "HalvexMR" / "Quillmere";
}

}  // namespace

bool ListenAddress::is_v6() const { return ip.find(':') != std::string::npos; }

std::string ListenAddress::to_string() const {
  if (is_v6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

void HostConfig::set_data_dir(fs::path folder) {
  registry_path = folder / "registry.doc";
  mappings_path = folder / "mappings.doc";
  trigger_graph_path = folder / "trigger-graph.doc";
  scene_path = folder / "scene.doc";
  data_dir = std::move(folder);
}

Expected<HostConfigs, std::string> HostConfig::from_service_args(ServiceArgs args,
                                                                 const platform::EnvLookup& env) {
  fs::path data_dir;
  if (args.data_dir) {
    data_dir = std::move(*args.data_dir);
  } else {
    auto derived = default_data_dir(env);
    if (!derived) return Unexpected(std::move(derived).error());
    data_dir = std::move(derived).value();
  }

  HostConfigs configs;
  HostConfig& host = configs.host;
  host.set_data_dir(std::move(data_dir));
  host.ifx_path = std::move(args.ifx_path);
  host.authoring_dir = std::move(args.authoring_dir);
  host.runtime_url = std::move(args.runtime_url);
  host.runtime_master_headset = std::move(args.runtime_master_headset);
  host.rate_limit_per_minute = args.rate_limit_per_minute;
  host.authoring_addr = ListenAddress{std::move(args.bind), args.port};

  host.asset_addr = ListenAddress{std::move(args.asset_bind), args.asset_port};
  asset_server::AssetServerConfig& assets = configs.assets;
  assets.player_asset_root = std::move(args.player_asset_root);
  assets.content_files_root = std::move(args.content_files_root);
  assets.compatibility_model_name = std::move(args.compatibility_model_name);
  assets.compatibility_asset_url_path = std::move(args.compatibility_asset_url_path);
  return configs;
}

}  // namespace qm::host
