#include "registry/active_registry.hpp"

namespace qm::registry {

namespace {

ActiveRegistry::Current share(std::optional<ProjectRegistry> registry) {
  if (!registry) return nullptr;
  return std::make_shared<const ProjectRegistry>(std::move(*registry));
}

std::optional<ProjectRegistry> copy_of(const ActiveRegistry::Current& registry) {
  if (!registry) return std::nullopt;
  return *registry;
}

}  // namespace

ActiveRegistry::ActiveRegistry(std::optional<ProjectRegistry> initial)
    : ActiveRegistry(Channel::channel(share(std::move(initial)))) {}

std::optional<ProjectRegistry> ActiveRegistry::snapshot() const { return copy_of(current()); }

std::optional<ProjectRegistry> ActiveRegistry::replace(const RegistryWriterGuard& /*writing*/,
                                                       std::optional<ProjectRegistry> next) {
  return copy_of(sender_.send_replace(share(std::move(next))));
}

}  // namespace qm::registry
