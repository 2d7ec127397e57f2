#pragma once
// Finds the experience's buttons in the decoded IFX text: bridge-button external assets
// (ExternalAssetName "QuillmereButton") read with the XML pull reader, then button assets already
// wired to the bridge, found by the asset-block scanner. Reads only; never changes the text.
//
//   auto parsed = parse_ifx_native_buttons(decoded.text);   // Expected<ParsedIfx, IfxParseError>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"
#include "registry/ifx_error.hpp"
#include "registry/markup_scanner.hpp"
#include "text/uuid.hpp"

namespace qm::registry {

struct NativeButton {
  std::string native_ref;  // the id in the IFX, else the name
  std::string name;
  std::string display_name;
  std::string mode;            // "toggle", "momentary" or whatever the IFX states
  std::string structural_key;  // normalised display name, "|", normalised mode
  std::uint64_t ordinal = 0;   // position in ParsedIfx::buttons

  bool operator==(const NativeButton&) const = default;
};

struct ParsedIfx {
  // External-asset buttons in the order their elements end, then wired asset buttons in text order.
  std::vector<NativeButton> buttons;
  std::string source_sha256;  // of the text exactly as handed in, lowercase hex
  std::optional<text::Uuid> project_uuid;
};

// What is gathered while the reader is inside one ExternalAsset element.
struct ExternalAssetDraft {
  struct PendingParameter {
    std::string key;  // "mode" or "displayName"
    std::size_t depth = 0;
  };

  std::string external_asset_name;
  std::string name;
  std::string id;
  std::string display_name;
  std::string mode = "toggle";
  std::optional<std::string> child_name;  // the open direct child element
  std::optional<PendingParameter> pending;
  std::size_t depth = 0;  // 0 directly inside the ExternalAsset element
};

Expected<ParsedIfx, IfxParseError> parse_ifx_native_buttons(std::string_view text);

// The id itself when it is a UUID in any standard text form, else the version 5 UUID (URL
// namespace) of "direridav-project:" followed by the id.
text::Uuid derive_project_uuid(std::string_view id);

// Drops a leading "value:" and surrounding white space; applies "mode" and "displayName" only.
void set_native_button_parameter(ExternalAssetDraft& draft, std::string_view key, std::string_view value);

// Runs of white space become single spaces, ends trimmed, then full Unicode lower case.
std::string normalize_key_text(std::string_view text);

// The second pass: button assets whose block calls reportQuillmereOn or reportQuillmereOff.
class WiredAssetButtons {
 public:
  // `first_ordinal` is the number of external-asset buttons found before.
  WiredAssetButtons(std::string_view text, std::uint64_t first_ordinal);

  // The next wired asset button, or none at the end of the text.
  std::optional<NativeButton> next_wired_asset_button();

 private:
  std::string_view text_;
  AssetBlockScanner blocks_;
  std::uint64_t next_ordinal_;
};

}  // namespace qm::registry
