/*
 * Defines the stored JSON shape of RegistryButton and ProjectRegistry as json::Record tables that
 * map each member to a camelCase key. Reading (from_json), pretty and compact writing and the
 * free-form value all go through these tables, so the key names here are the document format. UUID
 * and time members use the local read and write helpers instead of default field handling.
 */
#include "registry/project_registry.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::registry {
namespace {

// UUIDs and times are read and written here rather than through a json::Codec specialisation,
// so no other module's choice for those types can collide with the registry's stored form.
bool read_uuid(json::Cursor& cursor, text::Uuid& out) {
  // A non-string fails through expect_string; a string that does not parse is reported with its
  // own value. out is left untouched on failure.
  std::string value;
  if (!cursor.expect_string(value, "a UUID string")) return false;
  auto uuid = text::Uuid::parse(value);
  if (!uuid) return cursor.fail_invalid_value(json::Value(value), "a UUID string");
  out = *uuid;
  return true;
}

// Same pattern as read_uuid, using the RFC 3339 parser.
bool read_time(json::Cursor& cursor, text::UtcTime& out) {
  std::string value;
  if (!cursor.expect_string(value, "an RFC 3339 date-time string")) return false;
  auto time = text::parse_rfc3339(value);
  if (!time) return cursor.fail_invalid_value(json::Value(value), "an RFC 3339 date-time string");
  out = *time;
  return true;
}

// Reading back goes through Uuid::parse in read_uuid.
void write_uuid(json::Writer& writer, const text::Uuid& uuid) { writer.string(uuid.to_string()); }

void write_time(json::Writer& writer, const text::UtcTime& time) {
  writer.string(text::format_rfc3339(time));
}

}  // namespace

const json::Record<RegistryButton>& json_description(std::type_identity<RegistryButton>) {
  // Built once on first use and shared; renaming a key here changes the stored form that existing
  // documents were written in.
  static const json::Record<RegistryButton> record{
      "RegistryButton",
      {
          json::custom_field("uuid", &RegistryButton::uuid, read_uuid, write_uuid),
          json::field("nativeRef", &RegistryButton::native_ref),
          json::field("name", &RegistryButton::name),
          json::field("displayName", &RegistryButton::display_name),
          json::field("mode", &RegistryButton::mode),
          json::field("ordinal", &RegistryButton::ordinal),
          json::field("structuralKey", &RegistryButton::structural_key),
          json::field("tombstoned", &RegistryButton::tombstoned),
          json::custom_field("firstSeenUtc", &RegistryButton::first_seen_utc, read_time, write_time),
          json::custom_field("lastSeenUtc", &RegistryButton::last_seen_utc, read_time, write_time),
          json::custom_field("tombstonedAtUtc", &RegistryButton::tombstoned_at_utc, read_time, write_time),
      }};
  return record;
}

const json::Record<ProjectRegistry>& json_description(std::type_identity<ProjectRegistry>) {
  // The buttons field stores the whole vector, tombstones included, in its order.
  static const json::Record<ProjectRegistry> record{
      "ProjectRegistry",
      {
          json::custom_field("projectUuid", &ProjectRegistry::project_uuid, read_uuid, write_uuid),
          json::field("sourceIfx", &ProjectRegistry::source_ifx),
          json::field("sourceSha256", &ProjectRegistry::source_sha256),
          json::field("buttons", &ProjectRegistry::buttons),
      }};
  return record;
}

json::Result<RegistryButton> RegistryButton::from_json(std::string_view text) {
  // Both types read with the same document options.
  return json::from_text<RegistryButton>(text, json::kDocumentReadOptions);
}

json::Result<ProjectRegistry> ProjectRegistry::from_json(std::string_view text) {
  return json::from_text<ProjectRegistry>(text, json::kDocumentReadOptions);
}

// Pretty and compact forms come from the same record, so they differ only in layout.
std::string ProjectRegistry::to_json_document() const { return json::to_pretty(*this); }

std::string ProjectRegistry::to_compact_json() const { return json::to_compact(*this); }

json::Value ProjectRegistry::to_value(const std::optional<ProjectRegistry>& registry) {
  // A missing registry is JSON null rather than an error.
  if (!registry) return json::Value(nullptr);
  return json::to_value(*registry);
}

// Linear scan; tombstones are kept in buttons but not counted.
std::size_t ProjectRegistry::active_buttons() const {
  return static_cast<std::size_t>(
      std::count_if(buttons.begin(), buttons.end(), [](const RegistryButton& b) { return !b.tombstoned; }));
}

}  // namespace qm::registry
