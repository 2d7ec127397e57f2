#include "workspace/identity.hpp"

#include "text/unicode.hpp"

namespace qm::workspace {
namespace {

bool valid_project_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 128) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

ProjectIdentityResult parse_project_identity(std::string_view id, std::optional<std::string_view> name) {
  const std::string_view trimmed = text::trim_white_space(id);
  if (trimmed.empty()) return ProjectIdentityError::Missing;
  if (!valid_project_id(trimmed)) return ProjectIdentityError::Invalid;
  ProjectIdentity identity{std::string(trimmed), std::nullopt};
  if (name) {
    const std::string_view trimmed_name = text::trim_white_space(*name);
    if (!trimmed_name.empty()) identity.project_name = std::string(trimmed_name);
  }
  return identity;
}

ProjectIdentityResult parse_project_identity_owned(std::string id, std::optional<std::string> name) {
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  return parse_project_identity(id, name_view);
}

}  // namespace qm::workspace
