#pragma once
// Carrying button identities from one version of the IFX to the next.
//
// Each parsed button, in IFX order, takes over the first unclaimed previous button with the same
// nativeRef (tombstones included, which is how a returning button is revived); else the only
// active unclaimed one with the same structuralKey; else the only active unclaimed one with the
// same ordinal and mode; else it gets a new version 4 UUID. Previous buttons nobody claimed follow,
// in their previous order, as tombstones. Nothing is ever dropped.

#include <optional>
#include <string>
#include <vector>

#include "registry/parser/native_button.hpp"
#include "registry/project_registry.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::registry {

// `now` stamps every time this merge sets. Cannot fail.
ProjectRegistry merge_registry_buttons(const std::optional<ProjectRegistry>& previous,
                                       text::Uuid project_uuid, std::string source_ifx,
                                       std::optional<std::string> source_sha256,
                                       const std::vector<NativeButton>& parsed, text::UtcTime now);

}  // namespace qm::registry
