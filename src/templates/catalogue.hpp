#pragma once
// The template catalogue: every usable *.json file of <data folder>/templates, read afresh on each
// call (nothing cached, nothing written), sorted by name; the built-in starter room alone when no
// file is usable.
//
//   std::vector<TemplateDefinition> catalogue = co_await load_templates(pool, data_dir);
//   const TemplateDefinition* chosen = find_template(catalogue, template_id);

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "async/blocking_pool.hpp"
#include "templates/template_definition.hpp"

namespace qm::templates {

// Template files above this size are passed over unread: a template is a few kilobytes of layout,
// and a scan must not pull an arbitrary file into memory on every listing.
inline constexpr std::uint64_t kTemplateFileMaxBytes = 4 * 1024 * 1024;

// True when the file name's extension is exactly "json": the part after the last dot, where a name
// without a dot, "..", or a name whose only dot is its first character has none.
bool has_json_extension(std::string_view file_name);

// The usable templates of one folder, in listing order; sub-folders are not entered. A folder that
// cannot be listed gives none; a file that cannot be read (a FIFO, a device, a folder, a file above
// the size cap) or parsed is passed over; a listing error ends the scan with what was read so far.
// Blocking: runs on the blocking pool.
std::vector<TemplateDefinition> read_template_directory(const std::filesystem::path& folder,
                                                        std::uint64_t max_file_bytes = kTemplateFileMaxBytes);

// Sorted by name (UTF-8 bytes, stable); the starter room alone when the folder gives nothing.
std::vector<TemplateDefinition> catalogue_from(std::vector<TemplateDefinition> templates);

// The catalogue of <data_dir>/templates; never empty, never fails.
boost::asio::awaitable<std::vector<TemplateDefinition>> load_templates(async::BlockingPool& pool,
                                                                       std::filesystem::path data_dir);

// The first template, in catalogue order, whose id equals `id` byte for byte; nullptr when none.
const TemplateDefinition* find_template(const std::vector<TemplateDefinition>& catalogue,
                                        std::string_view id);

}  // namespace qm::templates
