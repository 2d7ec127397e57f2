#pragma once
// mappings.doc: a revisioned document of kind "quillmere.mappings.v1" whose data is the
// MappingSet. The top-level file is read once at start-up; a workspace's file is rewritten whole,
// both lists, by every draft save and publish. Blocking: run these on the blocking pool.
//
//   auto loaded = persistence::load_mappings_document_blocking(paths.mappings);  // empty at revision 0 when
//   no file auto saved = persistence::save_mappings_document_blocking(paths.mappings, slot.revision, next);
//   if (saved) slot.revision = saved->revision;

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "domain/button_mapping.hpp"
#include "persistence/atomic_write.hpp"
#include "persistence/document.hpp"
#include "persistence/document_error.hpp"

namespace qm::persistence {

inline constexpr std::string_view kMappingsDocumentKind = "quillmere.mappings.v1";

struct StoredMappings {
  domain::MappingSet mappings;
  std::uint64_t revision = 0;  // 0: no document yet
};

// SHA-256 of the set's compact form (keys in declared order, none as null, header names and
// free-form objects sorted), as 64 lowercase hexadecimal digits. The same values always give the
// same digest, which is what lets a reloaded document pass its check.
std::string document_checksum_of_mapping_set(const domain::MappingSet& mappings);

// A missing file is the empty set at revision 0 and creates nothing. Every other failure (Io,
// Json, Kind, Checksum) is returned as it is; nothing is repaired or skipped.
DocumentResult<StoredMappings> load_mappings_document_blocking(const std::filesystem::path& path);

// Writes revision current_revision + 1 whatever the file on disk holds (the caller's revision is
// trusted); on failure the previous file stays whole. Answers the envelope with a copy of the set.
DocumentResult<RevisionedDocument<domain::MappingSet>> save_mappings_document_blocking(
    const std::filesystem::path& path, std::uint64_t current_revision, const domain::MappingSet& mappings,
    const AtomicWriteFault& fault = {});

}  // namespace qm::persistence
