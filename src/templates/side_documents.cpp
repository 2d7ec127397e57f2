#include "templates/side_documents.hpp"

namespace qm::templates {
namespace {

bool is_kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_';
}

}  // namespace

std::string sanitize_template_file_stem(std::string_view template_id) {
  std::string stem;
  stem.reserve(template_id.size());
  for (const char c : template_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept(byte)) {
      stem.push_back(c);
    } else if ((byte & 0xC0) != 0x80) {
      // An ASCII byte or the first byte of a multi-byte character; continuation bytes add nothing.
      stem.push_back('_');
    }
  }
  return stem;
}

std::filesystem::path autosave_document_path(const std::filesystem::path& workspace_dir) {
  return workspace_dir / kAutosaveFileName;
}

std::filesystem::path customisations_document_path(const std::filesystem::path& workspace_dir,
                                                   std::string_view template_id) {
  return workspace_dir / kCustomisationsFolderName / (sanitize_template_file_stem(template_id) + ".doc");
}

json::Value workspace_object(const workspace::ProjectIdentity& identity) {
  return json::Object{
      {"projectId", identity.project_id},
      {"projectName", identity.project_name ? json::Value(*identity.project_name) : json::Value()}};
}

}  // namespace qm::templates
