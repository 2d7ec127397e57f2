/*
 * Turns the two error types of reading an experience file into text. message gives the sentence
 * shown to authors, and debug gives the variant name. For an XML parse error, both append the
 * reader's own error text from the stored cause.
 */
#include "registry/ifx_error.hpp"

namespace qm::registry {

std::string_view message(IfxDecodeError error) {
  switch (error) {
    case IfxDecodeError::Unsupported:
      return "IFX XML is not valid UTF-8 or UTF-16";
    case IfxDecodeError::OddUtf16Length:
      return "IFX UTF-16 byte length is invalid";
    case IfxDecodeError::InvalidUtf16:
      return "IFX UTF-16 contains invalid code units";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; it then gives an
  // empty view.
  return {};
}

std::string_view debug(IfxDecodeError error) {
  switch (error) {
    case IfxDecodeError::Unsupported:
      return "Unsupported";
    case IfxDecodeError::OddUtf16Length:
      return "OddUtf16Length";
    case IfxDecodeError::InvalidUtf16:
      return "InvalidUtf16";
  }
  return {};
}

std::string IfxParseError::message() const {
  switch (kind_) {
    case Kind::Xml:
      // cause_ is filled only by the xml factory, so dereferencing it holds for Kind::Xml.
      return "IFX XML is malformed: " + cause_->to_string();
    case Kind::MissingName:
      return "QuillmereButton is missing Name";
    case Kind::UnclosedExternalAsset:
      return "IFX XML has an unclosed ExternalAsset element";
  }
  return {};
}

std::string IfxParseError::debug() const {
  switch (kind_) {
    case Kind::Xml:
      return "Xml(" + cause_->debug() + ")";
    case Kind::MissingName:
      return "MissingName";
    case Kind::UnclosedExternalAsset:
      return "UnclosedExternalAsset";
  }
  return {};
}

}  // namespace qm::registry
