/*
 * Renders an IfxLoadError by testing each alternative of its variant in turn. The final branch
 * takes the document error, the only alternative left after the first three checks.
 */
#include "registry/ifx_load_error.hpp"

namespace qm::registry {

std::string IfxLoadError::message() const {
  if (const Io* failed = io()) return "IFX read failed: " + persistence::io_error_display(failed->error);
  if (const IfxDecodeError* failed = decode()) return std::string(registry::message(*failed));
  if (const IfxParseError* failed = parse()) return failed->message();
  return document()->display();
}

std::string IfxLoadError::debug() const {
  if (const Io* failed = io()) return "Io(" + persistence::io_error_debug_form(failed->error) + ")";
  if (const IfxDecodeError* failed = decode()) return "Decode(" + std::string(registry::debug(*failed)) + ")";
  if (const IfxParseError* failed = parse()) return "Parse(" + failed->debug() + ")";
  return "Document(" + document()->debug_form() + ")";
}

std::optional<std::string> IfxLoadError::source() const {
  if (const Io* failed = io()) return persistence::io_error_display(failed->error);
  // A decode error wraps no lower-level error, so it has no cause to quote.
  if (decode()) return std::nullopt;
  if (const IfxParseError* failed = parse()) {
    // Only an Xml parse error carries a reader error; MissingName and UnclosedExternalAsset give
    // none.
    if (const xml::XmlError* cause = failed->cause()) return cause->to_string();
    return std::nullopt;
  }
  return document()->source();
}

}  // namespace qm::registry
