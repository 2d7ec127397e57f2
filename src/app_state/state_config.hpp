#pragma once
// What the shared state keeps of the service's configuration, for every subsystem that reads a
// path or an option through the state. It is the state's own type, so nothing below the host
// depends on the host's configuration: the host fills it from the command line's record
// (host::HostConfig::state_config) before it builds the state. Never changed once built.
//
//   app_state::StateConfig config;
//   config.set_data_dir("/var/lib/quillmere");   // the four top-level document paths follow

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::app_state {

struct StateConfig {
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
  // The authoring listener's address as configured (an unspecified address stays unspecified).
  std::string authoring_ip;
  std::uint16_t authoring_port = 8790;

  // Sets the data folder and the four top-level document paths inside it.
  void set_data_dir(std::filesystem::path folder);
};

}  // namespace qm::app_state
