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

Expected<fs::path, HostConfigError> default_data_dir(const platform::EnvLookup& env) {
  std::optional<fs::path> base = absolute_variable(env, "PROGRAMDATA");
  if (!base) base = absolute_variable(env, "LOCALAPPDATA");
  if (!base) base = absolute_variable(env, "XDG_DATA_HOME");
  if (!base) {
    if (auto home = absolute_variable(env, "HOME")) base = *home / ".local" / "share";
  }
  if (!base) {
    return Unexpected(HostConfigError(HostConfigError::Kind::NoDataFolder));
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
  // One place names the top-level documents: the state's configuration.
  app_state::StateConfig paths;
  paths.set_data_dir(std::move(folder));
  registry_path = std::move(paths.registry_path);
  mappings_path = std::move(paths.mappings_path);
  trigger_graph_path = std::move(paths.trigger_graph_path);
  scene_path = std::move(paths.scene_path);
  data_dir = std::move(paths.data_dir);
}

app_state::StateConfig HostConfig::state_config() const {
  app_state::StateConfig config;
  config.data_dir = data_dir;
  config.registry_path = registry_path;
  config.mappings_path = mappings_path;
  config.trigger_graph_path = trigger_graph_path;
  config.scene_path = scene_path;
  config.ifx_path = ifx_path;
  config.authoring_dir = authoring_dir;
  config.runtime_url = runtime_url;
  config.runtime_master_headset = runtime_master_headset;
  config.rate_limit_per_minute = rate_limit_per_minute;
  config.authoring_ip = authoring_addr.ip;
  config.authoring_port = authoring_addr.port;
  return config;
}

Expected<HostConfigs, HostConfigError> HostConfig::from_service_args(ServiceArgs args,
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
