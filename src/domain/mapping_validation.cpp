#include "domain/mapping_validation.hpp"

#include <array>
#include <utility>

#include "text/http_url.hpp"
#include "text/unicode.hpp"

namespace qm::domain {
namespace {

Expected<void, MappingValidationError> validate(const std::vector<ButtonMapping>& mappings,
                                                bool allow_blank_url) {
  for (const ButtonMapping& mapping : mappings) {
    if (text::is_blank(mapping.target_object_id)) {
      return Unexpected(MappingValidationError::target_object_id_required());
    }
    if (!is_http_url(mapping.states.off.api_url, allow_blank_url)) {
      return Unexpected(MappingValidationError::invalid_api_url("states.off"));
    }
    if (!is_http_url(mapping.states.on.api_url, allow_blank_url)) {
      return Unexpected(MappingValidationError::invalid_api_url("states.on"));
    }
    if (!is_supported_easing(mapping.transitions.off.easing)) {
      return Unexpected(MappingValidationError::unsupported_easing("transitions.off"));
    }
    if (!is_supported_easing(mapping.transitions.on.easing)) {
      return Unexpected(MappingValidationError::unsupported_easing("transitions.on"));
    }
  }
  return {};
}

}  // namespace

MappingValidationError MappingValidationError::target_object_id_required() {
  return MappingValidationError(Code::TargetObjectIdRequired, "");
}

MappingValidationError MappingValidationError::invalid_api_url(std::string path) {
  return MappingValidationError(Code::InvalidApiUrl, std::move(path));
}

MappingValidationError MappingValidationError::unsupported_easing(std::string path) {
  return MappingValidationError(Code::UnsupportedEasing, std::move(path));
}

std::string MappingValidationError::message() const {
  switch (code_) {
    case Code::TargetObjectIdRequired:
      return "targetObjectId is required";
    case Code::InvalidApiUrl:
      return path_ + " apiUrl must use http or https";
    case Code::UnsupportedEasing:
      return path_ + " easing is unsupported";
  }
  return {};
}

Expected<void, MappingValidationError> validate_mappings_for_publish(
    const std::vector<ButtonMapping>& mappings) {
  return validate(mappings, false);
}

Expected<void, MappingValidationError> validate_mappings_for_draft(
    const std::vector<ButtonMapping>& mappings) {
  return validate(mappings, true);
}

bool is_http_url(std::string_view text, bool allow_blank) {
  if (allow_blank && text::is_blank(text)) return true;
  // The parser refuses every scheme but http and https, so success is the whole answer.
  return text::parse_http_url(text).has_value();
}

bool is_supported_easing(std::string_view easing) {
  static constexpr std::array<std::string_view, 5> kNames{"ease", "linear", "ease-in", "ease-out",
                                                          "ease-in-out"};
  for (std::string_view name : kNames) {
    if (easing == name) return true;
  }
  return false;
}

}  // namespace qm::domain
