#include "domain/uuid_time_fields.hpp"

#include <string>

namespace qm::domain {

bool read_uuid(json::Cursor& cursor, text::Uuid& out) {
  std::string value;
  if (!cursor.expect_string(value, "a formatted UUID string")) return false;
  auto uuid = text::Uuid::parse(value);
  if (!uuid) return cursor.fail("UUID parsing failed: " + uuid.error());
  out = *uuid;
  return true;
}

void write_uuid(json::Writer& writer, const text::Uuid& uuid) { writer.string(uuid.to_string()); }

bool read_time(json::Cursor& cursor, text::UtcTime& out) {
  std::string value;
  if (!cursor.expect_string(value, "an RFC 3339 formatted date and time string")) return false;
  auto time = text::parse_rfc3339(value);
  if (!time) return cursor.fail(time.error());
  out = *time;
  return true;
}

void write_time(json::Writer& writer, const text::UtcTime& time) {
  writer.string(text::format_rfc3339(time));
}

}  // namespace qm::domain
