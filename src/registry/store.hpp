#pragma once
// Keeping registry documents in step with the IFX. Both operations load and save a registry
// document, so the caller holds the active registry's writer lock across the call and the install
// that follows (see active_registry.hpp).
//
//   auto writing = co_await active.lock_writers();
//   auto refreshed = co_await refresh_registry_from_ifx(writing, pool, ifx_path, registry_path);
//   if (!refreshed) co_return bad_request(refreshed.error().message());

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>

#include "async/blocking_pool.hpp"
#include "expected/expected.hpp"
#include "persistence/document.hpp"
#include "registry/active_registry.hpp"
#include "registry/ifx_load_error.hpp"
#include "registry/project_registry.hpp"

namespace qm::registry {

inline constexpr std::string_view kRegistryDocumentKind = "quillmere.registry.v1";

using RegistryDocument = persistence::RevisionedDocument<ProjectRegistry>;

// Arguments are taken by reference, as `co_await f(...)` keeps them alive across the call (g++ 12
// mishandles class-type prvalues passed by value to coroutines).

// Reads, decodes and parses the IFX, merges its buttons into the registry stored at
// `registry_path` (none when the file is missing) and saves the result as the next revision, also
// when nothing changed. The first failure ends it and nothing is written.
boost::asio::awaitable<Expected<ProjectRegistry, IfxLoadError>> refresh_registry_from_ifx(
    const RegistryWriterGuard& writing, async::BlockingPool& pool, const std::filesystem::path& ifx_path,
    const std::filesystem::path& registry_path);

// Saves `registry` as the next revision of the document at `registry_path` (whose own data is not
// used). Fails only with the Document variant; the file then stays as it was.
boost::asio::awaitable<Expected<RegistryDocument, IfxLoadError>> store_registry_document(
    const RegistryWriterGuard& writing, async::BlockingPool& pool, const std::filesystem::path& registry_path,
    const ProjectRegistry& registry);

// The data of the registry document at `path` (revision, time and digest dropped); none when the
// file is missing. Every document failure is the Document variant. Start-up and the workspace
// switch use it; it writes nothing, so it needs no writer lock.
boost::asio::awaitable<Expected<std::optional<ProjectRegistry>, IfxLoadError>> load_registry_document(
    async::BlockingPool& pool, const std::filesystem::path& path);

// The blocking steps of the operations above, for callers already on the blocking pool.
Expected<ProjectRegistry, IfxLoadError> refresh_registry_from_ifx_blocking(
    const std::filesystem::path& ifx_path, const std::filesystem::path& registry_path);
Expected<RegistryDocument, IfxLoadError> store_registry_document_blocking(
    const std::filesystem::path& registry_path, const ProjectRegistry& registry);
Expected<std::optional<ProjectRegistry>, IfxLoadError> load_registry_document_blocking(
    const std::filesystem::path& path);

// The path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace qm::registry
