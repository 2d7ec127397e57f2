#pragma once
// Errors of reading an experience file: its bytes (IfxDecodeError) and its text (IfxParseError).
// Their messages are shown to authors and in the diagnostics log exactly as written here.

#include <optional>
#include <string>
#include <string_view>

#include "xml/pull_reader.hpp"

namespace qm::registry {

enum class IfxDecodeError { Unsupported, OddUtf16Length, InvalidUtf16 };

std::string_view message(IfxDecodeError error);
// The variant name: "Unsupported", "OddUtf16Length", "InvalidUtf16".
std::string_view debug(IfxDecodeError error);

class IfxParseError {
 public:
  enum class Kind { Xml, MissingName, UnclosedExternalAsset };

  static IfxParseError xml(xml::XmlError cause) { return IfxParseError(Kind::Xml, std::move(cause)); }
  static IfxParseError missing_name() { return IfxParseError(Kind::MissingName, std::nullopt); }
  static IfxParseError unclosed_external_asset() {
    return IfxParseError(Kind::UnclosedExternalAsset, std::nullopt);
  }

  Kind kind() const { return kind_; }
  // The reader's error for Xml; none for the other kinds.
  const xml::XmlError* cause() const { return cause_ ? &*cause_ : nullptr; }

  // "IFX XML is malformed: ...", "QuillmereButton is missing Name",
  // "IFX XML has an unclosed ExternalAsset element".
  std::string message() const;
  // "Xml(XmlError { ... })", "MissingName", "UnclosedExternalAsset".
  std::string debug() const;

 private:
  IfxParseError(Kind kind, std::optional<xml::XmlError> cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::optional<xml::XmlError> cause_;
};

}  // namespace qm::registry
