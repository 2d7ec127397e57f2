#include "host/command_line.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/os_error.hpp"
#include "text/unicode.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

// Shows each option by its first long name only: the aliases stay accepted but hidden. The usage
// line also names the required options with their value names, so a refusal says what is needed.
class ServiceFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    if (is_positional || option->get_lnames().size() < 2)
      return Formatter::make_option_name(option, is_positional);
    return "--" + option->get_lnames().front();
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = Formatter::make_usage(app, std::move(name));
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    for (const CLI::Option* option :
         app->get_options([](const CLI::Option* o) { return o->get_required(); })) {
      usage += " --" + option->get_lnames().front() + " " + option->get_type_name();
    }
    return usage + "\n";
  }
};

// The parser's own integer conversion takes "010" as octal and "0x10" as hex; only plain decimal
// digits (with an optional "+") are accepted, rewritten to the form that converts unambiguously.
// Validators carry no name: the help shows only each option's value name.
CLI::Validator decimal_at_most(std::uint64_t maximum) {
  return CLI::Validator(
      [maximum](std::string& value) -> std::string {
        std::string_view digits = value;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return "Value " + value + " is not a decimal number";
        }
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        errno = 0;
        const std::string canonical(digits);
        const auto number = std::strtoull(canonical.c_str(), nullptr, 10);
        if (errno == ERANGE || number > maximum) {
          return "Value " + value + " not in range 0 to " + std::to_string(maximum);
        }
        value = canonical;
        return {};
      },
      "");
}

// IPv4 dotted quad or IPv6 literal, no brackets, port or host name; stored in normal form.
const CLI::Validator kIpAddress(
    [](std::string& value) -> std::string {
      unsigned char bytes[16];
      char normal[INET6_ADDRSTRLEN];
      if (::inet_pton(AF_INET, value.c_str(), bytes) == 1) {
        ::inet_ntop(AF_INET, bytes, normal, sizeof normal);
      } else if (::inet_pton(AF_INET6, value.c_str(), bytes) == 1) {
        ::inet_ntop(AF_INET6, bytes, normal, sizeof normal);
      } else {
        return "invalid IP address syntax: " + value;
      }
      value = normal;
      return {};
    },
    "");

const CLI::Validator kNonEmptyPath(
    [](std::string& value) -> std::string {
      if (value.empty()) return "a value is required but none was supplied";
      return {};
    },
    "");

const CLI::Validator kUnicodeText(
    [](std::string& value) -> std::string {
      if (!text::is_valid_utf8(value)) return "invalid UTF-8 was detected in the value";
      return {};
    },
    "");

bool is_absolute(const fs::path& path) { return !path.empty() && path.native().front() == '/'; }

std::string error_text(int code) { return platform::OsError{code}.display(); }

// realpath resolves links and dot segments; the result names the existing target.
Expected<fs::path, int> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Unexpected(errno);
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

std::string show(std::string_view flag, const char* what, const fs::path& path) {
  return std::string(flag) + what + path.native();
}

}  // namespace

Expected<fs::path, std::string> resolve_directory_option(const fs::path& value, std::string_view flag) {
  if (!is_absolute(value)) return Unexpected(show(flag, " must be absolute: ", value));
  struct stat info {};
  if (::stat(value.c_str(), &info) != 0) {
    return Unexpected(show(flag, " not found: ", value) + " (" + error_text(errno) + ")");
  }
  if (!S_ISDIR(info.st_mode)) return Unexpected(show(flag, " must be a directory: ", value));
  auto canonical = canonical_path(value);
  if (!canonical) {
    return Unexpected("failed to canonicalize " + std::string(flag) + " " + value.native() + ": " +
                      error_text(canonical.error()));
  }
  return std::move(canonical).value();
}

