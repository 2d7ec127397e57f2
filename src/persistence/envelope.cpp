// The envelope text itself: reading it, writing it and its checksum. Nothing here touches a file
// or the blocking pool, so the fuzz target links only this.
#include <array>

#include "persistence/document.hpp"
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

}  // namespace

json::Result<EnvelopeFields> parse_envelope(std::string_view bytes,
                                            const std::function<bool(json::Cursor&)>& read_data) {
  json::TextCursor cursor(bytes, json::kDocumentReadOptions);
  EnvelopeFields fields;
  if (!EnvelopeReader(cursor, read_data).read(fields) || !cursor.finish()) return Unexpected(cursor.take_error());
  return fields;
}

std::string write_envelope(const EnvelopeFields& fields, const std::function<void(json::Writer&)>& write_data,
                           json::ExponentSign exponent_sign) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, json::Style::Pretty, exponent_sign);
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

std::string checksum_of_compact(std::string_view compact) { return text::sha256_hex(compact); }

}  // namespace qm::persistence
