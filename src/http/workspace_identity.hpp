#pragma once
// Which project a request names. Requests on the scene and trigger-graph paths carry their project
// in the headers x-quillmere-project-id / x-quillmere-project-name, else in the query keys
// projectId / projectName; handlers that take a JSON body may carry it there instead. Requests
// that name none, or an invalid one, are answered 409 {"error":"workspaceIdentityRequired",...}.
//
//   auto identity = read_body_workspace_identity(req.headers, body);
//   if (!identity) co_return
//   workspace_identity_required_response(workspace_identity_message(identity.error()));
//
// The gate that applies this to every request, and the lease a saving handler takes, are in
// workspace_gate.hpp. This file does no I/O (the fuzz build links it on its own).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "json/value.hpp"
#include "net/headers.hpp"
#include "net/response.hpp"
#include "workspace/identity.hpp"

namespace qm::http {

inline constexpr std::string_view kProjectIdHeader = "x-quillmere-project-id";
inline constexpr std::string_view kProjectNameHeader = "x-quillmere-project-name";
inline constexpr std::string_view kWorkspaceIdentityRequired = "workspaceIdentityRequired";
inline constexpr std::string_view kWorkspacePersistenceFailed = "workspace persistence failed: ";

// The paths whose requests must name their project: those beginning "/admin/scene" (raw bytes, any method),
// and
// "/api/admin/trigger-graph" exactly.
bool workspace_identity_applies(std::string_view path);

// The first non-empty value of `key` in the query text ("a=1&b=2", without "?"), raw: no
// percent-decoding, no plus-to-space, no trimming. Keys compare byte for byte.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view key);

// The identity named by the headers, else by the query; fails with the missing or invalid message.
// A present but empty id header counts as missing (the query is not consulted); an id header with an
// unusable byte counts as absent, and so does a query name that is not well-formed UTF-8.
Expected<workspace::ProjectIdentity, std::string> request_workspace_identity(const net::Headers& headers,
                                                                             std::string_view query);

// The identity named by the id header (with the name header), else by the body's "projectId" /
// "projectName", else by those of its "workspace" object.
Expected<workspace::ProjectIdentity, workspace::ProjectIdentityError> read_body_workspace_identity(
    const net::Headers& headers, const json::Value& body);

// The message of a failure kind.
std::string_view workspace_identity_message(workspace::ProjectIdentityError error);

// 409 {"error":"workspaceIdentityRequired","message":<message>}.
net::Response workspace_identity_required_response(std::string_view message);

// <data folder>/workspaces/<projectId>.
std::filesystem::path workspace_directory_for_identity(const std::filesystem::path& data_dir,
                                                       const workspace::ProjectIdentity& identity);

}  // namespace qm::http
