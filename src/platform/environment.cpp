#include "platform/environment.hpp"

#include <cstdlib>

namespace qm::platform {

std::optional<std::string> process_environment(const std::string& name) {
  // Read once at start-up on the main thread; nothing in the service calls setenv.
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

}  // namespace qm::platform
