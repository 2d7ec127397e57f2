#pragma once
// The two configuration records derived from the command line: HostConfig for the service
// (the application state keeps what it needs of it, HostConfig::state_config, behind a shared
// read-only handle) and AssetServerConfig for the player-asset listener.
//
//   auto configs = qm::host::HostConfig::from_service_args(std::move(args), env);
//   if (!configs) return to_process_error(configs.error());  // only when no data folder can be settled
//   auto host = std::make_shared<const HostConfig>(std::move(configs.value().host));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state/state_config.hpp"
#include "asset_server/asset_server_config.hpp"
#include "expected/expected.hpp"
#include "host/command_line.hpp"
#include "host/host_config_error.hpp"
#include "platform/environment.hpp"

namespace qm::host {

// An IP address (IPv4 or IPv6 literal in its normal text form) and a port, not yet resolved.
struct ListenAddress {
  std::string ip;
  std::uint16_t port = 0;

  bool is_v6() const;
  // "127.0.0.1:8790" or "[::1]:8790".
  std::string to_string() const;
};

struct HostConfigs;

struct HostConfig {
  std::filesystem::path data_dir;
  std::filesystem::path registry_path;       // data_dir / "registry.doc"
  std::filesystem::path mappings_path;       // data_dir / "mappings.doc"
  std::filesystem::path trigger_graph_path;  // data_dir / "trigger-graph.doc"
  std::filesystem::path scene_path;          // data_dir / "scene.doc"
  std::optional<std::filesystem::path> ifx_path;
  std::optional<std::filesystem::path> authoring_dir;
  std::optional<std::string> runtime_url;             // exactly as typed
  std::optional<std::string> runtime_master_headset;  // exactly as typed
  std::uint64_t rate_limit_per_minute = 600;
  ListenAddress authoring_addr;
  ListenAddress asset_addr;

  // Sets the data folder and the four top-level document paths inside it.
  void set_data_dir(std::filesystem::path folder);

  // What the application state keeps of this record.
  app_state::StateConfig state_config() const;

  // Settles the data folder: --data-dir as typed; else PROGRAMDATA, LOCALAPPDATA, XDG_DATA_HOME,
  // then HOME/.local/share, the first that holds an absolute path, joined with
  // HalvexMR/Quillmere. Fails, asking for --data-dir, when none does: a relative folder would land
  // under whatever the working directory happens to be.
  static Expected<HostConfigs, HostConfigError> from_service_args(ServiceArgs args,
                                                                  const platform::EnvLookup& env);
};

struct HostConfigs {
  HostConfig host;
  asset_server::AssetServerConfig assets;
};

}  // namespace qm::host
