#include "net/request.hpp"

namespace qm::net {

std::string_view Request::param(std::string_view name) const {
  for (const PathParam& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

}  // namespace qm::net
