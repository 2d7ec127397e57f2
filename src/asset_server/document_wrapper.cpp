#include "asset_server/document_wrapper.hpp"

#include "asset_server/asset_path.hpp"
#include "asset_server/file_reading.hpp"
#include "json/reader.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"

namespace qm::asset_server {

namespace {

constexpr std::string_view kNotRawJsonWarning = "DOC wrapper content is not parseable raw JSON.";

// Length of a trimmable character at the front (or back) of `text`, or 0. Authoring tools leave a
// byte-order mark, zero-width spaces and NUL padding around the JSON.
std::size_t trimmable_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
  if (text.starts_with("\xE2\x80\x8B") || text.starts_with("\xEF\xBB\xBF")) return 3;
  return 0;
}

std::size_t trimmable_suffix(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.back();
  if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
  if (text.ends_with("\xE2\x80\x8B") || text.ends_with("\xEF\xBB\xBF")) return 3;
  return 0;
}

}  // namespace

bool is_document_wrapper_name(std::string_view name) {
  return name == "halvexmr-scene.hxscene.doc" || name == "halvexmr-asset-manifest.hxcfg.doc" ||
         name.ends_with(".hxmeta.doc");
}

std::optional<json::Value> parse_document_wrapper(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view text = bytes;
  while (std::size_t n = trimmable_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = trimmable_suffix(text)) text.remove_suffix(n);
  if (text.empty()) return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Expected<DocumentWrapperReport, std::string> read_document_wrapper(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return Unexpected(bytes.error());
  DocumentWrapperReport report;
  report.name = convert_path_to_string(file.filename());
  report.source_path = convert_path_to_string(file);
  report.bytes = bytes->size();
  report.sha256 = text::sha256_hex(*bytes);
  report.content = parse_document_wrapper(*bytes);
  report.parsed = report.content.has_value();
  return report;
}

void write_document_wrapper_report(json::Writer& out, const DocumentWrapperReport& report) {
  out.begin_object();
  out.key("name");
  out.string(report.name);
  out.key("sourcePath");
  out.string(report.source_path);
  out.key("sourceKind");
  out.string(kDocumentWrapperSourceKind);
  out.key("bytes");
  out.unsigned_integer(report.bytes);
  out.key("sha256");
  out.string(report.sha256);
  out.key("status");
  out.string(report.parsed ? "raw-json-preserved" : "blocked");
  out.key("parsed");
  out.boolean(report.parsed);
  out.key("blockingWarnings");
  out.begin_array();
  if (!report.parsed) out.string(kNotRawJsonWarning);
  out.end_array();
  out.key("content");
  if (report.content)
    out.value(*report.content);
  else
    out.null();
  out.end_object();
}

}  // namespace qm::asset_server
