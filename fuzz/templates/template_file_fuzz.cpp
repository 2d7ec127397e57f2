// Reads arbitrary bytes as a template file, as the catalogue reads whatever is put in the
// templates folder. A template that reads must list as text that reads back to the same template,
// and must give a scene without failing; whatever reads as a template id must name a file inside
// its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "templates/scene_builder.hpp"
#include "templates/side_documents.hpp"
#include "templates/template_definition.hpp"
#include "text/unicode.hpp"

namespace templates = qm::templates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (qm::text::is_valid_utf8(bytes) && !bytes.empty()) {
    const std::string stem = templates::sanitize_template_file_stem(bytes);
    if (stem.empty() || stem.find('/') != std::string::npos || stem.find('\\') != std::string::npos ||
        stem.find('\0') != std::string::npos)
      std::abort();
  }

  const auto definition = templates::parse_template_file(bytes);
  if (!definition) return 0;

  std::string listed;
  qm::json::Writer writer(listed);
  templates::write_template(writer, *definition);
  const auto again = templates::parse_template_file(listed);
  if (!again || !(*again == *definition)) std::abort();

  (void)templates::build_template_scene(*definition, "fuzz-project");
  return 0;
}
