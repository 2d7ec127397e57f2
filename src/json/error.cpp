#include "json/error.hpp"

namespace qm::json {

std::string Error::display() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::display_with_path() const {
  if (path.empty()) return display();
  return path + ": " + display();
}

}  // namespace qm::json
