#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::workspace {

// The identity of one project and so of its workspace folder. Two identities name the same
// workspace when their project ids are equal byte for byte; the name never counts.
struct ProjectIdentity {
  std::string project_id;                   // 3 to 128 of A-Z a-z 0-9 . - _, trimmed
  std::optional<std::string> project_name;  // trimmed; none when not given or blank

  bool operator==(const ProjectIdentity&) const = default;
};

// No text of its own: each caller answers in its own words.
enum class ProjectIdentityError { Missing, Invalid };

class ProjectIdentityResult {
 public:
  ProjectIdentityResult(ProjectIdentity identity) : value_(std::move(identity)) {}
  ProjectIdentityResult(ProjectIdentityError error) : value_(error) {}

  bool has_value() const { return std::holds_alternative<ProjectIdentity>(value_); }
  explicit operator bool() const { return has_value(); }
  const ProjectIdentity& value() const& { return std::get<ProjectIdentity>(value_); }
  ProjectIdentity&& value() && { return std::get<ProjectIdentity>(std::move(value_)); }
  ProjectIdentityError error() const { return std::get<ProjectIdentityError>(value_); }

 private:
  std::variant<ProjectIdentity, ProjectIdentityError> value_;
};

// The texts the request readers and reporter registration answer with.
inline constexpr std::string_view project_identity_missing_message =
    "Quillmere project identity is required. Open Quillmere from the Direridav bridge so the "
    "authoring URL includes projectId.";
inline constexpr std::string_view project_identity_invalid_message =
    "Quillmere project identity is invalid. Use 3-128 characters: letters, numbers, dot, dash, or "
    "underscore.";

ProjectIdentityResult parse_project_identity(std::string_view id, std::optional<std::string_view> name);
ProjectIdentityResult parse_project_identity_owned(std::string id, std::optional<std::string> name);

}  // namespace qm::workspace
