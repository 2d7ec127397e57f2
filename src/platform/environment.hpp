#pragma once
// Environment lookup as an injectable function: tests pass a table instead of calling setenv,
// which is unsafe once threads run.
//
//   qm::platform::EnvLookup env = qm::platform::process_environment;
//   if (auto home = env("HOME")) { ... }

#include <functional>
#include <optional>
#include <string>

namespace qm::platform {

// Gives the variable's value, or nothing when it is not set. An empty value is returned as is;
// callers decide whether empty counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

std::optional<std::string> process_environment(const std::string& name);

}  // namespace qm::platform
