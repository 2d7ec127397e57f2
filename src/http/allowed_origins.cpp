#include "http/allowed_origins.hpp"

#include <algorithm>

namespace qm::http {

AllowedOrigins::AllowedOrigins(std::uint16_t authoring_port) {
  origins_ = {"http://127.0.0.1:8765", "http://localhost:8765", "http://127.0.0.1:8790",
              "http://localhost:8790"};
  for (std::string host : {"http://127.0.0.1:", "http://localhost:"}) {
    std::string origin = host + std::to_string(authoring_port);
    if (!contains(origin)) origins_.push_back(std::move(origin));
  }
}

bool AllowedOrigins::contains(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

}  // namespace qm::http
