#pragma once
// The failure of loading the registry from the IFX (a refresh) or of saving a registry document.
// Its display text is what the reconcile answer, the mode answer and the watcher's diagnostics show.

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "persistence/document_error.hpp"
#include "registry/ifx_error.hpp"

namespace qm::registry {

class IfxLoadError {
 public:
  struct Io {
    std::error_code error;  // reading the IFX file
  };

  IfxLoadError(Io io) : value_(std::move(io)) {}
  IfxLoadError(IfxDecodeError decode) : value_(decode) {}
  IfxLoadError(IfxParseError parse) : value_(std::move(parse)) {}
  IfxLoadError(persistence::DocumentError document) : value_(std::move(document)) {}

  const Io* io() const { return std::get_if<Io>(&value_); }
  const IfxDecodeError* decode() const { return std::get_if<IfxDecodeError>(&value_); }
  const IfxParseError* parse() const { return std::get_if<IfxParseError>(&value_); }
  const persistence::DocumentError* document() const {
    return std::get_if<persistence::DocumentError>(&value_);
  }

  // "IFX read failed: …"; the decode, parse and document errors' own texts unchanged.
  std::string message() const;
  // Io(…), Decode(Unsupported), Parse(MissingName), Parse(Xml(…)), Document(…).
  std::string debug() const;
  // The cause's text: the system error, the XML reader's error, or the document error's cause.
  std::optional<std::string> source() const;

 private:
  std::variant<Io, IfxDecodeError, IfxParseError, persistence::DocumentError> value_;
};

}  // namespace qm::registry
