#pragma once
// How the mapping records and the trigger graph spell UUIDs and times in JSON, for
// json::custom_field:
//
//   json::custom_field("createdAtUtc", &ButtonMapping::created_at_utc, read_time, write_time)
//
// They are read here rather than through a json::Codec specialisation, so that no other module's
// choice for those shared types can change what these records accept.

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::domain {

// A hyphenated UUID string; anything else fails with the UUID parser's reason.
bool read_uuid(json::Cursor& cursor, text::Uuid& out);
void write_uuid(json::Writer& writer, const text::Uuid& uuid);

// An RFC 3339 date and time string, written back in UTC.
bool read_time(json::Cursor& cursor, text::UtcTime& out);
void write_time(json::Writer& writer, const text::UtcTime& time);

}  // namespace qm::domain
