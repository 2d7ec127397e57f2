#pragma once
// String-level scanning of experience-file markup, shared by the button parser and the
// auto-wiring: both must agree on what an asset block is, so it is found in exactly one place.
// Linear time on any input; word boundaries and white space follow Unicode.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::registry {

struct TagSpan {
  std::size_t begin = 0;  // at "<"
  std::size_t end = 0;    // one past the first ">" after the element name
};

// The next `<Element\b[^>]*>` at or after `from`: "<", the element name, a Unicode word
// boundary, then everything up to and including the first ">".
std::optional<TagSpan> find_start_tag(std::string_view text, std::string_view element, std::size_t from);

struct AssetBlock {
  std::size_t begin = 0;          // at "<Asset"
  std::size_t start_tag_end = 0;  // one past the start tag's ">"
  std::size_t end = 0;            // one past "</Asset>", or start_tag_end for a self-closing tag
  bool self_closing = false;

  std::string_view text(std::string_view whole) const { return whole.substr(begin, end - begin); }
  std::string_view start_tag(std::string_view whole) const {
    return whole.substr(begin, start_tag_end - begin);
  }
};

// Asset blocks in text order: a start tag `<Asset\b[^>]*>` and the text up to the first following
// "</Asset>". A start tag that ends in "/>" is a whole block without a body, so a self-closing
// asset never swallows the next asset's body. Blocks never overlap.
class AssetBlockScanner {
 public:
  explicit AssetBlockScanner(std::string_view text, std::size_t from = 0) : text_(text), position_(from) {}

  // The next block, or none at the end of the text.
  std::optional<AssetBlock> next();

 private:
  std::string_view text_;
  std::size_t position_;
  // The first "</Asset>" at or after the last place it was searched from; npos when none is left.
  // Reusing it keeps the scan linear when many start tags have no closing tag.
  std::size_t known_close_ = 0;
  bool close_searched_ = false;
};

// Attributes of a start tag by `name\s*=\s*"value"` (name `[A-Za-z_][A-Za-z0-9_.:-]*`): values
// raw (no references resolved, no trimming), names exact, a later repeat replacing the earlier.
using TagAttributes = std::map<std::string, std::string, std::less<>>;
TagAttributes parse_tag_attributes(std::string_view start_tag);

// Whether `block` holds `Name="<service>"` exactly, the mark of a trigger that calls the service.
bool contains_service_marker(std::string_view block, std::string_view service);

}  // namespace qm::registry