Expected<std::optional<fs::path>, std::string> resolve_ifx_path_option(const std::optional<fs::path>& value,
                                                                       std::string_view flag) {
  if (!value) return std::optional<fs::path>{};
  if (!is_absolute(*value)) return Unexpected(show(flag, " must be absolute: ", *value));
  struct stat info {};
  if (::stat(value->c_str(), &info) != 0) {
    return Unexpected(show(flag, " not found: ", *value) + " (" + error_text(errno) + ")");
  }
  if (!S_ISREG(info.st_mode)) return Unexpected(show(flag, " must be a file: ", *value));
  auto canonical = canonical_path(*value);
  if (!canonical) {
    return Unexpected("failed to canonicalize " + std::string(flag) + " " + value->native() + ": " +
                      error_text(canonical.error()));
  }
  return std::optional<fs::path>(std::move(canonical).value());
}

Expected<std::optional<fs::path>, std::string> resolve_data_dir_option(const std::optional<fs::path>& value,
                                                                       std::string_view flag) {
  if (!value) return std::optional<fs::path>{};
  if (!is_absolute(*value)) return Unexpected(show(flag, " must be absolute: ", *value));
  return value;
}

namespace {

// The parser reads "--name=" as no value at all and then takes the next argument as the value, so
// "--runtime-url= --windows-service" would swallow the flag. An option given with an empty value
// after "=" becomes the option and an empty argument, read exactly like "--name \"\"". Arguments that
// are values of the option before them, and everything after "--", are left as they are.
std::vector<std::string> with_empty_values_split(const CLI::App& app, const std::vector<std::string>& args) {
  std::set<std::string, std::less<>> value_options;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_type_size_max() == 0) continue;  // a flag
    for (const std::string& name : option->get_lnames()) value_options.insert("--" + name);
  }
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  bool value_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (value_next) {
      value_next = false;
    } else if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    } else if (value_options.contains(arg)) {
      value_next = true;
    } else if (arg.ends_with('=') &&
               value_options.contains(std::string_view(arg).substr(0, arg.size() - 1))) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

