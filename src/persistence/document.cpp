#include "persistence/document.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "text/sha256.hpp"

namespace qm::persistence {
namespace {

constexpr std::array<std::string_view, 5> kEnvelopeKeys = {"kind", "revision", "updatedAtUtc", "sha256", "data"};
constexpr std::string_view kEnvelopeName = "struct RevisionedDocument";

class EnvelopeReader {
 public:
  EnvelopeReader(json::Cursor& cursor, const std::function<bool(json::Cursor&)>& read_data)
      : cursor_(cursor), read_data_(read_data) {}

  bool read(EnvelopeFields& out) {
    json::Token token{};
    if (!cursor_.peek(token)) return false;
    if (token == json::Token::Object) return read_object(out);
    if (token == json::Token::Array) return read_array(out);
    return cursor_.fail_invalid_type(kEnvelopeName);
  }

 private:
  bool read_member(std::size_t index, EnvelopeFields& out) {
    switch (index) {
      case 0:
        return cursor_.expect_string(out.kind);
      case 1:
        return cursor_.expect_u64(out.revision);
      case 2: {
        std::string text;
        if (!cursor_.expect_string(text)) return false;
        auto time = text::parse_rfc3339(text);
        if (!time) return cursor_.fail(time.error());
        out.updated_at_utc = *time;
        return true;
      }
      case 3:
        return cursor_.expect_string(out.sha256);
      default:
        return read_data_(cursor_);
    }
  }

  bool read_object(EnvelopeFields& out) {
    std::array<bool, 5> seen{};
    if (!cursor_.begin_object()) return false;
    for (;;) {
      bool more = false;
      std::string key;
      if (!cursor_.next_key(more, key)) return false;
      if (!more) break;
      std::size_t index = kEnvelopeKeys.size();
      for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
        if (kEnvelopeKeys[i] == key) index = i;
      }
      if (index == kEnvelopeKeys.size()) {
        // Another key is ignored, but its value must still be well-formed JSON.
        json::Value ignored;
        if (!cursor_.read_value(ignored)) return false;
        continue;
      }
      if (seen[index]) return cursor_.fail("duplicate field `" + key + "`");
      seen[index] = true;
      if (!read_member(index, out)) return false;
    }
    for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
      if (!seen[i]) return cursor_.fail("missing field `" + std::string(kEnvelopeKeys[i]) + "`");
    }
    return true;
  }

  bool read_array(EnvelopeFields& out) {
    if (!cursor_.begin_array()) return false;
    for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
      bool more = false;
      if (!cursor_.next_element(more)) return false;
      if (!more) {
        return cursor_.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kEnvelopeName) +
                            " with 5 elements");
      }
      if (!read_member(i, out)) return false;
    }
    bool more = false;
    if (!cursor_.next_element(more)) return false;
    if (more) return cursor_.fail("trailing characters");
    return true;
  }

  json::Cursor& cursor_;
  const std::function<bool(json::Cursor&)>& read_data_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

json::Result<EnvelopeFields> parse_envelope(std::string_view bytes,
                                            const std::function<bool(json::Cursor&)>& read_data) {
  json::TextCursor cursor(bytes, json::kDocumentReadOptions);
  EnvelopeFields fields;
  if (!EnvelopeReader(cursor, read_data).read(fields) || !cursor.finish()) return cursor.take_error();
  return fields;
}

DocumentResult<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Unexpected(DocumentError(DocumentError::Io{last_error()}));
  }
  std::string bytes;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return Unexpected(DocumentError(DocumentError::Io{error}));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::string write_envelope(const EnvelopeFields& fields, const std::function<void(json::Writer&)>& write_data) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, json::Style::Pretty);
  writer.begin_object();
  writer.key("kind");
  writer.string(fields.kind);
  writer.key("revision");
  writer.unsigned_integer(fields.revision);
  writer.key("updatedAtUtc");
  writer.string(text::format_rfc3339(fields.updated_at_utc));
  writer.key("sha256");
  writer.string(fields.sha256);
  writer.key("data");
  write_data(writer);
  writer.end_object();
  return out;
}

DocumentResult<std::monostate> write_document_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                    const AtomicWriteFault& fault) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Unexpected(DocumentError(DocumentError::Io{error}));
  }
  if (const std::error_code error = run_atomic_document_write(path, bytes, fault)) {
    return Unexpected(DocumentError(DocumentError::Io{error}));
  }
  return std::monostate{};
}

std::string checksum_of_compact(std::string_view compact) { return text::sha256_hex(compact); }

}  // namespace qm::persistence

namespace qm::persistence {

DocumentResult<std::optional<RevisionedDocument<json::Value>>> load_document_unverified_blocking(
    const std::filesystem::path& path, std::string_view expected_kind) {
  using Loaded = std::optional<RevisionedDocument<json::Value>>;
  auto bytes = read_document_bytes(path);
  if (!bytes) return Unexpected(bytes.error());
  if (!*bytes) return Loaded{};
  auto document = parse_document<json::Value>(**bytes);
  if (!document) return Unexpected(document.error());
  if (document->kind != expected_kind) {
    return Unexpected(DocumentError(DocumentError::Kind{std::string(expected_kind), document->kind}));
  }
  return Loaded(std::move(*document));
}

}  // namespace qm::persistence
