#pragma once
// The checks a list of button mappings passes before it is saved as the draft or published. Both
// stop at the first broken rule; the endpoints answer its message with status 400.
//
//   if (auto checked = domain::validate_mappings_for_publish(draft); !checked)
//     return ApiError{400, checked.error().message()};

#include <string>
#include <string_view>
#include <vector>

#include "domain/button_mapping.hpp"
#include "expected/expected.hpp"

namespace qm::domain {

class MappingValidationError {
 public:
  enum class Code { TargetObjectIdRequired, InvalidApiUrl, UnsupportedEasing };

  // Needed by the result type; the factories below are how errors are made.
  MappingValidationError() = default;

  static MappingValidationError target_object_id_required();
  // `path` is "states.off" or "states.on".
  static MappingValidationError invalid_api_url(std::string path);
  // `path` is "transitions.off" or "transitions.on".
  static MappingValidationError unsupported_easing(std::string path);

  Code code() const { return code_; }
  const std::string& path() const { return path_; }
  // "targetObjectId is required", "states.on apiUrl must use http or https",
  // "transitions.off easing is unsupported". No message names the mapping.
  std::string message() const;

  bool operator==(const MappingValidationError&) const = default;

 private:
  MappingValidationError(Code code, std::string path) : code_(code), path_(std::move(path)) {}
  Code code_ = Code::TargetObjectIdRequired;
  std::string path_;
};

// Every apiUrl must be an http or https URL.
Expected<void, MappingValidationError> validate_mappings_for_publish(
    const std::vector<ButtonMapping>& mappings);
// The same, except that a blank apiUrl passes: an author may save a request not yet filled in.
Expected<void, MappingValidationError> validate_mappings_for_draft(
    const std::vector<ButtonMapping>& mappings);

// True for an absolute http or https URL (leading and trailing spaces and controls ignored, the
// scheme in any case), or for a blank text when allow_blank is set.
bool is_http_url(std::string_view text, bool allow_blank);
// "ease", "linear", "ease-in", "ease-out", "ease-in-out", byte for byte.
bool is_supported_easing(std::string_view easing);

}  // namespace qm::domain