Expected<ServiceArgs, std::string> parse_command_line(const std::vector<std::string>& args) {
  std::string program = "quillmere-service";
  if (!args.empty()) {
    const auto file_name = fs::path(args.front()).filename().native();
    if (!file_name.empty() && text::is_valid_utf8(file_name)) program = file_name;
  }

  CLI::App app("HalvexMR Quillmere Windows service", program);
  auto formatter = std::make_shared<ServiceFormatter>();
  app.formatter(formatter);
  // A refusal: the parser's error line, the usage line and the hint to the help option.
  app.failure_message([formatter](const CLI::App* parsed, const CLI::Error& error) {
    const std::string error_line = std::string(error.what()) + "\n";
    std::string hint = CLI::FailureMessage::simple(parsed, error);
    if (hint.rfind(error_line, 0) == 0) hint.erase(0, error_line.size());
    return error_line + formatter->make_usage(parsed, parsed->get_name()) + hint;
  });
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  ServiceArgs raw;
  std::string authoring_dir;
  std::string player_asset_root;
  std::string data_dir;
  std::string ifx_path;
  std::string runtime_url;
  std::string runtime_master_headset;
  std::vector<std::string> content_files_root;
  std::string compatibility_model_name;
  std::string compatibility_asset_url_path;

  auto* service_flag = app.add_flag("--windows-service", raw.windows_service);
  app.add_option("--bind,--host", raw.bind)->type_name("BIND")->transform(kIpAddress)->default_str("0.0.0.0");
  app.add_option("--port", raw.port)
      ->type_name("PORT")
      ->transform(decimal_at_most(65535))
      ->default_str("8790");
  app.add_option("--asset-bind,--asset-host", raw.asset_bind)
      ->type_name("ASSET_BIND")
      ->transform(kIpAddress)
      ->default_str("0.0.0.0");
  app.add_option("--asset-port", raw.asset_port)
      ->type_name("ASSET_PORT")
      ->transform(decimal_at_most(65535))
      ->default_str("8788");
  app.add_option("--authoring-dir,--authoring-root", authoring_dir)
      ->type_name("AUTHORING_DIR")
      ->check(kNonEmptyPath)
      ->required();
  app.add_option("--player-asset-root,--asset-root", player_asset_root)
      ->type_name("PLAYER_ASSET_ROOT")
      ->check(kNonEmptyPath)
      ->required();
  auto* data_dir_option = app.add_option("--data-dir", data_dir)->type_name("DATA_DIR")->check(kNonEmptyPath);
  auto* ifx_option = app.add_option("--ifx-path", ifx_path)->type_name("IFX_PATH")->check(kNonEmptyPath);
  auto* runtime_url_option =
      app.add_option("--runtime-url", runtime_url)->type_name("RUNTIME_URL")->check(kUnicodeText);
  auto* master_option = app.add_option("--runtime-master-headset", runtime_master_headset)
                            ->type_name("RUNTIME_MASTER_HEADSET")
                            ->check(kUnicodeText);
  app.add_option("--content-files-root,--direridav-files-root", content_files_root)
      ->type_name("CONTENT_FILES_ROOT")
      ->check(kNonEmptyPath)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* model_name_option = app.add_option("--compatibility-model-name", compatibility_model_name)
                                ->type_name("COMPATIBILITY_MODEL_NAME")
                                ->check(kUnicodeText);
  auto* url_path_option = app.add_option("--compatibility-asset-url-path", compatibility_asset_url_path)
                              ->type_name("COMPATIBILITY_ASSET_URL_PATH")
                              ->check(kUnicodeText);
  app.add_option("--rate-limit-per-minute,--rate-limit", raw.rate_limit_per_minute)
      ->type_name("RATE_LIMIT_PER_MINUTE")
      ->transform(decimal_at_most(UINT64_MAX))
      ->default_str("600");

  // The program path is not an option.
  const std::vector<std::string> options = with_empty_values_split(
      app, args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
  std::vector<std::string> reversed(options.rbegin(), options.rend());
  try {
    // The flag takes no value at all (the parser would accept "=true") and is given at most once.
    for (const auto& arg : args) {
      if (arg.rfind("--windows-service=", 0) == 0)
        throw CLI::ArgumentMismatch::FlagOverride("--windows-service");
    }
    app.parse(reversed);
    if (service_flag->count() > 1)
      throw CLI::ArgumentMismatch::AtMost("--windows-service", 1, service_flag->count());
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    app.exit(error, out, err);
    return Unexpected(out.str() + err.str());
  }

  raw.authoring_dir = authoring_dir;
  raw.player_asset_root = player_asset_root;
  if (data_dir_option->count() > 0) raw.data_dir = fs::path(data_dir);
  if (ifx_option->count() > 0) raw.ifx_path = fs::path(ifx_path);
  if (runtime_url_option->count() > 0) raw.runtime_url = runtime_url;
  if (master_option->count() > 0) raw.runtime_master_headset = runtime_master_headset;
  raw.content_files_root.assign(content_files_root.begin(), content_files_root.end());
  if (model_name_option->count() > 0) raw.compatibility_model_name = compatibility_model_name;
  if (url_path_option->count() > 0) raw.compatibility_asset_url_path = compatibility_asset_url_path;

  auto authoring = resolve_directory_option(raw.authoring_dir, "--authoring-dir");
  if (!authoring) return Unexpected(std::move(authoring).error());
  raw.authoring_dir = std::move(authoring).value();
  auto player = resolve_directory_option(raw.player_asset_root, "--player-asset-root");
  if (!player) return Unexpected(std::move(player).error());
  raw.player_asset_root = std::move(player).value();
  auto data = resolve_data_dir_option(raw.data_dir, "--data-dir");
  if (!data) return Unexpected(std::move(data).error());
  raw.data_dir = std::move(data).value();
  auto ifx = resolve_ifx_path_option(raw.ifx_path, "--ifx-path");
  if (!ifx) return Unexpected(std::move(ifx).error());
  raw.ifx_path = std::move(ifx).value();
  for (auto& root : raw.content_files_root) {
    auto checked = resolve_directory_option(root, "--content-files-root");
    if (!checked) return Unexpected(std::move(checked).error());
    root = std::move(checked).value();
  }
  return raw;
}

}  // namespace qm::host
