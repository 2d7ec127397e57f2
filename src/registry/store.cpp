/*
 * Keeps the registry document on disk in step with the IFX. Each blocking function does file and
 * persistence work directly and turns every failure into an IfxLoadError; each coroutine runs its
 * blocking twin on a BlockingPool and maps a failed join to a Document Join error. Refresh runs
 * read, decode, parse, load of the previous document, choice of project UUID, merge and save,
 * stopping at the first failure.
 */
#include "registry/store.hpp"

#include "platform/regular_file.hpp"
#include "registry/ifx_text.hpp"
#include "registry/merge.hpp"
#include "registry/parser/native_button.hpp"
#include "text/unicode.hpp"

namespace qm::registry {
namespace {

// Only the join error's message is kept.
persistence::DocumentError join_failure(const async::JoinError& error) {
  return persistence::DocumentError(persistence::DocumentError::Join{error.message()});
}

}  // namespace

// Used to store source_ifx as text.
std::string path_text(const std::filesystem::path& path) { return text::to_well_formed_utf8(path.native()); }

Expected<ProjectRegistry, IfxLoadError> refresh_registry_from_ifx_blocking(
    const std::filesystem::path& ifx_path, const std::filesystem::path& registry_path) {
  auto bytes = platform::read_regular_file(ifx_path);
  if (!bytes) return Unexpected(IfxLoadError(IfxLoadError::Io{bytes.error()}));
  auto decoded = decode_ifx_text(*bytes);
  if (!decoded) return Unexpected(IfxLoadError(decoded.error()));
  auto parsed = parse_ifx_native_buttons(decoded->text);
  if (!parsed) return Unexpected(IfxLoadError(std::move(parsed.error())));

  // An empty result means no stored document: previous stays empty and revision stays 0.
  auto loaded = persistence::load_document_blocking<ProjectRegistry>(registry_path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  std::optional<ProjectRegistry> previous;
  std::uint64_t revision = 0;
  if (*loaded) {
    revision = (*loaded)->revision;
    previous = std::move((*loaded)->data);
  }

  // Precedence: the IFX's own UUID, then the stored one, then a random one, so an IFX without a
  // project UUID keeps the identity chosen on the first refresh.
  text::Uuid project_uuid = parsed->project_uuid ? *parsed->project_uuid
                            : previous           ? previous->project_uuid
                                                 : text::Uuid::random_v4();
  // now is read once, so every time stamped by this merge is equal.
  ProjectRegistry merged =
      merge_registry_buttons(previous, project_uuid, path_text(ifx_path), std::move(parsed->source_sha256),
                             parsed->buttons, text::UtcTime::now());

  // The revision read above is passed so the saved document becomes the next one after it.
  auto saved = persistence::save_envelope_blocking(registry_path, kRegistryDocumentKind, revision, merged);
  if (!saved) return Unexpected(IfxLoadError(saved.error()));
  return merged;
}

Expected<RegistryDocument, IfxLoadError> store_registry_document_blocking(
    const std::filesystem::path& registry_path, const ProjectRegistry& registry) {
  // Only the revision matters here, so the stored data is read without being kept.
  auto loaded = persistence::load_document_blocking<ProjectRegistry>(registry_path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  // A missing document counts as revision 0.
  std::uint64_t revision = *loaded ? (*loaded)->revision : 0;
  auto saved = persistence::save_document_blocking(registry_path, kRegistryDocumentKind, revision, registry);
  if (!saved) return Unexpected(IfxLoadError(saved.error()));
  return std::move(*saved);
}

Expected<std::optional<ProjectRegistry>, IfxLoadError> load_registry_document_blocking(
    const std::filesystem::path& path) {
  auto loaded = persistence::load_document_blocking<ProjectRegistry>(path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  // A missing file is an empty optional, not an error.
  if (!*loaded) return std::optional<ProjectRegistry>();
  return std::optional<ProjectRegistry>(std::move((*loaded)->data));
}

boost::asio::awaitable<Expected<std::optional<ProjectRegistry>, IfxLoadError>> load_registry_document(
    async::BlockingPool& pool, const std::filesystem::path& path) {
  // The lambda captures path by reference, relying on the caller keeping it alive until the
  // awaited call completes.
  auto outcome = co_await async::run_blocking(pool, [&] { return load_registry_document_blocking(path); });
  // Errors from the blocking step pass through unchanged; only a failed join is wrapped here.
  if (!outcome) co_return Unexpected(IfxLoadError(join_failure(outcome.error())));
  co_return std::move(*outcome);
}

// The guard is not read; taking it makes callers hold the writer lock for the call.
boost::asio::awaitable<Expected<ProjectRegistry, IfxLoadError>> refresh_registry_from_ifx(
    const RegistryWriterGuard& /*writing*/, async::BlockingPool& pool, const std::filesystem::path& ifx_path,
    const std::filesystem::path& registry_path) {
  auto outcome = co_await async::run_blocking(
      pool, [&] { return refresh_registry_from_ifx_blocking(ifx_path, registry_path); });
  if (!outcome) co_return Unexpected(IfxLoadError(join_failure(outcome.error())));
  co_return std::move(*outcome);
}

boost::asio::awaitable<Expected<RegistryDocument, IfxLoadError>> store_registry_document(
    const RegistryWriterGuard& /*writing*/, async::BlockingPool& pool,
    const std::filesystem::path& registry_path, const ProjectRegistry& registry) {
  // Same wrapping as refresh: failures of the blocking step pass through, a failed join becomes a
  // Join error.
  auto outcome = co_await async::run_blocking(
      pool, [&] { return store_registry_document_blocking(registry_path, registry); });
  if (!outcome) co_return Unexpected(IfxLoadError(join_failure(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace qm::registry
