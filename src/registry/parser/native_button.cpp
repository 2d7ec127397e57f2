/*
 * Parses decoded IFX text into NativeButtons in two passes. The first walks XML pull-reader
 * events: while the reader is inside an ExternalAsset element, an ExternalAssetDraft gathers its
 * name, id, asset name and the mode and displayName parameters from attributes, direct child text
 * or self-closing children, and finalise turns the draft into a button when the element ends. The
 * project UUID comes from the first start tag outside ExternalAsset tags that yields one. The
 * second pass uses WiredAssetButtons over the same text, continuing the ordinals, and the SHA-256
 * of the whole text is stored last.
 */
#include "registry/parser/native_button.hpp"

#include "registry/markup_scanner.hpp"
#include "text/sha256.hpp"
#include "text/unicode.hpp"
#include "xml/attributes.hpp"
#include "xml/pull_reader.hpp"

namespace qm::registry {
namespace {

// The asset name must equal this exactly, case included, or finalise yields no button.
constexpr std::string_view kBridgeButton = "QuillmereButton";
constexpr std::string_view kReportOn = "reportQuillmereOn";
constexpr std::string_view kReportOff = "reportQuillmereOff";

// An absent attribute and an empty one give the same empty string, so later blank checks treat
// them alike.
std::string value_of(const std::vector<xml::Attribute>& list, std::string_view name) {
  const xml::Attribute* attribute = xml::find_attribute(list, name);
  return attribute ? attribute->value : std::string();
}

// Only these keys start a pending parameter, so text inside any other keyed child is never
// applied.
bool is_parameter_key(std::string_view key) { return key == "mode" || key == "displayName"; }

// Looks at one start tag for the experience's project UUID; none when this element gives none.
std::optional<text::Uuid> project_uuid_of(std::string_view element, const std::vector<xml::Attribute>& list) {
  // A projectuuid attribute on any element wins when it parses; one that does not parse falls
  // through to the id check below.
  if (const xml::Attribute* attribute = xml::find_attribute(list, "projectuuid")) {
    if (auto uuid = text::Uuid::parse(attribute->value)) return *uuid;
  }
  if (element == "Experience" || element == "Presentation") {
    // derive_project_uuid cannot fail, so an Experience or Presentation tag with an id always
    // settles the project UUID.
    if (const xml::Attribute* id = xml::find_attribute(list, "id")) return derive_project_uuid(id->value);
  }
  return std::nullopt;
}

// Values from the ExternalAsset tag are only a start; Name and ExternalAssetName child text read
// later overwrite name and external_asset_name.
ExternalAssetDraft open_draft(const std::vector<xml::Attribute>& list) {
  ExternalAssetDraft draft;
  draft.external_asset_name = value_of(list, "ExternalAssetName");
  draft.name = value_of(list, "name");
  if (const xml::Attribute* id = xml::find_attribute(list, {"id", "guid", "uuid"})) draft.id = id->value;
  return draft;
}

// For example, display name "  Stage   Lights " with mode "Toggle" gives "stage lights|toggle".
std::string structural_key(std::string_view display_name, std::string_view mode) {
  return normalize_key_text(display_name) + "|" + normalize_key_text(mode);
}

// Turns a closed draft into a button; none for external assets of other kinds.
Expected<std::optional<NativeButton>, IfxParseError> finalise(ExternalAssetDraft draft,
                                                              std::uint64_t ordinal) {
  // Other kinds of assets give an empty optional rather than an error, so parsing goes on past
  // them.
  if (draft.external_asset_name != kBridgeButton) return std::optional<NativeButton>();
  // A bridge button without a name fails the whole parse, not just this asset.
  if (text::is_blank(draft.name)) return Unexpected(IfxParseError::missing_name());
  NativeButton button;
  button.display_name = text::is_blank(draft.display_name) ? draft.name : draft.display_name;
  button.native_ref = text::is_blank(draft.id) ? draft.name : draft.id;
  // Built before the moves below, which empty draft.mode.
  button.structural_key = structural_key(button.display_name, draft.mode);
  button.name = std::move(draft.name);
  button.mode = std::move(draft.mode);
  button.ordinal = ordinal;
  return std::optional<NativeButton>(std::move(button));
}

}  // namespace

Expected<ParsedIfx, IfxParseError> parse_ifx_native_buttons(std::string_view text) {
  ParsedIfx parsed;
  std::optional<ExternalAssetDraft> draft;
  xml::PullReader reader(text);
  for (;;) {
    auto event = reader.next();
    // Any reader error ends the parse; buttons found so far are discarded.
    if (!event) return Unexpected(IfxParseError::xml(std::move(event.error())));
    if (event->kind == xml::EventKind::EndOfInput) break;

    switch (event->kind) {
      case xml::EventKind::Start: {
        std::vector<xml::Attribute> list = xml::read_attributes(event->body);
        // The replacing draft starts again at depth 0 with a fresh mode of "toggle".
        if (event->name == "ExternalAsset") {
          draft = open_draft(list);  // an open draft is dropped without a button
          break;
        }
        // Once a UUID is found, later tags are not examined; ExternalAsset tags never are, as they
        // break out above.
        if (!parsed.project_uuid) parsed.project_uuid = project_uuid_of(event->name, list);
        if (!draft) break;
        // Counts elements open inside the draft, so a direct child of ExternalAsset is at depth 1.
        ++draft->depth;
        if (draft->depth == 1) draft->child_name = std::string(event->name);
        const xml::Attribute* key = xml::find_attribute(list, {"key", "name"});
        // The key comes from a "key" attribute or else a "name" attribute.
        if (!key || !is_parameter_key(key->value)) break;
        if (const xml::Attribute* value = xml::find_attribute(list, "value")) {
          set_native_button_parameter(*draft, key->value, value->value);
        } else {
          // Without a value attribute, the element's own text becomes the value; its depth marks
          // where that ends.
          draft->pending = ExternalAssetDraft::PendingParameter{key->value, draft->depth};
        }
        break;
      }
      // A self-closing child opens no depth level, as no End event follows; other keys are ignored
      // by set_native_button_parameter.
      case xml::EventKind::Empty: {
        if (!draft) break;
        std::vector<xml::Attribute> list = xml::read_attributes(event->body);
        const xml::Attribute* key = xml::find_attribute(list, {"key", "name"});
        const xml::Attribute* value = xml::find_attribute(list, "value");
        if (key && value) set_native_button_parameter(*draft, key->value, value->value);
        break;
      }
      case xml::EventKind::Text:
      case xml::EventKind::CData: {
        if (!draft) break;
        // Each text or CData event while a parameter is pending overwrites it, so when text is
        // split into several events only the last piece is kept, and text in deeper children
        // applies too.
        if (draft->pending) {
          std::string key = draft->pending->key;
          set_native_button_parameter(*draft, key, event->body);
        }
        // Only text directly inside a Name child at depth 1 counts; deeper text is ignored.
        if (draft->depth == 1 && draft->child_name == "Name") draft->name = std::string(event->body);
        if (draft->depth == 1 && draft->child_name == "ExternalAssetName") {
          draft->external_asset_name = std::string(event->body);
        }
        break;
      }
      case xml::EventKind::End: {
        if (event->name == "ExternalAsset") {
          if (!draft) break;
          // The ordinal is the count of buttons so far, so external-asset buttons are numbered 0,
          // 1, 2 in order.
          auto button = finalise(std::move(*draft), parsed.buttons.size());
          draft.reset();
          if (!button) return Unexpected(std::move(button.error()));
          if (*button) parsed.buttons.push_back(std::move(**button));
          break;
        }
        if (!draft) break;
        // A pending parameter ends with the element that opened it.
        if (draft->pending && draft->pending->depth == draft->depth) draft->pending.reset();
        std::size_t before = draft->depth;
        if (draft->depth > 0) --draft->depth;
        // Leaving a direct child (depth 1 before the decrement) forgets its name, so later text is
        // not taken as Name.
        if (before <= 1) draft->child_name.reset();
        break;
      }
      case xml::EventKind::Reference:
      case xml::EventKind::EndOfInput:
        break;
    }
  }
  // Input ending inside an ExternalAsset element fails even when buttons were found before it.
  if (draft) return Unexpected(IfxParseError::unclosed_external_asset());

  // Wired buttons are numbered on from the external-asset count, so ordinals stay positions in
  // parsed.buttons.
  WiredAssetButtons wired(text, parsed.buttons.size());
  while (auto button = wired.next_wired_asset_button()) parsed.buttons.push_back(std::move(*button));

  parsed.source_sha256 = text::sha256_hex(text);
  return parsed;
}

text::Uuid derive_project_uuid(std::string_view id) {
  // A UUID id maps to itself; any other id gives a name-based UUID, so the same id yields the same
  // project UUID on every run.
  if (auto uuid = text::Uuid::parse(id)) return *uuid;
  return text::Uuid::name_based_v5(text::kUrlNamespace, "direridav-project:" + std::string(id));
}

void set_native_button_parameter(ExternalAssetDraft& draft, std::string_view key, std::string_view value) {
  // The prefix is checked before trimming and is case-sensitive, so " value:x" keeps it; "value:
  // toggle " becomes "toggle".
  if (value.starts_with("value:")) value.remove_prefix(6);
  value = text::trim_white_space(value);
  if (key == "mode") {
    draft.mode = std::string(value);
  } else if (key == "displayName") {
    draft.display_name = std::string(value);
  }
}

// For example, "  Big\tRed  Button" becomes "big red button"; blank text gives an empty string.
std::string normalize_key_text(std::string_view text) {
  std::string joined;
  for (std::string_view fragment : text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(fragment);
  }
  return text::to_lower_full(joined);
}

WiredAssetButtons::WiredAssetButtons(std::string_view text, std::uint64_t first_ordinal)
    : text_(text), blocks_(text), next_ordinal_(first_ordinal) {}

// Blocks that lack a report marker, are not Visual="Button" or have no or a blank Name are skipped
// and use up no ordinal.
std::optional<NativeButton> WiredAssetButtons::next_wired_asset_button() {
  while (std::optional<AssetBlock> block = blocks_.next()) {
    std::string_view body = block->text(text_);
    if (!contains_service_marker(body, kReportOn) && !contains_service_marker(body, kReportOff)) continue;
    TagAttributes attributes = parse_tag_attributes(block->start_tag(text_));
    auto visual = attributes.find("Visual");
    auto name = attributes.find("Name");
    if (visual == attributes.end() || visual->second != "Button" || name == attributes.end()) continue;
    std::string trimmed_name(text::trim_white_space(name->second));
    if (trimmed_name.empty()) continue;

    NativeButton button;
    auto reference = attributes.find("Id");
    // Guid is consulted only when there is no Id at all; a blank Id hides Guid and the trimmed
    // name becomes the reference.
    if (reference == attributes.end()) reference = attributes.find("Guid");
    bool has_reference = reference != attributes.end() && !text::is_blank(reference->second);
    button.native_ref = has_reference ? reference->second : trimmed_name;
    // Matches structural_key(name, "momentary"), since "momentary" normalises to itself; "Start
    // Show" gives "start show|momentary".
    button.structural_key = normalize_key_text(trimmed_name) + "|momentary";
    button.name = trimmed_name;
    button.display_name = std::move(trimmed_name);
    button.mode = "momentary";
    button.ordinal = next_ordinal_++;
    return button;
  }
  return std::nullopt;
}

}  // namespace qm::registry
