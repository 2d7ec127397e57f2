// Reads arbitrary bytes as a stored document file. Whatever reads must write back to a file that
// reads to the same envelope, and a document written with its own checksum must verify: start-up
// and every save rely on the checksum being stable across a write and a read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "persistence/document.hpp"

namespace {

namespace persistence = qm::persistence;
namespace json = qm::json;
using Document = persistence::RevisionedDocument<json::Value>;

std::string write_file_text(const Document& document, std::string sha256) {
  const persistence::EnvelopeFields fields{document.kind, document.revision, document.updated_at_utc,
                                           std::move(sha256)};
  return persistence::write_envelope(
      fields, [&](json::Writer& writer) { json::Codec<json::Value>::write(writer, document.data); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto document = persistence::parse_document<json::Value>(bytes);
  if (!document) {
    // A failure always says what and where.
    if (!document.error().json() || document.error().display().empty()) std::abort();
    return 0;
  }

  const auto again = persistence::parse_document<json::Value>(write_file_text(*document, document->sha256));
  if (!again || again->kind != document->kind || again->revision != document->revision ||
      again->updated_at_utc != document->updated_at_utc || again->sha256 != document->sha256 ||
      again->data != document->data)
    std::abort();

  const auto sealed =
      persistence::parse_document<json::Value>(write_file_text(*document, persistence::document_checksum(document->data)));
  if (!sealed || persistence::check_document(*sealed, document->kind)) std::abort();
  return 0;
}
