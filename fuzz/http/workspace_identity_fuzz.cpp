// The project identity a request names, read from attacker-controlled headers, query and body.
// Input: id header, name header, query and JSON body, separated by NUL bytes (missing parts are
// absent headers or an empty query/body).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/workspace_identity.hpp"
#include "json/reader.hpp"
#include "nul_fields.hpp"
#include "text/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      qm::fuzz::nul_fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);

  qm::net::Headers headers;
  if (parts.size() > 1) headers.add(std::string(qm::http::kProjectIdHeader), std::string(parts[0]));
  if (parts.size() > 2) headers.add(std::string(qm::http::kProjectNameHeader), std::string(parts[1]));
  const std::string_view query = parts.size() > 2 ? parts[2] : parts[0];

  (void)qm::http::query_parameter(query, "projectId");
  const auto identity = qm::http::request_workspace_identity(headers, query);
  if (identity) {
    // Whatever is accepted stays a single path component of the workspaces folder.
    const auto folder = qm::http::workspace_directory_for_identity("/data", *identity);
    if (folder.parent_path() != "/data/workspaces") __builtin_trap();
    // The name is published and stored in JSON documents: it must be text.
    const auto& name = identity->project_name;
    if (name && qm::text::to_well_formed_utf8(*name) != *name) __builtin_trap();
  }
  if (parts.size() > 3) {
    if (auto body = qm::json::parse(parts[3])) (void)qm::http::read_body_workspace_identity(headers, *body);
  }
  return 0;
}
