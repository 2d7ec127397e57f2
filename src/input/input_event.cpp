#include "input/input_event.hpp"

#include "domain/uuid_time_fields.hpp"
#include "json/writer.hpp"
#include "text/sha256.hpp"

namespace qm::input {
namespace {

bool read_byte(json::Cursor& cursor, std::uint8_t& out) {
  std::uint64_t wide = 0;
  if (!cursor.expect_u64(wide)) return false;
  if (wide > 255) return cursor.fail("invalid value: integer `" + std::to_string(wide) + "`, expected u8");
  out = static_cast<std::uint8_t>(wide);
  return true;
}

void write_byte(json::Writer& writer, const std::uint8_t& value) { writer.unsigned_integer(value); }

}  // namespace

const json::Record<InputEvent>& json_description(std::type_identity<InputEvent>) {
  static const json::Record<InputEvent> record{
      "InputEvent",
      {
          json::field("kind", &InputEvent::kind),
          json::field("schemaVersion", &InputEvent::schema_version),
          json::custom_field("projectUuid", &InputEvent::project_uuid, domain::read_uuid, domain::write_uuid),
          json::custom_field("buttonUuid", &InputEvent::button_uuid, domain::read_uuid, domain::write_uuid),
          json::custom_field("value", &InputEvent::value, read_byte, write_byte),
          json::field("sequence", &InputEvent::sequence),
          json::custom_field("sentAtUtc", &InputEvent::sent_at_utc, domain::read_time, domain::write_time),
          json::custom_field("eventId", &InputEvent::event_id, domain::read_uuid, domain::write_uuid),
          json::field("source", &InputEvent::source),
      }};
  return record;
}

std::string input_event_canonical_json(const InputEvent& event) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("kind");
  writer.string(event.kind);
  writer.key("schemaVersion");
  writer.string(event.schema_version);
  writer.key("projectUuid");
  writer.string(event.project_uuid.to_string());
  writer.key("buttonUuid");
  writer.string(event.button_uuid.to_string());
  writer.key("value");
  writer.unsigned_integer(event.value);
  writer.key("sequence");
  writer.unsigned_integer(event.sequence);
  writer.key("sentAtUtc");
  writer.string(text::format_rfc3339(event.sent_at_utc));
  writer.key("eventId");
  writer.string(event.event_id.to_string());
  writer.key("source");
  if (event.source) {
    writer.string(*event.source);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

std::string input_event_fingerprint(const InputEvent& event) {
  return text::sha256_hex(input_event_canonical_json(event));
}

}  // namespace qm::input
