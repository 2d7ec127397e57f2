#include "registry/active_registry.hpp"

namespace qm::registry {

namespace {

ActiveRegistry::Current share(std::optional<ProjectRegistry> registry) {
  if (!registry) return nullptr;
  return std::make_shared<const ProjectRegistry>(std::move(*registry));
}

}  // namespace

ActiveRegistry::ActiveRegistry(std::optional<ProjectRegistry> initial)
    : ActiveRegistry(Channel::channel(share(std::move(initial)))) {}

std::optional<ProjectRegistry> ActiveRegistry::snapshot() const {
  const Current installed = current();
  if (!installed) return std::nullopt;
  return *installed;
}

ActiveRegistry::Current ActiveRegistry::replace(const RegistryWriterGuard& /*writing*/,
                                                std::optional<ProjectRegistry> next) {
  // The replaced one is handed back shared: a writer installing a registry seldom wants a copy.
  return sender_.send_replace(share(std::move(next)));
}

}  // namespace qm::registry
