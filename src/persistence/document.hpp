#pragma once
// The revisioned envelope every document file is kept in, its checksum, and its load and save.
//
//   auto loaded = persistence::load_document_blocking<json::Value>(path, "quillmere.scene.v1");
//   if (!loaded) return Unexpected(loaded.error());          // a DocumentError
//   if (!*loaded) { /* no file: the caller's default */ }
//   auto saved = persistence::save_document_blocking(path, "quillmere.scene.v1", revision, scene);
//   if (saved) revision = saved->revision;       // keep the content the caller passed
//
// A content type T takes part through its json::Codec (a described record, or json::Value for
// free-form content); the compact form of its writer is what the checksum covers. The *_blocking functions do file work and
// belong on the blocking pool; their asynchronous forms are in persistence/document_io.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "persistence/atomic_write.hpp"
#include "persistence/document_error.hpp"
#include "text/rfc3339.hpp"

namespace qm::persistence {

template <class T>
struct RevisionedDocument {
  std::string kind;
  std::uint64_t revision = 0;  // 1 after the first save
  text::UtcTime updated_at_utc;
  std::string sha256;  // of the compact form of data, 64 lowercase hex digits
  T data;
};

// The envelope without its content, as the reader found it; kind and checksum not yet compared.
struct EnvelopeFields {
  std::string kind;
  std::uint64_t revision = 0;
  text::UtcTime updated_at_utc;
  std::string sha256;
};

// Reads the envelope (object form, or the array of the five values in order) with the document
// depth limit; `read_data` reads the `data` member. Every failure is the reader's positioned error.
json::Result<EnvelopeFields> parse_envelope(std::string_view bytes,
                                            const std::function<bool(json::Cursor&)>& read_data);

// The whole file, none when it or a folder on its path does not exist, else the I/O error.
DocumentResult<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path);

// The pretty file text of an envelope whose content `write_data` writes, with doubles' exponents
// spelled as `exponent_sign` says (content with its own stored number form passes it here).
std::string write_envelope(const EnvelopeFields& fields, const std::function<void(json::Writer&)>& write_data,
                           json::ExponentSign exponent_sign = json::ExponentSign::WhenNegative);

// Creates missing parent folders, then replaces the file atomically.
DocumentResult<std::monostate> write_document_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteFault& fault = {});

// SHA-256 of the compact form, as 64 lowercase hexadecimal digits.
std::string checksum_of_compact(std::string_view compact);

template <class T>
std::string document_checksum(const T& content) {
  std::string compact;
  compact.reserve(128);
  json::Writer writer(compact, json::Style::Compact);
  json::Codec<T>::write(writer, content);
  return checksum_of_compact(compact);
}

inline std::string document_checksum_of_value(const json::Value& content) { return document_checksum(content); }

// Parses an envelope whose data is a T, without comparing kind or checksum (loaders that accept
// more than one kind compare those themselves).
template <class T>
DocumentResult<RevisionedDocument<T>> parse_document(std::string_view bytes) {
  RevisionedDocument<T> document;
  auto fields = parse_envelope(bytes, [&](json::Cursor& cursor) { return json::Codec<T>::read(cursor, document.data); });
  if (!fields) return Unexpected(DocumentError(DocumentError::Json{std::move(fields.error())}));
  document.kind = std::move(fields->kind);
  document.revision = fields->revision;
  document.updated_at_utc = fields->updated_at_utc;
  document.sha256 = std::move(fields->sha256);
  return document;
}

// Kind first, then the checksum recomputed from the content as parsed (never from the file's
// bytes, so layout and key order do not count), compared byte for byte.
template <class T>
std::optional<DocumentError> check_document(const RevisionedDocument<T>& document, std::string_view expected_kind) {
  if (document.kind != expected_kind) {
    return DocumentError(DocumentError::Kind{std::string(expected_kind), document.kind});
  }
  if (document_checksum(document.data) != document.sha256) return DocumentError(DocumentError::Checksum{});
  return std::nullopt;
}

template <class T>
DocumentResult<std::optional<RevisionedDocument<T>>> load_document_blocking(const std::filesystem::path& path,
                                                                          std::string_view expected_kind) {
  auto bytes = read_document_bytes(path);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return std::optional<RevisionedDocument<T>>{};
  auto document = parse_document<T>(**bytes);
  if (!document) return Unexpected(document.error());
  if (auto failed = check_document(*document, expected_kind)) return Unexpected(*failed);
  return std::optional<RevisionedDocument<T>>(std::move(*document));
}

// Writes revision current_revision + 1, derived only from what the caller passes; the file on disk
// is never read. A revision that cannot be raised is refused and the file stays as it is. Answers
// the envelope written, without a copy of the content.
template <class T>
DocumentResult<EnvelopeFields> save_envelope_blocking(const std::filesystem::path& path, std::string_view kind,
                                                      std::uint64_t current_revision, const T& content,
                                                      const AtomicWriteFault& fault = {}) {
  if (current_revision == UINT64_MAX) return Unexpected(DocumentError::revision_exhausted());
  EnvelopeFields fields{std::string(kind), current_revision + 1, text::UtcTime::now(), document_checksum(content)};
  const std::string bytes =
      write_envelope(fields, [&](json::Writer& writer) { json::Codec<T>::write(writer, content); });
  if (auto written = write_document_bytes(path, bytes, fault); !written) return Unexpected(written.error());
  return fields;
}

// The same, answering the new document with a copy of the content.
template <class T>
DocumentResult<RevisionedDocument<T>> save_document_blocking(const std::filesystem::path& path, std::string_view kind,
                                                             std::uint64_t current_revision, const T& content,
                                                             const AtomicWriteFault& fault = {}) {
  auto fields = save_envelope_blocking(path, kind, current_revision, content, fault);
  if (!fields) return Unexpected(fields.error());
  return RevisionedDocument<T>{std::move(fields->kind), fields->revision, fields->updated_at_utc,
                               std::move(fields->sha256), content};
}

}  // namespace qm::persistence
