#include "dispatch/runtime_transform.hpp"

#include <cmath>

#include "dispatch/json_numbers.hpp"

namespace qm::dispatch {

json::Value build_scale_action_body(std::string_view object_name, std::string_view master_headset,
                                    double scale) {
  const json::Value factor = std::isfinite(scale) ? json::Value(scale) : json::Value();
  return json::Object{
      {"action", "scale"},
      {"duration", 0},
      {"masterHeadset", master_headset},
      {"objectName", object_name},
      {"x", factor},
      {"y", factor},
      {"z", factor},
  };
}

std::string write_scale_action_body(std::string_view object_name, std::string_view master_headset,
                                    double scale) {
  return write_runtime_json(build_scale_action_body(object_name, master_headset, scale));
}

std::string RuntimeTransformError::display() const {
  switch (kind) {
    case Kind::MasterHeadsetMissing:
      return "master headset is required when runtime dispatch is enabled";
    case Kind::CredentialsMissing:
      return "controller id and trust token are required when runtime dispatch is enabled";
    case Kind::RequestFailed:
      return "runtime transform request failed: " + error;
    case Kind::RequestRefused:
      return "runtime transform request returned " + std::to_string(status) + ": " + body;
  }
  return {};
}

}  // namespace qm::dispatch
