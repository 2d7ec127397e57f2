#pragma once
// What a live scene edit sends to the headset runtime besides its own move and rotate bodies: the
// body of the "scale" action, and the failures of sending any of these actions.
//
//   json::Value body = build_scale_action_body("lamp", *pairing.master_headset, 1.5);
//   // {"action":"scale","duration":0,"masterHeadset":"hs-1","objectName":"lamp","x":1.5,"y":1.5,"z":1.5}
//   request.body = write_scale_action_body("lamp", *pairing.master_headset, 3e20);  // "x":3e+20,...
//   return ApiError{502, RuntimeTransformError::refused(404, body).display()};
//
// The outline's "transform" member is written by domain::write_transform_field.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qm::dispatch {

// Keys sorted; x, y and z all the factor (null when it is not finite).
json::Value build_scale_action_body(std::string_view object_name, std::string_view master_headset,
                                    double scale);
// That body as the runtime receives it: compact, every exponent with its sign.
std::string write_scale_action_body(std::string_view object_name, std::string_view master_headset,
                                    double scale);

// A failure of a runtime transform action; the edit answers 502 with display().
struct RuntimeTransformError {
  enum class Kind { MasterHeadsetMissing, CredentialsMissing, RequestFailed, RequestRefused };
  Kind kind = Kind::RequestFailed;
  std::string error;  // the HTTP client's text (RequestFailed)
  unsigned status = 0;
  std::string body;  // the answer's body as quoted (RequestRefused)

  static RuntimeTransformError master_headset_missing() { return {Kind::MasterHeadsetMissing, {}, 0, {}}; }
  static RuntimeTransformError credentials_missing() { return {Kind::CredentialsMissing, {}, 0, {}}; }
  static RuntimeTransformError failed(std::string error) {
    return {Kind::RequestFailed, std::move(error), 0, {}};
  }
  static RuntimeTransformError refused(unsigned status, std::string body) {
    return {Kind::RequestRefused, {}, status, std::move(body)};
  }

  std::string display() const;
};

}  // namespace qm::dispatch
