#include "host/host_config_error.hpp"

namespace qm::host {

std::string HostConfigError::display() const {
  switch (kind_) {
    case Kind::NoDataFolder:
      return "no data folder: none of PROGRAMDATA, LOCALAPPDATA, XDG_DATA_HOME or HOME holds an absolute "
             "path; give one with --data-dir";
  }
  return "invalid configuration";
}

ProcessError to_process_error(const HostConfigError& error) { return ProcessError::other(error.display()); }

}  // namespace qm::host
