#include "templates/catalogue.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/regular_file.hpp"

namespace qm::templates {

bool has_json_extension(std::string_view file_name) {
  if (file_name == "..") return false;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "json";
}

std::vector<TemplateDefinition> read_template_directory(const std::filesystem::path& folder,
                                                        std::uint64_t max_file_bytes) {
  std::vector<TemplateDefinition> found;
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return found;
  for (const std::filesystem::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) break;
    const std::filesystem::path path = listing->path();
    if (!has_json_extension(path.filename().native())) continue;
    auto bytes = platform::read_regular_file(path, platform::RegularFileLimits{.max_bytes = max_file_bytes});
    if (!bytes) continue;
    if (auto definition = parse_template_file(*bytes)) found.push_back(std::move(*definition));
  }
  return found;
}

std::vector<TemplateDefinition> catalogue_from(std::vector<TemplateDefinition> templates) {
  if (templates.empty()) {
    templates.push_back(make_starter_room_template());
    return templates;
  }
  // std::string compares as unsigned bytes, so this is the UTF-8 byte order.
  std::stable_sort(templates.begin(), templates.end(),
                   [](const TemplateDefinition& a, const TemplateDefinition& b) { return a.name < b.name; });
  return templates;
}

boost::asio::awaitable<std::vector<TemplateDefinition>> load_templates(async::BlockingPool& pool,
                                                                       std::filesystem::path data_dir) {
  const std::filesystem::path folder = data_dir / "templates";
  auto scanned = co_await async::run_blocking(pool, [&] { return read_template_directory(folder); });
  // A scan that could not run lists nothing, like a folder that cannot be listed.
  co_return catalogue_from(scanned ? std::move(*scanned) : std::vector<TemplateDefinition>{});
}

const TemplateDefinition* find_template(const std::vector<TemplateDefinition>& catalogue,
                                        std::string_view id) {
  for (const TemplateDefinition& definition : catalogue) {
    if (definition.id == id) return &definition;
  }
  return nullptr;
}

}  // namespace qm::templates
