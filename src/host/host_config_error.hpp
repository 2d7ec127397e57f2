#pragma once
// Why no configuration could be derived from the command line, with the text the process ends
// with.
//
//   auto configs = HostConfig::from_service_args(std::move(args), env);
//   if (!configs) return to_process_error(configs.error());

#include <string>

#include "host/process_error.hpp"

namespace qm::host {

class HostConfigError {
 public:
  enum class Kind {
    NoDataFolder,  // no --data-dir and no environment variable holds an absolute folder
  };

  explicit HostConfigError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
};

// The one mapping to the process's end: a command-line refusal of kind "other" with the text.
ProcessError to_process_error(const HostConfigError& error);

}  // namespace qm::host
