#include "registry/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "registry/ifx_text.hpp"
#include "registry/merge.hpp"
#include "registry/parser/native_button.hpp"
#include "text/unicode.hpp"

namespace qm::registry {
namespace {

Expected<std::string, IfxLoadError> read_file(const std::filesystem::path& path) {
  auto io_failure = [] {
    return Unexpected(IfxLoadError(IfxLoadError::Io{std::error_code(errno, std::system_category())}));
  };
  // Opened without waiting and read only when it is a regular file: a named pipe or a device put
  // at the IFX path would otherwise block the refresh, and every registry writer queued behind it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return io_failure();
  std::string bytes;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    auto failure = io_failure();
    ::close(fd);
    return failure;
  }
  // A folder is let through: its first read fails with the system's own "is a directory".
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    ::close(fd);
    return Unexpected(IfxLoadError(IfxLoadError::Io{std::error_code(EINVAL, std::system_category())}));
  }
  if (status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      auto failure = io_failure();
      ::close(fd);
      return failure;
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return bytes;
}

persistence::DocumentError join_failure(const async::JoinError& error) {
  return persistence::DocumentError(persistence::DocumentError::Join{error.message()});
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return text::to_well_formed_utf8(path.native()); }

Expected<ProjectRegistry, IfxLoadError> refresh_registry_from_ifx_blocking(
    const std::filesystem::path& ifx_path, const std::filesystem::path& registry_path) {
  auto bytes = read_file(ifx_path);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  auto decoded = decode_ifx_text(*bytes);
  if (!decoded) return Unexpected(IfxLoadError(decoded.error()));
  auto parsed = parse_ifx_native_buttons(decoded->text);
  if (!parsed) return Unexpected(IfxLoadError(std::move(parsed.error())));

  auto loaded = persistence::load_document_blocking<ProjectRegistry>(registry_path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  std::optional<ProjectRegistry> previous;
  std::uint64_t revision = 0;
  if (*loaded) {
    revision = (*loaded)->revision;
    previous = std::move((*loaded)->data);
  }

  text::Uuid project_uuid = parsed->project_uuid ? *parsed->project_uuid
                            : previous           ? previous->project_uuid
                                                 : text::Uuid::random_v4();
  ProjectRegistry merged =
      merge_registry_buttons(previous, project_uuid, path_text(ifx_path), std::move(parsed->source_sha256),
                             parsed->buttons, text::UtcTime::now());

  auto saved = persistence::save_envelope_blocking(registry_path, kRegistryDocumentKind, revision, merged);
  if (!saved) return Unexpected(IfxLoadError(saved.error()));
  return merged;
}

Expected<RegistryDocument, IfxLoadError> store_registry_document_blocking(
    const std::filesystem::path& registry_path, const ProjectRegistry& registry) {
  // Only the revision matters here, so the stored data is read without being kept.
  auto loaded = persistence::load_document_blocking<ProjectRegistry>(registry_path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  std::uint64_t revision = *loaded ? (*loaded)->revision : 0;
  auto saved = persistence::save_document_blocking(registry_path, kRegistryDocumentKind, revision, registry);
  if (!saved) return Unexpected(IfxLoadError(saved.error()));
  return std::move(*saved);
}

Expected<std::optional<ProjectRegistry>, IfxLoadError> load_registry_document_blocking(
    const std::filesystem::path& path) {
  auto loaded = persistence::load_document_blocking<ProjectRegistry>(path, kRegistryDocumentKind);
  if (!loaded) return Unexpected(IfxLoadError(loaded.error()));
  if (!*loaded) return std::optional<ProjectRegistry>();
  return std::optional<ProjectRegistry>(std::move((*loaded)->data));
}

boost::asio::awaitable<Expected<std::optional<ProjectRegistry>, IfxLoadError>> load_registry_document(
    async::BlockingPool& pool, const std::filesystem::path& path) {
  auto outcome = co_await async::run_blocking(pool, [&] { return load_registry_document_blocking(path); });
  if (!outcome) co_return Unexpected(IfxLoadError(join_failure(outcome.error())));
  co_return std::move(*outcome);
}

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
  auto outcome = co_await async::run_blocking(
      pool, [&] { return store_registry_document_blocking(registry_path, registry); });
  if (!outcome) co_return Unexpected(IfxLoadError(join_failure(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace qm::registry
