#pragma once
// The service's command line: the option table, the parse and the path checks.
//
//   auto parsed = qm::host::parse_command_line({"quillmere-service", "--authoring-dir", "/srv/a",
//                                               "--player-asset-root", "/srv/p"});
//   if (!parsed) print(parsed.error());  // the parser's text, or one of the path messages
//
// Nothing is created, opened for writing or logged while parsing and checking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"

namespace qm::host {

// The options after the path checks: folders and the IFX path are canonical and exist; data_dir
// is absolute and exactly as typed; every other value is as typed.
struct ServiceArgs {
  bool windows_service = false;
  std::string bind = "0.0.0.0";  // an IPv4 or IPv6 literal
  std::uint16_t port = 8790;
  std::string asset_bind = "0.0.0.0";
  std::uint16_t asset_port = 8788;
  std::filesystem::path authoring_dir;
  std::filesystem::path player_asset_root;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> ifx_path;
  std::optional<std::string> runtime_url;
  std::optional<std::string> runtime_master_headset;
  std::vector<std::filesystem::path> content_files_root;
  std::optional<std::string> compatibility_model_name;
  std::optional<std::string> compatibility_asset_url_path;
  std::uint64_t rate_limit_per_minute = 600;
};

// args[0] is the program path; its file name is shown in the usage line.
// The error is the text to show the user: the parser's rendered error or help, or a path message.
Expected<ServiceArgs, std::string> parse_command_line(const std::vector<std::string>& args);

// The path checks, each returning the checked path or the message for the user.
// flag is the long option with its two dashes, e.g. "--authoring-dir".
Expected<std::filesystem::path, std::string> resolve_directory_option(const std::filesystem::path& value,
                                                                      std::string_view flag);
Expected<std::optional<std::filesystem::path>, std::string> resolve_ifx_path_option(
    const std::optional<std::filesystem::path>& value, std::string_view flag);
Expected<std::optional<std::filesystem::path>, std::string> resolve_data_dir_option(
    const std::optional<std::filesystem::path>& value, std::string_view flag);

}  // namespace qm::host
