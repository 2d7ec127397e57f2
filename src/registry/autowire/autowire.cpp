#include "registry/autowire/autowire.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "registry/markup_scanner.hpp"
#include "registry/parser/native_button.hpp"
#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::registry {
namespace {

constexpr std::string_view kBridgeAssetName = "HalvexMRDireridavBridge";
constexpr std::string_view kReportOn = "reportQuillmereOn";
constexpr std::string_view kReportOff = "reportQuillmereOff";
constexpr std::string_view kAttachmentsClose = "</Attachments>";

bool only_spaces_and_tabs(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// `<Attachments/>` with any white space (or none) before "/>": where it starts and ends in `block`.
std::optional<std::pair<std::size_t, std::size_t>> find_empty_attachments(std::string_view block) {
  constexpr std::string_view kOpen = "<Attachments";
  std::size_t from = 0;
  for (;;) {
    const std::size_t begin = block.find(kOpen, from);
    if (begin == std::string_view::npos) return std::nullopt;
    std::size_t cursor = begin + kOpen.size();
    while (cursor < block.size() && (block[cursor] == ' ' || block[cursor] == '\t' || block[cursor] == '\r' ||
                                     block[cursor] == '\n')) {
      ++cursor;
    }
    if (block.substr(cursor, 2) == "/>") return std::make_pair(begin, cursor + 2);
    from = begin + 1;
  }
}

struct BlockRewrite {
  std::string text;
  bool newly_listed = false;
};

// Steps 3 to 8 for one eligible block; none when it has both triggers already.
std::optional<BlockRewrite> wire_block(std::string_view whole, const AssetBlock& found,
                                       const TagAttributes& attributes, std::string_view bridge_name_id) {
  const std::string_view block = found.text(whole);
  const bool has_on = contains_service_marker(block, kReportOn);
  const bool has_off = contains_service_marker(block, kReportOff);
  if (has_on && has_off) return std::nullopt;

  const std::string& name = attributes.find("Name")->second;
  auto reference_attribute = attributes.find("Id");
  if (reference_attribute == attributes.end()) reference_attribute = attributes.find("Guid");
  const std::string& reference =
      reference_attribute != attributes.end() && !text::is_blank(reference_attribute->second)
          ? reference_attribute->second
          : name;

  const std::size_t line_start =
      whole.rfind('\n', found.begin == 0 ? std::string_view::npos : found.begin - 1);
  const std::size_t indent_begin = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string_view before_asset = whole.substr(indent_begin, found.begin - indent_begin);
  const std::string asset_indent =
      only_spaces_and_tabs(before_asset) ? std::string(before_asset) : std::string();

  // The closing `</Attachments>` sits on a line of its own when only spaces and tabs precede it
  // there: the triggers then go in as whole lines before that line, one level deeper.
  const std::size_t close = block.find(kAttachmentsClose);
  std::size_t close_line_begin = std::string_view::npos;
  if (close != std::string_view::npos && close > 0) {
    const std::size_t feed = block.rfind('\n', close - 1);
    if (feed != std::string_view::npos && only_spaces_and_tabs(block.substr(feed + 1, close - feed - 1))) {
      close_line_begin = feed + 1;
    }
  }
  const bool close_on_own_line = close_line_begin != std::string_view::npos;
  const std::string trigger_indent =
      close_on_own_line ? std::string(block.substr(close_line_begin, close - close_line_begin)) + "  "
                        : asset_indent + "    ";

  std::string triggers;
  if (!has_on)
    triggers += render_event_trigger(trigger_indent, "Pressed", kReportOn, bridge_name_id, reference, name);
  if (!has_off) {
    if (!triggers.empty()) triggers += '\n';
    triggers += render_event_trigger(trigger_indent, "Released", kReportOff, bridge_name_id, reference, name);
  }

  std::string out;
  out.reserve(block.size() + triggers.size() + asset_indent.size() + 64);
  if (close != std::string_view::npos) {
    if (close_on_own_line) {
      // The new triggers go in as whole lines before the closing line.
      out.append(block.substr(0, close_line_begin));
      out += triggers;
      out += '\n';
      out.append(block.substr(close_line_begin));
    } else {
      // Something other than indentation precedes `</Attachments>` on its line (for example the
      // opening tag): the triggers go directly before it, so they land inside the element.
      out.append(block.substr(0, close));
      out += '\n';
      out += triggers;
      out += '\n';
      out.append(block.substr(close));
    }
  } else if (auto empty = find_empty_attachments(block)) {
    out.append(block.substr(0, empty->first));
    out += "<Attachments>\n";
    out += triggers;
    out += '\n';
    out += asset_indent;
    out += "  </Attachments>";
    out.append(block.substr(empty->second));
  } else {
    const std::size_t tag_end = found.start_tag_end - found.begin;
    out.append(block.substr(0, tag_end));
    out += '\n';
    out += asset_indent;
    out += "  <Attachments>\n";
    out += triggers;
    out += '\n';
    out += asset_indent;
    out += "  </Attachments>";
    out.append(block.substr(tag_end));
  }
  return BlockRewrite{std::move(out), !has_on && !has_off && !text::is_blank(name)};
}

}  // namespace

std::optional<std::string> find_bridge_name_id(std::string_view text) {
  std::size_t from = 0;
  while (std::optional<TagSpan> tag = find_start_tag(text, "ExternalAsset", from)) {
    from = tag->end;
    TagAttributes attributes = parse_tag_attributes(text.substr(tag->begin, tag->end - tag->begin));
    auto asset_name = attributes.find("ExternalAssetName");
    if (asset_name == attributes.end() || asset_name->second != kBridgeAssetName) continue;
    auto name_id = attributes.find("NameId");
    // A blank NameId would give every trigger a target without a bridge: the tag does not count.
    if (name_id == attributes.end() || text::is_blank(name_id->second)) continue;
    return name_id->second;
  }
  return std::nullopt;
}

AutowireOutcome autowire_ifx_buttons(std::string_view text, std::string_view bridge_name_id) {
  AutowireOutcome outcome;
  outcome.text.reserve(text.size());
  std::size_t copied = 0;
  AssetBlockScanner scanner(text);
  while (std::optional<AssetBlock> block = scanner.next()) {
    const std::string_view start_tag = block->start_tag(text);
    TagAttributes attributes = parse_tag_attributes(start_tag);
    if (attributes.empty()) continue;
    auto visual = attributes.find("Visual");
    if (visual == attributes.end() || visual->second != "Button" || !attributes.contains("Name")) continue;
    ++outcome.eligible_buttons;

    const std::string& name = attributes.find("Name")->second;
    const auto skip = [&](std::string_view reason) {
      outcome.skipped_buttons.push_back(SkippedButton{name, std::string(reason)});
    };
    if (block->self_closing) {
      ++outcome.self_closing_buttons;
      skip(kSkippedSelfClosing);
      continue;
    }
    // An odd number of quotes means a ">" inside a quoted value cut the tag short: inserting after
    // it would put triggers inside an attribute.
    if (std::count(start_tag.begin(), start_tag.end(), '"') % 2 != 0) {
      skip(kSkippedQuotedBracket);
      continue;
    }
    // A nested asset makes the block end at the inner asset's close: its shape is not the one wired.
    const std::string_view body = text.substr(block->start_tag_end, block->end - block->start_tag_end);
    if (find_start_tag(body, "Asset", 0)) {
      skip(kSkippedNestedAsset);
      continue;
    }

    std::optional<BlockRewrite> rewrite = wire_block(text, *block, attributes, bridge_name_id);
    if (!rewrite) continue;
    outcome.text.append(text.substr(copied, block->begin - copied));
    outcome.text += rewrite->text;
    copied = block->end;
    ++outcome.wired_buttons;
    if (rewrite->newly_listed) ++outcome.newly_listed_buttons;
  }
  outcome.text.append(text.substr(copied));
  return outcome;
}

std::string render_event_trigger(std::string_view indent, std::string_view event_name,
                                 std::string_view service_name, std::string_view bridge_name_id,
                                 std::string_view button_reference, std::string_view display_name) {
  std::string out;
  auto line = [&](std::string_view inner, std::initializer_list<std::string_view> parts, bool last = false) {
    out.append(indent);
    out.append(inner);
    for (std::string_view part : parts) out.append(part);
    if (!last) out += '\n';
  };
  const std::string target = text::percent_encode_unreserved(bridge_name_id);
  const std::string reference = escape_xml_attribute(button_reference);
  const std::string display = escape_xml_attribute(display_name);
  line("", {"<EventTrigger EventType=\"Visual\" EventName=\"", event_name, "\">"});
  line("  ", {"<InvokeService Target=\"player://externals/", target, "/\" Type=\"Domain\" Name=\"",
              service_name, "\" Delay=\"value:0\">"});
  line("    ", {"<ServiceValueParameter ParamName=\"buttonReference\" Value=\"value:", reference, "\" />"});
  line("    ", {"<ServiceValueParameter ParamName=\"displayName\" Value=\"value:", display, "\" />"});
  line("  ", {"</InvokeService>"});
  line("", {"</EventTrigger>"}, true);
  return out;
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Expected<void, std::string> verify_autowired_text(std::string_view original, const AutowireOutcome& outcome) {
  auto before = parse_ifx_native_buttons(original);
  if (!before) return Unexpected(std::string(before.error().message()));
  auto after = parse_ifx_native_buttons(outcome.text);
  if (!after) return Unexpected(std::string(after.error().message()));
  const std::size_t expected = before->buttons.size() + outcome.newly_listed_buttons;
  // Every button listed before is listed again, by reference and name, and only the new ones join.
  std::multimap<std::string, std::string> listed;
  for (const NativeButton& button : after->buttons) listed.emplace(button.native_ref, button.name);
  bool kept = true;
  for (const NativeButton& button : before->buttons) {
    auto [first, last] = listed.equal_range(button.native_ref);
    auto found = std::find_if(first, last, [&](const auto& entry) { return entry.second == button.name; });
    if (found == last) {
      kept = false;
      break;
    }
    listed.erase(found);
  }
  if (!kept || after->buttons.size() != expected) {
    return Unexpected(std::string("the wired IFX does not list the expected buttons"));
  }
  return {};
}

}  // namespace qm::registry
