#pragma once
// Where the side documents of a workspace live and what they are called: the workspace autosave
// and one customisations document per template.

#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "workspace/identity.hpp"

namespace qm::templates {

inline constexpr std::string_view kAutosaveKind = "quillmere.workspace-autosave.v1";
inline constexpr std::string_view kCustomisationsKind = "quillmere.template-customisations.v1";
inline constexpr std::string_view kAutosaveFileName = "workspace-autosave.doc";
inline constexpr std::string_view kCustomisationsFolderName = "template-customisations";

// Every character (Unicode scalar) other than an ASCII letter, digit, "-", "." or "_" becomes one
// "_", so the stem has as many characters as the id and never holds a path separator. `template_id`
// must be valid UTF-8.
std::string sanitize_template_file_stem(std::string_view template_id);

// <workspace folder>/workspace-autosave.doc
std::filesystem::path autosave_document_path(const std::filesystem::path& workspace_dir);
// <workspace folder>/template-customisations/<stem>.doc
std::filesystem::path customisations_document_path(const std::filesystem::path& workspace_dir,
                                                   std::string_view template_id);

// {"projectId": id, "projectName": name or null}
json::Value workspace_object(const workspace::ProjectIdentity& identity);

}  // namespace qm::templates
