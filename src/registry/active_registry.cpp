#include "registry/active_registry.hpp"

namespace qm::registry {

ActiveRegistry::ActiveRegistry(std::optional<ProjectRegistry> initial)
    : ActiveRegistry(Channel::channel(std::move(initial))) {}

std::optional<ProjectRegistry> ActiveRegistry::replace(const RegistryWriterGuard& /*writing*/,
                                                       std::optional<ProjectRegistry> next) {
  return sender_.send_replace(std::move(next));
}

}  // namespace qm::registry
