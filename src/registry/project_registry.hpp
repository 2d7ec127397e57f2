#pragma once
// The project registry: the experience's buttons with identities that survive edits of the IFX,
// and its JSON forms (the typed form stored as the data of registry.doc, and the free-form value
// shown by the admin views).
//
//   auto registry = ProjectRegistry::from_json(text);   // json::Result<ProjectRegistry>
//   std::string pretty = registry->to_json_document();
//   json::Value view = ProjectRegistry::to_value(active_snapshot);   // null without a registry

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::registry {

struct RegistryButton {
  text::Uuid uuid;  // stable identity, version 4 when created
  std::string native_ref;
  std::string name;
  std::string display_name;
  std::string mode;  // not checked here; the input path gives "momentary" and "toggle" meaning
  std::uint64_t ordinal = 0;
  std::string structural_key;
  bool tombstoned = false;  // true exactly when tombstoned_at_utc is present
  text::UtcTime first_seen_utc;
  text::UtcTime last_seen_utc;
  std::optional<text::UtcTime> tombstoned_at_utc;

  static json::Result<RegistryButton> from_json(std::string_view text);

  bool operator==(const RegistryButton&) const = default;
};

struct ProjectRegistry {
  text::Uuid project_uuid;
  std::string source_ifx;
  std::optional<std::string> source_sha256;
  // Buttons found by the last refresh first, in IFX order; tombstones after them.
  std::vector<RegistryButton> buttons;

  static json::Result<ProjectRegistry> from_json(std::string_view text);
  // Pretty, as inside registry.doc (two-space indent at the top level).
  std::string to_json_document() const;
  // Compact, the form the document checksum covers.
  std::string to_compact_json() const;
  // The admin views' form: keys sorted; null when there is no registry.
  static json::Value to_value(const std::optional<ProjectRegistry>& registry);

  // Buttons that are not tombstoned.
  std::size_t active_buttons() const;

  bool operator==(const ProjectRegistry&) const = default;
};

const json::Record<RegistryButton>& json_description(std::type_identity<RegistryButton>);
const json::Record<ProjectRegistry>& json_description(std::type_identity<ProjectRegistry>);

}  // namespace qm::registry
