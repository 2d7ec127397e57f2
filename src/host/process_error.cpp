#include "host/process_error.hpp"

#include "platform/os_error.hpp"
#include "text/quoted.hpp"

namespace qm::host {

ProcessError ProcessError::os(int code) {
  const platform::OsError error{code};
  ProcessError result;
  result.debug_form_ = error.debug_form();
  result.display_ = error.display();
  result.os_code_ = code;
  return result;
}

ProcessError ProcessError::os(const std::error_code& error) { return os(error.value()); }

ProcessError ProcessError::other(std::string text) {
  ProcessError result;
  result.debug_form_ = "Custom { kind: Other, error: " + text::quoted_text(text) + " }";
  result.display_ = std::move(text);
  return result;
}

ProcessError ProcessError::text(std::string text) {
  ProcessError result;
  result.debug_form_ = text::quoted_text(text);
  result.display_ = std::move(text);
  return result;
}

ProcessError ProcessError::wrapped(std::string debug_form, std::string display, std::optional<int> os_code) {
  ProcessError result;
  result.debug_form_ = std::move(debug_form);
  result.display_ = std::move(display);
  result.os_code_ = os_code;
  return result;
}

ProcessError ProcessError::reported() const {
  ProcessError result = *this;
  result.reported_ = true;
  return result;
}

}  // namespace qm::host
