#include "http/workspace_identity.hpp"

#include <utility>

#include "json/writer.hpp"
#include "text/unicode.hpp"
#include "workspace/paths.hpp"

namespace qm::http {

namespace {

constexpr std::string_view kScenePrefix = "/admin/scene";
constexpr std::string_view kTriggerGraphPath = "/api/admin/trigger-graph";

// The header's value when present and usable: every byte tab or 0x20 to 0x7E, the rule the admin
// gate applies to its headers too. Anything else counts as absent.
const std::string* usable_header(const net::Headers& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr) return nullptr;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return nullptr;
  }
  return value;
}

// A string member that is not blank once trimmed; the value is handed on untrimmed.
std::optional<std::string> non_blank_string(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const std::string& text = member->as_string();
  // The same white space the identity parser trims, so a blank id falls back to "workspace".
  if (text::trim_white_space(text).empty()) return std::nullopt;
  return text;
}


Expected<workspace::ProjectIdentity, workspace::ProjectIdentityError> as_expected(
    workspace::ProjectIdentityResult parsed) {
  if (!parsed) return Unexpected(parsed.error());
  return std::move(parsed).value();
}

}  // namespace

bool workspace_identity_applies(std::string_view path) {
  return path.starts_with(kScenePrefix) || path == kTriggerGraphPath;
}

std::optional<std::string_view> query_parameter(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key && eq + 1 < piece.size()) {
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

Expected<workspace::ProjectIdentity, std::string> request_workspace_identity(const net::Headers& headers,
                                                                             std::string_view query) {
  std::string_view id;
  if (const std::string* header = headers.find(kProjectIdHeader); header != nullptr && header->empty()) {
    // Sent but empty: the author's page has no project, whatever the query says.
  } else if (const std::string* usable = usable_header(headers, kProjectIdHeader)) {
    id = *usable;
  } else {
    id = query_parameter(query, "projectId").value_or(std::string_view());
  }

  std::optional<std::string_view> name;
  if (const std::string* usable = usable_header(headers, kProjectNameHeader)) {
    name = *usable;
  } else if (const auto raw = query_parameter(query, "projectName"); raw && text::is_valid_utf8(*raw)) {
    // A name that is not text at all counts as absent, as an unusable header does: the name is
    // published and stored in JSON, which must stay readable.
    name = *raw;
  }

  workspace::ProjectIdentityResult parsed = workspace::parse_project_identity(id, name);
  if (!parsed) return Unexpected(std::string(workspace_identity_message(parsed.error())));
  return std::move(parsed).value();
}

Expected<workspace::ProjectIdentity, workspace::ProjectIdentityError> read_body_workspace_identity(
    const net::Headers& headers, const json::Value& body) {
  if (const std::string* id = usable_header(headers, kProjectIdHeader); id != nullptr && !id->empty()) {
    std::optional<std::string_view> name;
    if (const std::string* header_name = usable_header(headers, kProjectNameHeader)) name = *header_name;
    return as_expected(workspace::parse_project_identity(*id, name));
  }
  if (!body.is_object()) return as_expected(workspace::parse_project_identity("", std::nullopt));

  const json::Value* nested = body.find("workspace");
  const bool has_nested = nested != nullptr && nested->is_object();
  std::optional<std::string> id = non_blank_string(body, "projectId");
  if (!id && has_nested) id = non_blank_string(*nested, "projectId");
  std::optional<std::string> name = non_blank_string(body, "projectName");
  if (!name && has_nested) name = non_blank_string(*nested, "projectName");
  return as_expected(workspace::parse_project_identity_owned(id.value_or(std::string()), std::move(name)));
}

std::string_view workspace_identity_message(workspace::ProjectIdentityError error) {
  switch (error) {
    case workspace::ProjectIdentityError::Missing:
      return workspace::project_identity_missing_message;
    case workspace::ProjectIdentityError::Invalid:
      break;
  }
  return workspace::project_identity_invalid_message;
}

net::Response workspace_identity_required_response(std::string_view message) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("error");
  writer.string(kWorkspaceIdentityRequired);
  writer.key("message");
  writer.string(message);
  writer.end_object();
  return net::Response::json(409, std::move(body));
}

std::filesystem::path workspace_directory_for_identity(const std::filesystem::path& data_dir,
                                                       const workspace::ProjectIdentity& identity) {
  return workspace::workspace_paths(data_dir, identity.project_id).dir;
}

}  // namespace qm::http
