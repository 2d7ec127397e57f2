#pragma once
// DOC wrappers: files in an experience's Documents folder that must hold raw JSON. Each is
// reported with its digest and, when it parses, its content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::asset_server {

inline constexpr std::string_view kDocumentWrapperSourceKind =
    "Direridav Files/Documents raw-json-doc-wrapper";

struct DocumentWrapperReport {
  std::string name;
  std::string source_path;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool parsed = false;
  std::optional<json::Value> content;  // set when parsed
};

// Whether a file name (case-sensitive) is one of the wrappers: the scene, the asset manifest or
// any "*.hxmeta.doc".
bool is_document_wrapper_name(std::string_view name);

// Parses wrapper bytes: valid UTF-8, trimmed of NUL, tab, CR, LF, space, U+200B and U+FEFF at both
// ends, then one JSON value. None when any of that fails.
std::optional<json::Value> parse_document_wrapper(std::string_view bytes);

// Reads the whole file; fails with the operating system's error text.
Expected<DocumentWrapperReport, std::string> read_document_wrapper(const std::filesystem::path& file);

void write_document_wrapper_report(json::Writer& out, const DocumentWrapperReport& report);

}  // namespace qm::asset_server
