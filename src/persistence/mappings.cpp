#include "persistence/mappings.hpp"

#include <optional>
#include <utility>

namespace qm::persistence {

std::string document_checksum_of_mapping_set(const domain::MappingSet& mappings) {
  return document_checksum(mappings);
}

DocumentResult<StoredMappings> load_mappings_document_blocking(const std::filesystem::path& path) {
  auto loaded = load_document_blocking<domain::MappingSet>(path, kMappingsDocumentKind);
  if (!loaded) return Unexpected(loaded.error());
  if (!*loaded) return StoredMappings{};
  return StoredMappings{std::move((*loaded)->data), (*loaded)->revision};
}

DocumentResult<RevisionedDocument<domain::MappingSet>> save_mappings_document_blocking(
    const std::filesystem::path& path, std::uint64_t current_revision, const domain::MappingSet& mappings,
    const AtomicWriteFault& fault) {
  return save_document_blocking(path, kMappingsDocumentKind, current_revision, mappings, fault);
}

}  // namespace qm::persistence
